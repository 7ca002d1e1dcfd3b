// Members and bans of the server settings window.

import { idText, record } from "../../lib/decode";

export interface AdminMemberRole {
  id: string;
  name: string;
  position: number;
}

export interface AdminMember {
  userId: string;
  nickname: string;
  firstName: string;
  lastName: string;
  avatarUrl: string;
  status: "online" | "idle" | "dnd" | "offline";
  roles: AdminMemberRole[];
  isBanned: boolean;
  bannedUntil: string | null;
  banReason: string | null;
}

function status(v: unknown): AdminMember["status"] {
  return v === "online" || v === "idle" || v === "dnd" ? v : "offline";
}

export function parseAdminMembers(value: unknown): AdminMember[] {
  if (!Array.isArray(value)) return [];
  const list: AdminMember[] = [];
  for (const item of value) {
    const r = record(item);
    const userId = idText(r.user_id);
    if (!userId) continue;
    list.push({
      userId,
      nickname: idText(r.nickname),
      firstName: idText(r.first_name),
      lastName: idText(r.last_name),
      avatarUrl: idText(r.avatar_url),
      status: status(r.status),
      roles: Array.isArray(r.roles)
        ? r.roles.map((x) => ({ id: idText(record(x).id), name: idText(record(x).name), position: typeof record(x).position === "number" ? (record(x).position as number) : 0 })).filter((x) => x.id)
        : [],
      isBanned: r.is_banned === true,
      bannedUntil: idText(r.banned_until) || null,
      banReason: idText(r.ban_reason) || null,
    });
  }
  return list;
}

export function adminMemberName(m: Pick<AdminMember, "firstName" | "lastName" | "nickname" | "userId">): string {
  const full = [m.firstName.trim(), m.lastName.trim()].filter(Boolean).join(" ");
  if (full) return full;
  if (m.nickname.trim()) return m.nickname;
  return `User ${m.userId.slice(0, 6)}`;
}

export function filterMembers(members: readonly AdminMember[], query: string): AdminMember[] {
  const q = query.trim().toLowerCase();
  if (!q) return [...members];
  return members.filter((m) => [adminMemberName(m), m.nickname, m.userId].some((t) => t.toLowerCase().includes(q)));
}

export function splitByPresence(members: readonly AdminMember[]): { online: AdminMember[]; offline: AdminMember[] } {
  return { online: members.filter((m) => m.status !== "offline"), offline: members.filter((m) => m.status === "offline") };
}

export const PRESENCE_TEXT = { online: "онлайн", idle: "нет на месте", dnd: "не беспокоить", offline: "оффлайн" } as const;

export function shownRoleNames(roles: readonly AdminMemberRole[], narrow: boolean): string[] {
  if (roles.length === 0) return ["@everyone"];
  return [...roles].sort((a, b) => b.position - a.position).slice(0, narrow ? 4 : 3).map((r) => r.name);
}

export function banMarkTitle(m: Pick<AdminMember, "banReason" | "bannedUntil">, formatTime: (iso: string) => string): string {
  const until = m.bannedUntil ? ` • до: ${formatTime(m.bannedUntil)}` : " • пермабан";
  return `Забанен • причина: ${m.banReason || "—"}${until}`;
}

export const DEFAULT_BAN_SECONDS = "3600";
export const BAN_DURATION_TEXT = "Длительность должна быть целым числом секунд, 0 — бессрочно";

export type BanBody = { duration_seconds: number; reason: string };

// The typed duration must be a whole number of seconds, 0 or more; anything
// else is refused before a request instead of silently turning into a
// permanent ban.
export function banBody(duration: string, reason: string): { ok: true; body: BanBody } | { ok: false; error: string } {
  const text = duration.trim();
  if (!/^\d+$/.test(text)) return { ok: false, error: BAN_DURATION_TEXT };
  const seconds = Number(text);
  if (!Number.isSafeInteger(seconds)) return { ok: false, error: BAN_DURATION_TEXT };
  return { ok: true, body: { duration_seconds: seconds, reason: reason.trim() } };
}

export function bannedMember<T extends AdminMember>(member: T, body: BanBody, now: number): T {
  return {
    ...member,
    isBanned: true,
    bannedUntil: body.duration_seconds > 0 ? new Date(now + body.duration_seconds * 1000).toISOString() : null,
    banReason: body.reason || null,
  };
}

export function unbannedMember<T extends AdminMember>(member: T): T {
  return { ...member, isBanned: false, bannedUntil: null, banReason: null };
}

export function missingRightTitle(right: "MANAGE_ROLES" | "KICK_MEMBERS" | "BAN_MEMBERS"): string {
  return `Нет прав ${right}`;
}

export const NOTICE_MS = 3500;

export interface AdminBan {
  userId: string;
  nickname: string;
  firstName: string;
  lastName: string;
  avatarUrl: string;
  bannedAt: string;
  bannedUntil: string;
  reason: string;
  createdBy: string;
}

export function parseBans(value: unknown): AdminBan[] {
  if (!Array.isArray(value)) return [];
  return value
    .map((item) => {
      const r = record(item);
      return {
        userId: idText(r.user_id),
        nickname: idText(r.nickname),
        firstName: idText(r.first_name),
        lastName: idText(r.last_name),
        avatarUrl: idText(r.avatar_url),
        bannedAt: idText(r.banned_at),
        bannedUntil: idText(r.banned_until),
        reason: idText(r.reason),
        createdBy: idText(r.created_by),
      };
    })
    .filter((b) => b.userId);
}

export function banFields(ban: AdminBan, formatTime: (iso: string) => string) {
  const full = [ban.firstName.trim(), ban.lastName.trim()].filter(Boolean).join(" ");
  return {
    fullName: full || "ФИО не указаны",
    bannedAt: ban.bannedAt ? formatTime(ban.bannedAt) : "",
    period: ban.bannedUntil ? formatTime(ban.bannedUntil) : "Бессрочно",
    reason: ban.reason.trim() || "Не указана",
    createdBy: ban.createdBy.trim() || "Неизвестно",
  };
}
