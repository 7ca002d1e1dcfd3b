import type { RouteCall, RouteCaller } from "../../service/api/client";
import { finiteNumber, idText, list, record } from "../../lib/decode";

// Platform administration: the load dashboard, the nine lists loaded
// together, and the checks of block and moderation actions.

export type Tone = "danger" | "warning" | "success";

export function loadLevel(percent: number): { label: "Высокая" | "Средняя" | "Низкая"; tone: Tone } {
  if (percent >= 85) return { label: "Высокая", tone: "danger" };
  if (percent >= 60) return { label: "Средняя", tone: "warning" };
  return { label: "Низкая", tone: "success" };
}

export function queueLevel(pending: number): { label: "Требует внимания" | "Есть очередь" | "Под контролем"; tone: Tone } {
  if (pending >= 10) return { label: "Требует внимания", tone: "danger" };
  if (pending >= 3) return { label: "Есть очередь", tone: "warning" };
  return { label: "Под контролем", tone: "success" };
}

export function ratioPercent(part: number, whole: number): number {
  return (part / Math.max(whole, 1)) * 100;
}

export function percentText(percent: number): string {
  return `${Math.round(percent)}%`;
}

export interface Summary {
  registeredUsers: number;
  serversTotal: number;
  onlineUsers: number;
  activeSessions: number;
  voicePresence: number;
  pendingApplications: number;
  blockedUsers: number;
  blockedServers: number;
  dbPool: { max: number; acquired: number; idle: number };
}

export function parseSummary(value: unknown): Summary {
  const r = record(value);
  const pool = record(r.db_pool);
  return {
    registeredUsers: finiteNumber(r.registered_users),
    serversTotal: finiteNumber(r.servers_total),
    onlineUsers: finiteNumber(r.online_users),
    activeSessions: finiteNumber(r.active_sessions),
    voicePresence: finiteNumber(r.voice_presence),
    pendingApplications: finiteNumber(r.pending_applications),
    blockedUsers: finiteNumber(r.blocked_users),
    blockedServers: finiteNumber(r.blocked_servers),
    dbPool: { max: finiteNumber(pool.max), acquired: finiteNumber(pool.acquired), idle: finiteNumber(pool.idle) },
  };
}

export function dashboard(summary: Summary) {
  const db = ratioPercent(summary.dbPool.acquired, summary.dbPool.max);
  const voice = ratioPercent(summary.voicePresence, summary.activeSessions);
  return {
    database: { percent: db, text: percentText(db), level: loadLevel(db), usage: `${summary.dbPool.acquired} из ${summary.dbPool.max}` },
    voice: { percent: voice, text: percentText(voice), level: loadLevel(voice) },
    queue: queueLevel(summary.pendingApplications),
    freeConnections: Math.max(0, summary.dbPool.max - summary.dbPool.acquired),
  };
}

// Lists ask for 8 entries; searches add the trimmed text.
const LIMIT = 8;
const LISTED: RouteCall = { query: { limit: LIMIT } };
const SEARCH_ROUTES = {
  users: "platformAdminUserSearch",
  servers: "platformAdminServerSearch",
  messages: "platformAdminMessageSearch",
} as const;
export type SearchKind = keyof typeof SEARCH_ROUTES;
const searchCall = (kind: SearchKind, text: string) => [SEARCH_ROUTES[kind], { query: { limit: LIMIT, q: text.trim() } }] as const;

export interface PanelData {
  summary: Summary;
  feedback: unknown[];
  applications: unknown[];
  userBlocks: unknown[];
  serverBlocks: unknown[];
  journal: unknown[];
  users: unknown[];
  servers: unknown[];
  messages: unknown[];
}

export const PANEL_LOAD_FAILED_TEXT = "Не удалось загрузить admin-раздел";
export const PANEL_REFRESH_FAILED_TEXT = "Не удалось обновить admin-раздел";

export type PanelLoad = { ok: true; data: PanelData } | { ok: false; error: string };

// The nine requests start together; the panel waits for all of them and any
// failure becomes the panel's error line.
export async function loadPanel(
  caller: RouteCaller,
  options: { refreshing?: boolean; searches?: { users?: string; servers?: string; messages?: string } } = {},
): Promise<PanelLoad> {
  try {
    return { ok: true, data: await requestPanel(caller, options.searches ?? {}) };
  } catch (error) {
    return { ok: false, error: panelFailureText(error, options.refreshing === true) };
  }
}

async function requestPanel(caller: RouteCaller, searches: { users?: string; servers?: string; messages?: string }): Promise<PanelData> {
  const [summary, feedback, applications, userBlocks, serverBlocks, journal, users, servers, messages] = await Promise.all([
    caller("platformAdminSummary"),
    caller("feedbackAdminInbox", LISTED),
    caller("platformAdminJoinApplications", LISTED),
    caller("platformAdminUserBlocks", LISTED),
    caller("platformAdminServerBlocks", LISTED),
    caller("platformAdminModerationJournal", LISTED),
    caller(...searchCall("users", searches.users ?? "")),
    caller(...searchCall("servers", searches.servers ?? "")),
    caller(...searchCall("messages", searches.messages ?? "")),
  ]);
  return {
    summary: parseSummary(summary),
    feedback: list(feedback),
    applications: list(applications),
    userBlocks: list(userBlocks),
    serverBlocks: list(serverBlocks),
    journal: list(journal),
    users: list(users),
    servers: list(servers),
    messages: list(messages),
  };
}

export function panelFailureText(error: unknown, refreshing: boolean): string {
  const message = error instanceof Error ? error.message.trim() : "";
  return message || (refreshing ? PANEL_REFRESH_FAILED_TEXT : PANEL_LOAD_FAILED_TEXT);
}

export type ActionKey = `user:${string}` | `unblock-user:${string}` | `server:${string}` | `unblock-server:${string}` | `message:${string}`;

// An action needs a selection, a non-blank reason and no other action running.
export function mayRunAction(selectedId: string | null | undefined, reason: string, busy: ActionKey | null): boolean {
  return !!selectedId && reason.trim() !== "" && busy === null;
}

export function blockUserBody(userId: string, reason: string): { user_id: string; reason: string } | null {
  const trimmed = reason.trim();
  return userId && trimmed ? { user_id: userId, reason: trimmed } : null;
}

export function blockServerBody(serverId: string, reason: string): { server_id: string; reason: string } | null {
  const trimmed = reason.trim();
  return serverId && trimmed ? { server_id: serverId, reason: trimmed } : null;
}

export function moderateMessageBody(message: { channel_id: string; message_id: string } | null, reason: string) {
  const trimmed = reason.trim();
  return message && message.channel_id && message.message_id && trimmed
    ? { channel_id: message.channel_id, message_id: message.message_id, reason: trimmed }
    : null;
}

export const userBlockedText = (nickname: string) => `Пользователь ${nickname} заблокирован.`;
export const serverRestrictedText = (name: string) => `Сервер ${name} ограничен платформой.`;
export const USER_UNBLOCKED_TEXT = "Блокировка пользователя снята.";
export const SERVER_UNBLOCKED_TEXT = "Блокировка сервера снята.";
export const MESSAGE_MODERATED_TEXT = "Сообщение удалено администрацией площадки.";

export function adminTime(value: unknown, locale = "ru-RU"): string {
  const text = idText(value);
  if (!text) return "";
  const t = Date.parse(text);
  return Number.isNaN(t) ? text : new Date(t).toLocaleString(locale);
}

export function messageResultMeta(result: { attachment_count?: unknown; created_at?: unknown }): string {
  const count = finiteNumber(result.attachment_count);
  return count > 0 ? `+${count} file` : adminTime(result.created_at);
}

export type ActionResult = { ok: true; message: string } | { ok: false; error: string | null };

function actionFailure(error: unknown, fallback: string): string {
  return error instanceof Error && error.message.trim() ? error.message.trim() : fallback;
}

// Each action is refused without a selection, a reason or while another
// action runs; the panel refreshes after a success.
export async function blockUser(
  caller: RouteCaller,
  user: { id: string; nickname: string } | null,
  reason: string,
  busy: ActionKey | null,
): Promise<ActionResult> {
  if (!user || !mayRunAction(user.id, reason, busy)) return { ok: false, error: null };
  try {
    await caller("platformAdminUserBlock", { body: blockUserBody(user.id, reason) });
    return { ok: true, message: userBlockedText(user.nickname) };
  } catch (error) {
    return { ok: false, error: actionFailure(error, "Не удалось заблокировать пользователя") };
  }
}

export async function unblockUser(caller: RouteCaller, userId: string): Promise<ActionResult> {
  try {
    await caller("platformAdminUserUnblock", { params: { userId } });
    return { ok: true, message: USER_UNBLOCKED_TEXT };
  } catch (error) {
    return { ok: false, error: actionFailure(error, "Не удалось снять блокировку пользователя") };
  }
}

export async function restrictServer(
  caller: RouteCaller,
  server: { id: string; name: string } | null,
  reason: string,
  busy: ActionKey | null,
): Promise<ActionResult> {
  if (!server || !mayRunAction(server.id, reason, busy)) return { ok: false, error: null };
  try {
    await caller("platformAdminServerBlock", { body: blockServerBody(server.id, reason) });
    return { ok: true, message: serverRestrictedText(server.name) };
  } catch (error) {
    return { ok: false, error: actionFailure(error, "Не удалось ограничить сервер") };
  }
}

export async function releaseServer(caller: RouteCaller, serverId: string): Promise<ActionResult> {
  try {
    await caller("platformAdminServerUnblock", { params: { serverId } });
    return { ok: true, message: SERVER_UNBLOCKED_TEXT };
  } catch (error) {
    return { ok: false, error: actionFailure(error, "Не удалось снять блокировку сервера") };
  }
}

export async function moderateMessage(
  caller: RouteCaller,
  message: { channel_id: string; message_id: string } | null,
  reason: string,
  busy: ActionKey | null,
): Promise<ActionResult> {
  const body = moderateMessageBody(message, reason);
  if (!body || busy !== null) return { ok: false, error: null };
  try {
    await caller("platformAdminModerate", { body });
    return { ok: true, message: MESSAGE_MODERATED_TEXT };
  } catch (error) {
    return { ok: false, error: actionFailure(error, "Не удалось модерировать сообщение") };
  }
}

// Searches keep the previous results when they fail.
export async function search(caller: RouteCaller, kind: SearchKind, text: string, previous: unknown[]): Promise<unknown[]> {
  try {
    const answer = await caller(...searchCall(kind, text));
    return Array.isArray(answer) ? answer : previous;
  } catch {
    return previous;
  }
}
