import { isBareLayoutPath, isDmArea, serverRouteOf } from "./routeAreas";
import type { BanLayout, EmptyLayout } from "./layoutFlags";

// Which columns the signed-in layout shows for a route and the current flags.

export interface LayoutInput {
  path: string;
  membersOpen: boolean;
  banLayout: BanLayout | null;
  emptyLayout: EmptyLayout | null;
  streamFullscreen: boolean;
  // The open channel is a stream channel that is live.
  liveStreamOpen: boolean;
}

export interface LayoutColumns {
  rail: boolean;
  sidebar: boolean;
  topBar: boolean;
  right: boolean;
}

function routeServerId(path: string): string | null {
  return /^\/hub\/([^/?#]+)/.exec(path)?.[1] ?? null;
}

export function layoutColumns(input: LayoutInput): LayoutColumns {
  const { path } = input;
  if (input.streamFullscreen) return { rail: false, sidebar: false, topBar: false, right: false };
  const serverId = routeServerId(path);
  const inSettings = path.includes("/settings");
  const flagged = (flag: { hubId: string } | null) => !!flag && !!serverId && flag.hubId === serverId;
  const bare =
    isBareLayoutPath(path) ||
    (flagged(input.emptyLayout) && input.emptyLayout!.empty) ||
    (flagged(input.banLayout) && input.banLayout!.banned && !inSettings) ||
    (flagged(input.banLayout) && input.banLayout!.platformBlocked && !inSettings && !path.startsWith("/hub/discover"));
  if (bare) return { rail: true, sidebar: false, topBar: false, right: false };
  const hideForStream = input.liveStreamOpen && !isDmArea(path);
  return { rail: true, sidebar: true, topBar: !inSettings && !hideForStream, right: input.membersOpen && !hideForStream };
}

export type NarrowPane = "rail" | "sidebar" | "content" | "details";

// The pane a narrow window shows on entering a route.
export function narrowPaneOnEnter(path: string, serverMarked: boolean): NarrowPane {
  if (isDmArea(path) || isBareLayoutPath(path) || serverMarked) return "content";
  const route = serverRouteOf(path);
  if (route) return route.channelId ? "content" : "sidebar";
  return "content";
}
