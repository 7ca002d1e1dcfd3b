// A server that was deleted or blocked by the platform: forget it as the last
// opened server, log it, and tell the rest of the page.
import { emitPageEvent, type PageEventTarget } from "./pageEvents";

export const LAST_HUB_KEY = "vl:lastHub";

export type UnavailableReason = "deleted" | "platform_blocked";

export interface ServerUnavailableNotice {
  serverId: string;
  reason: UnavailableReason;
  source: string;
  message: string;
}

export interface PageLog {
  (level: "info" | "warn", message: string, context: string, data?: unknown): void;
}

export interface UnavailableDeps {
  session: Pick<Storage, "getItem" | "removeItem">;
  events: PageEventTarget;
  log: PageLog;
}

export function unavailableLogLevel(reason: UnavailableReason): "info" | "warn" {
  return reason === "deleted" ? "info" : "warn";
}

export function reportServerUnavailable(notice: ServerUnavailableNotice, deps: UnavailableDeps): void {
  if (!notice.serverId) return;
  const last = deps.session.getItem(LAST_HUB_KEY);
  if (last?.startsWith(`/hub/${notice.serverId}`)) deps.session.removeItem(LAST_HUB_KEY);
  deps.log(unavailableLogLevel(notice.reason), "server unavailable detected", "server-runtime", notice);
  emitPageEvent("serverUnavailable", notice, deps.events);
  emitPageEvent("serversChanged", undefined, deps.events);
}

// How a failed structure read of the channel page is treated.
export function classifyStructureFailure(rawMessage: string): "platform-blocked" | "deleted" | "error" {
  const text = rawMessage.trim().toLowerCase();
  if (text === "server blocked by platform administration") return "platform-blocked";
  if (text === "server not found" || text === "not found") return "deleted";
  return "error";
}
