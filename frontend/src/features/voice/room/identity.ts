// Who a LiveKit participant is. The identity is the one the service issued
// with the room token. The service also names the user (attribute
// `user_id`, or `user_id` in the metadata) and marks the desktop program's
// screen sender (attribute `native_screen_publish`); those are read only
// while the participant's permissions keep it from rewriting its own
// attributes and metadata. A participant that may rewrite them (every voice
// participant may, for its gate attribute) could otherwise claim another
// user's tiles or hide itself as a sender, so its identity alone decides.
import type { RoomParticipant } from "./roomSurface";

export const SCREEN_MARK = "#screen#";

type Who = Pick<RoomParticipant, "identity" | "attributes" | "metadata" | "permissions">;

// Attributes and metadata as the service issued them, or nothing.
function issued(p: Partial<Who>): { attributes: Record<string, string>; metadata: Record<string, unknown> } {
  if (p.permissions?.canUpdateMetadata !== false) return { attributes: {}, metadata: {} };
  return { attributes: p.attributes ?? {}, metadata: metadataRecord(p) };
}

// The desktop program's screen sender joins as "<userId>#screen#<...>" or
// with the service's sender mark.
export function isNativeScreenSender(p: Pick<Who, "identity"> & Partial<Who>): boolean {
  return p.identity.includes(SCREEN_MARK) || issued(p).attributes.native_screen_publish === "1";
}

export function participantUserId(p: Pick<Who, "identity"> & Partial<Who>): string {
  const { attributes, metadata } = issued(p);
  const named = [attributes.user_id, metadata.user_id].find((value) => typeof value === "string" && value.trim() !== "");
  if (typeof named === "string") return named.trim();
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
