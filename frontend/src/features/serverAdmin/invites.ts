import { errorRawMessage, errorStatus, isForbiddenOrNotFound } from "../../service/api/errors";
import { defaultChannelRoute } from "../../service/community/channelTree";
import { parseServerStructure } from "../../service/community/serverRecords";
import type { RouteCaller } from "../../service/api/client";
import { numberOrNull, record, text } from "../../lib/decode";

// Invite links of a server and the invite page.

export interface Invite {
  code: string;
  createdAt: string;
  expiresAt: string;
  maxUses: number | null;
  uses: number | null;
  remainingUses: number | null;
  isActive: boolean;
}

export function parseInvite(value: unknown): Invite | null {
  const r = record(value);
  const code = text(r.code);
  if (!code) return null;
  return {
    code,
    createdAt: text(r.created_at),
    expiresAt: text(r.expires_at),
    maxUses: numberOrNull(r.max_uses),
    uses: numberOrNull(r.uses),
    remainingUses: numberOrNull(r.remaining_uses),
    isActive: r.is_active !== false,
  };
}

function timeOf(text: string): number {
  const t = Date.parse(text);
  return Number.isNaN(t) ? 0 : t;
}

// Active invites, newest first.
export function visibleInvites(value: unknown): Invite[] {
  const list = Array.isArray(value) ? value.map(parseInvite).filter((i): i is Invite => i !== null) : [];
  return list.filter((i) => i.isActive).sort((a, b) => timeOf(b.createdAt) - timeOf(a.createdAt));
}

export const NO_LIMIT_TEXT = "Без ограничения";

export function remainingUses(invite: Pick<Invite, "remainingUses" | "maxUses" | "uses">): number | typeof NO_LIMIT_TEXT {
  if (invite.remainingUses !== null) return invite.remainingUses;
  if (invite.maxUses === null || invite.maxUses <= 0) return NO_LIMIT_TEXT;
  return Math.max(0, invite.maxUses - (invite.uses ?? 0));
}

export function usesText(invite: { maxUses: number | null; uses: number | null }): string {
  return invite.maxUses !== null && invite.maxUses > 0 ? `${invite.uses ?? 0} / ${invite.maxUses}` : NO_LIMIT_TEXT;
}

export function inviteLink(origin: string, code: string): string {
  return `${origin}/invites/${encodeURIComponent(code)}`;
}

// Expiry field: local date-time "YYYY-MM-DDTHH:MM" or empty.

const pad = (n: number) => String(n).padStart(2, "0");

export function localDateTimeText(date: Date): string {
  return `${date.getFullYear()}-${pad(date.getMonth() + 1)}-${pad(date.getDate())}T${pad(date.getHours())}:${pad(date.getMinutes())}`;
}

export function defaultExpiry(now: Date): string {
  const d = new Date(now.getTime());
  d.setMinutes(0, 0, 0);
  d.setHours(d.getHours() + 24);
  return localDateTimeText(d);
}

export const HOUR_CHOICES = Array.from({ length: 24 }, (_, h) => pad(h));
export const MINUTE_CHOICES = Array.from({ length: 12 }, (_, i) => pad(i * 5));

export function expiryParts(expiry: string): { date: string; hour: string; minute: string } {
  const match = /^(\d{4}-\d{2}-\d{2})T(\d{2}):(\d{2})$/.exec(expiry);
  return match ? { date: match[1], hour: match[2], minute: match[3] } : { date: "", hour: "", minute: "" };
}

// A date picked without a time takes 17:00; clearing the date clears all.
export function withExpiryDate(expiry: string, date: string): string {
  if (!date) return "";
  const parts = expiryParts(expiry);
  return parts.date ? `${date}T${parts.hour}:${parts.minute}` : `${date}T17:00`;
}

// Choosing an hour or minute with no date starts from the default date.
export function withExpiryTime(expiry: string, now: Date, change: { hour?: string; minute?: string }): string {
  const parts = expiryParts(expiry || defaultExpiry(now));
  return `${parts.date}T${change.hour ?? parts.hour}:${change.minute ?? parts.minute}`;
}

export function expiryPreview(expiry: string): string {
  const parts = expiryParts(expiry);
  if (!parts.date) return "Оставьте пустым, если ссылка должна быть бессрочной";
  const [y, m, d] = parts.date.split("-");
  return `Выбрано: ${d}.${m}.${y}, ${parts.hour}:${parts.minute}`;
}

export const EXPIRY_UNREADABLE_TEXT = "Укажите корректные дату и время окончания";
export const EXPIRY_PAST_TEXT = "Дата окончания должна быть в будущем";
export const DEFAULT_MAX_USES = "10";

export interface InviteCreateBody {
  expires_in_seconds?: number;
  max_uses?: number;
}

function parseLocal(expiry: string): number | null {
  const match = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2})$/.exec(expiry.trim());
  if (!match) return null;
  const [y, mo, d, h, mi] = match.slice(1).map(Number);
  const date = new Date(y, mo - 1, d, h, mi, 0, 0);
  if (date.getFullYear() !== y || date.getMonth() !== mo - 1 || date.getDate() !== d || date.getHours() !== h || date.getMinutes() !== mi) return null;
  return date.getTime();
}

export function inviteCreateBody(expiry: string, maxUses: string, now: number): { ok: true; body: InviteCreateBody } | { ok: false; error: string } {
  const body: InviteCreateBody = {};
  if (expiry.trim()) {
    const at = parseLocal(expiry);
    if (at === null) return { ok: false, error: EXPIRY_UNREADABLE_TEXT };
    if (at <= now) return { ok: false, error: EXPIRY_PAST_TEXT };
    body.expires_in_seconds = Math.ceil((at - now) / 1000);
  }
  const limit = Number(maxUses.trim());
  if (maxUses.trim() && Number.isFinite(limit) && limit > 0) body.max_uses = Math.floor(limit);
  return { ok: true, body };
}

// Invite page.

export interface InvitePreview {
  invite: { expiresAt: string; maxUses: number | null; uses: number | null };
  server: { name: string; tag: string; logoUrl: string };
  access: {
    mode: string;
    rulesEnabled: boolean;
    rulesText: string;
    ageGate: boolean;
    questions: Array<{ id: string; kind: string; prompt: string; options: string[] }>;
  };
}

export function parseInvitePreview(value: unknown): InvitePreview {
  const r = record(value);
  const invite = record(r.invite);
  const server = record(r.server);
  const access = record(r.access);
  return {
    invite: { expiresAt: text(invite.expires_at), maxUses: numberOrNull(invite.max_uses), uses: numberOrNull(invite.uses) },
    server: { name: text(server.name), tag: text(server.tag), logoUrl: text(server.logo_url) },
    access: {
      mode: text(access.mode),
      rulesEnabled: access.rules_enabled === true,
      rulesText: text(access.rules_text),
      ageGate: access.age_gate_enabled === true,
      questions: Array.isArray(access.questions)
        ? access.questions.map((q) => {
            const x = record(q);
            return { id: text(x.id) || String(numberOrNull(x.id) ?? ""), kind: text(x.kind), prompt: text(x.prompt), options: Array.isArray(x.options) ? x.options.map((o) => text(o)) : [] };
          })
        : [],
    },
  };
}

export function isInviteExpired(expiresAt: string, now: number): boolean {
  const t = Date.parse(expiresAt);
  return !Number.isNaN(t) && t < now;
}

export function isInviteFull(invite: { maxUses: number | null; uses: number | null }): boolean {
  return invite.maxUses !== null && invite.maxUses > 0 && (invite.uses ?? 0) >= invite.maxUses;
}

export function rulesRequired(access: InvitePreview["access"]): boolean {
  return access.rulesEnabled && access.rulesText.trim() !== "";
}

export const INVITE_EXPIRED_TEXT = "Срок действия приглашения истёк.";
export const INVITE_FULL_TEXT = "По этой ссылке вступило максимальное количество человек.";
export const RULES_FIRST_TEXT = "Сначала подтвердите правила сервера.";

export interface Answer {
  question_id: string;
  option_index?: number;
  text?: string;
}

// Per question in order: the chosen option's index for a poll, the typed
// text otherwise.
export function applicationAnswers(
  questions: InvitePreview["access"]["questions"],
  chosen: Readonly<Record<string, number | undefined>>,
  typed: Readonly<Record<string, string | undefined>>,
): Answer[] {
  return questions.map((q) => {
    if (q.kind === "single_choice") {
      const index = chosen[q.id];
      return index === undefined ? { question_id: q.id } : { question_id: q.id, option_index: index };
    }
    return { question_id: q.id, text: typed[q.id] ?? "" };
  });
}

export function questionKindLabel(kind: string): string {
  return kind === "single_choice" ? "Опрос" : kind === "long_text" ? "Длинный ответ" : "Короткий ответ";
}

export function acceptFailureText(error: unknown): string {
  const raw = errorRawMessage(error);
  const banned = /^banned:/i.exec(raw);
  if (banned) return `Вы заблокированы на сервере. Причина: ${raw.slice(banned[0].length).trim()}`;
  if (raw.toLowerCase() === "banned" || /\b403\b/.test(raw)) return "Вы заблокированы на этом сервере и не можете принять приглашение.";
  const message = error instanceof Error ? error.message.trim() : "";
  return message || "Не удалось принять приглашение";
}

export function applyFailureText(error: unknown): string {
  if (errorStatus(error) === 404) {
    return "Приглашение или форма заявки больше недоступны. Возможно, владелец уже отозвал приглашение.";
  }
  const message = error instanceof Error ? error.message.trim() : "";
  return message || "Не удалось отправить заявку";
}

const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;

export const LANDING_RETRY_MS = 220;

export interface LandingDeps {
  call: RouteCaller;
  sleep?: (ms: number) => Promise<void>;
}

// Where a server opens: its default channel. A freshly joined server may not
// be readable at once, so a forbidden or not-found answer is retried once
// after 220 ms; any other failure is the caller's to handle.
export async function serverIdLandingRoute(serverId: string, deps: LandingDeps): Promise<string> {
  const sleep = deps.sleep ?? ((ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms)));
  const request = { params: { serverId } };
  let answer: unknown;
  try {
    answer = await deps.call("serverGet", request);
  } catch (error) {
    if (!isForbiddenOrNotFound(error)) throw error;
    await sleep(LANDING_RETRY_MS);
    answer = await deps.call("serverGet", request);
  }
  const structure = parseServerStructure(answer);
  return defaultChannelRoute({ ...structure, id: structure.id || serverId });
}

// Where the page opens after joining by invite: the server's landing route,
// "/hub/<id>" when the server cannot be read, "/hub" without a server id.
export async function serverLandingRoute(joinAnswer: unknown, deps: LandingDeps): Promise<string> {
  const serverId = text(record(joinAnswer).server_id);
  if (!UUID.test(serverId)) return "/hub";
  try {
    return await serverIdLandingRoute(serverId, deps);
  } catch {
    return `/hub/${serverId}`;
  }
}

export interface LeaveDeps {
  isDesktop: boolean;
  currentPathAndQuery: string;
  navigate(path: string, options: { replace: true }): void;
  closeWindow(): void;
}

export function leaveInvitePage(returnTo: unknown, deps: LeaveDeps): void {
  if (deps.isDesktop) {
    const target = typeof returnTo === "string" && returnTo && returnTo !== deps.currentPathAndQuery ? returnTo : "/hub";
    deps.navigate(target, { replace: true });
    return;
  }
  try {
    deps.closeWindow();
  } catch {
    // a window the script did not open cannot be closed
  }
  deps.navigate("/hub", { replace: true });
}
