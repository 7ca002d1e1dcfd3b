import type { Member } from "./records";

// Announced with the server id and its members by user id.
export const MEMBERS_UPDATED_EVENT = "vl:server-members-updated";

// Page-wide members of each server, keyed by user id, shared between the
// sidebar (which reads them) and the member list and voice panel.

const GLOBAL_KEY = "__VL_SERVER_MEMBERS_CACHE__";

type MembersByServer = Record<string, Record<string, Member>>;

function table(): MembersByServer {
  const holder = globalThis as unknown as Record<string, MembersByServer | undefined>;
  holder[GLOBAL_KEY] ??= {};
  return holder[GLOBAL_KEY]!;
}

export function writeServerMembers(serverId: string, members: readonly Member[], events: EventTarget = window): void {
  const byUser: Record<string, Member> = {};
  for (const m of members) byUser[m.user_id] = m;
  table()[serverId] = byUser;
  events.dispatchEvent(new CustomEvent(MEMBERS_UPDATED_EVENT, { detail: { serverId, members: byUser } }));
}

export function readServerMembers(serverId: string): Record<string, Member> | null {
  return table()[serverId] ?? null;
}

export function clearMembersCacheForTests(): void {
  delete (globalThis as unknown as Record<string, unknown>)[GLOBAL_KEY];
}
