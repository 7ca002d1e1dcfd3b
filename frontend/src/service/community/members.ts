// Member records of a server, checked as they arrive.

import { idText, record } from "../../lib/decode";

export interface MemberRole {
  id: string;
  name: string;
  color: string;
  position: number;
  display_separately_in_members: boolean;
}

export interface Member {
  user_id: string;
  nickname: string;
  first_name: string;
  last_name: string;
  avatar_url: string;
  status: string;
  roles: MemberRole[];
}

export function parseMemberRole(value: unknown): MemberRole | null {
  const r = record(value);
  const id = idText(r.id);
  if (!id) return null;
  return {
    id,
    name: idText(r.name),
    color: idText(r.color),
    position: typeof r.position === "number" && Number.isFinite(r.position) ? r.position : 0,
    display_separately_in_members: r.display_separately_in_members === true,
  };
}

export function parseMember(value: unknown): Member | null {
  const r = record(value);
  const userId = idText(r.user_id);
  if (!userId) return null;
  return {
    user_id: userId,
    nickname: idText(r.nickname),
    first_name: idText(r.first_name),
    last_name: idText(r.last_name),
    avatar_url: idText(r.avatar_url),
    status: idText(r.status) || "offline",
    roles: Array.isArray(r.roles) ? r.roles.map(parseMemberRole).filter((x): x is MemberRole => x !== null) : [],
  };
}

export function parseMembers(value: unknown): Member[] {
  return Array.isArray(value) ? value.map(parseMember).filter((m): m is Member => m !== null) : [];
}
