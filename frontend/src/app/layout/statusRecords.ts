// Ban and platform-block answers of a server, checked field by field; a
// failed read counts as neither.

import { record, text } from "../../lib/decode";

export interface BanStatus {
  is_banned: boolean;
  reason: string;
  banned_until: string;
}

export interface BlockStatus {
  is_blocked: boolean;
  reason: string;
  blocked_at: string;
}

export function parseBanStatus(answer: unknown): BanStatus {
  const r = record(answer);
  return { is_banned: r.is_banned === true, reason: text(r.reason), banned_until: text(r.banned_until) };
}

export function parseBlockStatus(answer: unknown): BlockStatus {
  const r = record(answer);
  return { is_blocked: r.is_blocked === true, reason: text(r.reason), blocked_at: text(r.blocked_at) };
}

// Local date and time in Russian form; empty for an unreadable value.
export function russianDateTime(iso: string): string {
  const t = Date.parse(iso);
  if (!iso || !Number.isFinite(t)) return "";
  return new Date(t).toLocaleString("ru-RU", { day: "2-digit", month: "2-digit", year: "numeric", hour: "2-digit", minute: "2-digit" });
}

export function banTermText(bannedUntil: string): string {
  const when = russianDateTime(bannedUntil);
  return when ? `До ${when}` : "Бессрочно";
}
