import type { RouteCaller } from "../../service/api/client";
import { settingsStorageKeys } from "./routes";
import { idText } from "../../lib/decode";

// The user settings window: which section is open, who sees the
// administration section, where the window returns to, and the feedback form.

export const SETTINGS_SECTIONS = [
  ["profile", "Мой профиль"],
  ["security", "Безопасность"],
  ["voice", "Голос и видео"],
  ["notifications", "Уведомления"],
  ["subs", "Платежи и подписки"],
  ["privacy", "Конфиденциальность"],
  ["admin", "Администрирование"],
] as const;

export type SettingsSection = (typeof SETTINGS_SECTIONS)[number][0];
export const DEFAULT_SECTION: SettingsSection = "profile";
export const SETTINGS_PATH = "/settings";

export function sectionFromQuery(query: URLSearchParams): SettingsSection | null {
  const tab = query.get("tab");
  return SETTINGS_SECTIONS.some(([id]) => id === tab) ? (tab as SettingsSection) : null;
}

export function visibleSections(staff: boolean): Array<{ id: SettingsSection; label: string }> {
  return SETTINGS_SECTIONS.filter(([id]) => staff || id !== "admin").map(([id, label]) => ({ id, label }));
}

// The administration section may be selected by anybody through the query,
// but its title and content appear only with the staff flag.
export function windowTitle(section: SettingsSection, staff: boolean): string {
  if (section === "admin" && !staff) return "Настройки";
  return SETTINGS_SECTIONS.find(([id]) => id === section)?.[1] ?? "Настройки";
}

export function showsAdminPanel(section: SettingsSection, staff: boolean): boolean {
  return section === "admin" && staff;
}

export async function loadStaffFlag(caller: RouteCaller, userId: string | null | undefined): Promise<boolean> {
  if (!userId) return false;
  try {
    const answer = await caller("feedbackAdminAccess");
    return !!answer && typeof answer === "object" && (answer as Record<string, unknown>).allowed === true;
  } catch {
    return false;
  }
}

export function returnPath(stateFrom: unknown, stored: string | null, currentPath: string): string {
  const from = typeof stateFrom === "string" && stateFrom.trim() ? stateFrom : stored?.trim() ? stored : currentPath;
  return from.trim() || SETTINGS_PATH;
}

export function serverIdOfPath(path: string): string | null {
  const match = /^\/hub\/([^/?#]+)/.exec(path);
  return match ? decodeURIComponent(match[1]) : null;
}

// Where "Закрыть" goes: a remembered screen other than the settings, else
// one step back in history (null).
export function closeTarget(stateFrom: unknown, stored: string | null): string | null {
  const from = typeof stateFrom === "string" && stateFrom.trim() ? stateFrom.trim() : (stored ?? "").trim();
  return from && from !== SETTINGS_PATH ? from : null;
}

export const RETURN_TO_KEY = settingsStorageKeys.returnTo;

export const CLIENT_BUILD = { version: "1.0.3", service: "web-client" } as const;

export function backendVersionOf(health: unknown): string | null {
  if (!health || typeof health !== "object") return null;
  const build = (health as Record<string, unknown>).build;
  if (!build || typeof build !== "object") return null;
  const version = (build as Record<string, unknown>).version;
  return typeof version === "string" && version ? version : null;
}

export function signOutFooter(version: string, commit: string | null, backend: string | null): string {
  return `Клиент: ${version}${commit ? ` (${commit})` : ""}${backend ? ` • Backend: ${backend}` : ""}`;
}

export const FEEDBACK_TOPICS = ["Идея", "Проблема", "UX замечание"] as const;
export type FeedbackTopic = (typeof FEEDBACK_TOPICS)[number];

export const FEEDBACK_EMPTY_TEXT = "Опишите проблему, идею или замечание, чтобы мы могли разобраться.";
export const FEEDBACK_CONSENT_TEXT = "Нужно подтвердить согласие на сбор технической информации для анализа отзыва.";
export const FEEDBACK_FAILED_TEXT = "Не удалось отправить отзыв";

export interface FeedbackForm {
  topic: FeedbackTopic;
  contactEmail: string;
  message: string;
  consent: boolean;
  allowContact: boolean;
}

export function emptyFeedbackForm(userEmail: string | null | undefined): FeedbackForm {
  return { topic: "Идея", contactEmail: userEmail ?? "", message: "", consent: false, allowContact: false };
}

export interface FeedbackContext {
  page: string;
  clientVersion: string;
  deviceKind: string;
  userAgent: string;
}

export interface FeedbackBody {
  topic: FeedbackTopic;
  message: string;
  contact_email: string;
  allow_contact: boolean;
  page: string;
  server_id: string | null;
  client_version: string;
  device_kind: string;
  user_agent: string;
}

export function feedbackBody(
  form: FeedbackForm,
  context: FeedbackContext,
): { ok: true; body: FeedbackBody } | { ok: false; error: string } {
  const message = form.message.trim();
  if (!message) return { ok: false, error: FEEDBACK_EMPTY_TEXT };
  if (!form.consent) return { ok: false, error: FEEDBACK_CONSENT_TEXT };
  return {
    ok: true,
    body: {
      topic: form.topic,
      message,
      contact_email: form.contactEmail.trim(),
      allow_contact: form.allowContact,
      page: context.page,
      server_id: serverIdOfPath(context.page),
      client_version: context.clientVersion,
      device_kind: context.deviceKind,
      user_agent: context.userAgent,
    },
  };
}

export function feedbackCaptchaMode(forcedShown: boolean): "forced" | "invisible" {
  return forcedShown ? "forced" : "invisible";
}

export interface FeedbackEntry {
  id: string;
  topic: string;
  message: string;
  userId: string;
  userLogin: string;
  userNickname: string;
  createdAt: string;
  page: string;
  serverId: string;
  serverName: string;
  clientVersion: string;
  deviceKind: string;
  ipAddress: string;
  allowContact: boolean;
  contactEmail: string;
}

export function parseFeedbackInbox(value: unknown): FeedbackEntry[] {
  if (!Array.isArray(value)) return [];
  return value
    .filter((x): x is Record<string, unknown> => !!x && typeof x === "object")
    .map((r) => ({
      id: idText(r.id),
      topic: idText(r.topic),
      message: idText(r.message),
      userId: idText(r.user_id),
      userLogin: idText(r.user_login),
      userNickname: idText(r.user_nickname),
      createdAt: idText(r.created_at),
      page: idText(r.page),
      serverId: idText(r.server_id),
      serverName: idText(r.server_name),
      clientVersion: idText(r.client_version),
      deviceKind: idText(r.device_kind),
      ipAddress: idText(r.ip_address),
      allowContact: r.allow_contact === true,
      contactEmail: idText(r.contact_email),
    }));
}

// The lines of one inbox entry, with the fillers for missing values.
export function feedbackEntryLines(entry: FeedbackEntry, formatTime: (iso: string) => string) {
  return {
    author: `@${entry.userLogin} · ${entry.userNickname}`,
    where: `${entry.createdAt ? formatTime(entry.createdAt) : ""} · ${entry.page}${entry.serverName ? ` · ${entry.serverName}` : ""}`,
    client: [`Версия: ${entry.clientVersion || "n/a"}`, `Устройство: ${entry.deviceKind || "web"}`, `IP: ${entry.ipAddress || "n/a"}`],
    contact: [
      `Связаться можно: ${entry.allowContact ? "Да" : "Нет"}`,
      `Контакт: ${entry.contactEmail || "Не указан"}`,
      `User ID: ${entry.userId || "—"}`,
      `Server ID: ${entry.serverId || "—"}`,
    ],
  };
}
