// Who a LiveKit participant is. The identity is the one the service issued
// with the room token; attributes and metadata are the participant's own and
// only fill in names and avatars, so they never decide whose tile or count a
// participant is.
import type { RoomParticipant } from "./roomSurface";

export const SCREEN_MARK = "#screen#";

// The desktop program's screen sender joins with "<userId>#screen#<...>".
export function isNativeScreenSender(p: Pick<RoomParticipant, "identity">): boolean {
  return p.identity.includes(SCREEN_MARK);
}

export function participantUserId(p: Pick<RoomParticipant, "identity">): string {
  const at = p.identity.indexOf(SCREEN_MARK);
  return at >= 0 ? p.identity.slice(0, at) : p.identity;
}

export function metadataRecord(p: Pick<RoomParticipant, "metadata">): Record<string, unknown> {
  if (!p.metadata) return {};
  try {
    const parsed: unknown = JSON.parse(p.metadata);
    return typeof parsed === "object" && parsed !== null && !Array.isArray(parsed) ? (parsed as Record<string, unknown>) : {};
  } catch {
    return {};
  }
}
