import type { Member } from "./members";
import { emitPageEvent, type PageEventTarget } from "../pageEvents";

// Announced (serverMembersUpdated page event) with the server id and its
// members by user id.

// Page-wide members of each server, keyed by user id, shared between the
// sidebar (which reads them) and the member list and voice panel.

const GLOBAL_KEY = "__VL_SERVER_MEMBERS_CACHE__";

type MembersByServer = Record<string, Record<string, Member>>;

function table(): MembersByServer {
  const holder = globalThis as unknown as Record<string, MembersByServer | undefined>;
  holder[GLOBAL_KEY] ??= {};
  return holder[GLOBAL_KEY]!;
}

export function writeServerMembers(serverId: string, members: readonly Member[], events: PageEventTarget = window): void {
  const byUser: Record<string, Member> = {};
  for (const m of members) byUser[m.user_id] = m;
  table()[serverId] = byUser;
  emitPageEvent("serverMembersUpdated", { serverId, members: byUser }, events);
}

export function readServerMembers(serverId: string): Record<string, Member> | null {
  return table()[serverId] ?? null;
}

export function clearMembersCacheForTests(): void {
  delete (globalThis as unknown as Record<string, unknown>)[GLOBAL_KEY];
}
