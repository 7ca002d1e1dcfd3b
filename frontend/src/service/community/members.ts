// Member records of a server, checked as they arrive.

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

type Raw = Record<string, unknown>;
const asRecord = (v: unknown): Raw => (v && typeof v === "object" && !Array.isArray(v) ? (v as Raw) : {});
const str = (v: unknown): string => (typeof v === "string" ? v : typeof v === "number" && Number.isFinite(v) ? String(v) : "");

export function parseMemberRole(value: unknown): MemberRole | null {
  const r = asRecord(value);
  const id = str(r.id);
  if (!id) return null;
  return {
    id,
    name: str(r.name),
    color: str(r.color),
    position: typeof r.position === "number" && Number.isFinite(r.position) ? r.position : 0,
    display_separately_in_members: r.display_separately_in_members === true,
  };
}

export function parseMember(value: unknown): Member | null {
  const r = asRecord(value);
  const userId = str(r.user_id);
  if (!userId) return null;
  return {
    user_id: userId,
    nickname: str(r.nickname),
    first_name: str(r.first_name),
    last_name: str(r.last_name),
    avatar_url: str(r.avatar_url),
    status: str(r.status) || "offline",
    roles: Array.isArray(r.roles) ? r.roles.map(parseMemberRole).filter((x): x is MemberRole => x !== null) : [],
  };
}

export function parseMembers(value: unknown): Member[] {
  return Array.isArray(value) ? value.map(parseMember).filter((m): m is Member => m !== null) : [];
}
