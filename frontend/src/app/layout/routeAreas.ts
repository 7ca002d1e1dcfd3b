// Which part of the signed-in page a path belongs to.

const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;

export function isValidServerId(id: string | null | undefined): boolean {
  return typeof id === "string" && UUID.test(id);
}

export function isDmArea(path: string): boolean {
  return path.startsWith("/dm/") || path === "/friends" || path.startsWith("/friends/");
}

export interface ServerRoute {
  serverId: string;
  channelId: string | null;
}

// Server pages are /hub/<id> and /hub/<id>/channel/<id>; welcome and discover are not.
export function serverRouteOf(path: string): ServerRoute | null {
  const match = /^\/hub\/([^/?#]+)(?:\/channel\/([^/?#]+))?\/?$/.exec(path.split(/[?#]/)[0]);
  if (!match || match[1] === "welcome" || match[1] === "discover") return null;
  return { serverId: decodeURIComponent(match[1]), channelId: match[2] ? decodeURIComponent(match[2]) : null };
}

export function membersPanelKey(path: string): string {
  if (isDmArea(path)) return "vl:dmNotificationsOpen";
  const serverId = /^\/hub\/([^/?#]+)/.exec(path)?.[1] ?? "";
  return isValidServerId(serverId) ? `vl:membersOpen:${serverId}` : "vl:membersOpen:global";
}

// "1" open, "0" closed; missing means open.
export function membersPanelOpen(stored: string | null): boolean {
  return stored !== "0";
}

// Routes where only the rail and the main column remain, without the top bar.
export function isBareLayoutPath(path: string): boolean {
  return (
    /^\/hub\/[^/]+\/settings(\/|$)/.test(path) ||
    path === "/settings" ||
    path.startsWith("/settings/") ||
    path === "/billing" ||
    path.startsWith("/billing/") ||
    path.startsWith("/hub/discover") ||
    path.startsWith("/hub/welcome")
  );
}
