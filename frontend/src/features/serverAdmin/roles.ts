import { hasBit, maskToWire, readMask, withBit } from "../../service/community/permissions";

// Server roles: the permission bits the editor offers, the bits every role
// keeps, and what a create or edit sends.

export interface PermissionBit {
  key: string;
  bit: number;
  label: string;
  group: "Текст" | "Голос" | "Стрим" | "Сервер";
}

export const PERMISSION_BITS: readonly PermissionBit[] = [
  { key: "VIEW_CHANNEL", bit: 0, label: "Просмотр канала", group: "Текст" },
  { key: "SEND_MESSAGES", bit: 1, label: "Отправка сообщений", group: "Текст" },
  { key: "MANAGE_MESSAGES", bit: 2, label: "Управление сообщениями", group: "Текст" },
  { key: "READ_MESSAGE_HISTORY", bit: 3, label: "Чтение истории", group: "Текст" },
  { key: "ATTACH_FILES", bit: 4, label: "Прикрепление файлов", group: "Текст" },
  { key: "EMBED_LINKS", bit: 5, label: "Встраивание ссылок", group: "Текст" },
  { key: "CONNECT", bit: 10, label: "Подключение", group: "Голос" },
  { key: "SPEAK", bit: 11, label: "Говорить", group: "Голос" },
  { key: "MUTE_MEMBERS", bit: 12, label: "Мутить участников", group: "Голос" },
  { key: "DEAFEN_MEMBERS", bit: 13, label: "Отключать звук", group: "Голос" },
  { key: "MOVE_MEMBERS", bit: 14, label: "Перемещать участников", group: "Голос" },
  { key: "PRIORITY_SPEAKER", bit: 15, label: "Приоритет спикера", group: "Голос" },
  { key: "LAUNCH_STREAM", bit: 16, label: "Может запускать стрим", group: "Стрим" },
  { key: "MANAGE_STREAM_MESSAGES", bit: 17, label: "Удалять сообщения в стрим-комнате", group: "Стрим" },
  { key: "WATCH_STREAMS", bit: 18, label: "Смотреть трансляцию", group: "Стрим" },
  { key: "SEND_STREAM_MESSAGES", bit: 19, label: "Писать в чат трансляции", group: "Стрим" },
  { key: "MANAGE_CHANNELS", bit: 20, label: "Управление каналами", group: "Сервер" },
  { key: "MANAGE_ROLES", bit: 21, label: "Управление ролями", group: "Сервер" },
  { key: "MANAGE_SERVER", bit: 22, label: "Управление сервером", group: "Сервер" },
  { key: "KICK_MEMBERS", bit: 23, label: "Выгонять участников", group: "Сервер" },
  { key: "BAN_MEMBERS", bit: 24, label: "Банить участников", group: "Сервер" },
  { key: "CreateInvites", bit: 25, label: "Создание инвайтов", group: "Сервер" },
];

export const PERMISSION_GROUPS = ["Текст", "Голос", "Стрим", "Сервер"] as const;

export const MANDATORY_BITS = [0, 3] as const;
export const MANDATORY_MASK = MANDATORY_BITS.reduce((m, bit) => withBit(m, bit, true), 0n);

export function withMandatoryBits(mask: bigint): bigint {
  return mask | MANDATORY_MASK;
}

export function isMandatoryBit(bit: number): boolean {
  return (MANDATORY_BITS as readonly number[]).includes(bit);
}

// A switch in the editor; the mandatory bits cannot be cleared.
export function toggleBit(mask: bigint, bit: number): bigint {
  if (isMandatoryBit(bit)) return withMandatoryBits(mask);
  return withBit(mask, bit, !hasBit(mask, bit));
}

export const EVERYONE = "@everyone";
export const ADMIN = "admin";

export function isEveryoneRole(name: string): boolean {
  return name.trim().toLowerCase() === EVERYONE;
}

export function isAdminRole(name: string): boolean {
  return name.trim().toLowerCase() === ADMIN;
}

export function isDeletableRole(name: string): boolean {
  return !isEveryoneRole(name) && !isAdminRole(name);
}

export interface AdminRole {
  id: string;
  name: string;
  position: number;
  permissions: bigint;
  color: string;
  createdAt: string;
  displaySeparately: boolean;
}

export function parseAdminRole(value: unknown): AdminRole | null {
  if (!value || typeof value !== "object") return null;
  const r = value as Record<string, unknown>;
  const id = typeof r.id === "string" || typeof r.id === "number" ? String(r.id) : "";
  if (!id) return null;
  return {
    id,
    name: typeof r.name === "string" ? r.name : "",
    position: typeof r.position === "number" && Number.isFinite(r.position) ? r.position : 0,
    permissions: readMask(r.permissions),
    color: typeof r.color === "string" ? r.color : "",
    createdAt: typeof r.created_at === "string" ? r.created_at : "",
    displaySeparately: r.display_separately_in_members === true,
  };
}

export function parseAdminRoles(value: unknown): AdminRole[] {
  return sortByPosition(Array.isArray(value) ? value.map(parseAdminRole).filter((r): r is AdminRole => r !== null) : []);
}

export function sortByPosition<T extends { position: number }>(list: readonly T[]): T[] {
  return [...list].sort((a, b) => b.position - a.position);
}

export function roleColor(color: string): string {
  return color || "#777";
}

export const DEFAULT_ROLE_COLOR = "#60a5fa";
export const ROLE_NAME_REQUIRED_TEXT = "Название роли обязательно";
export const ROLE_COLOR_TEXT = "Цвет должен быть в формате #RRGGBB";

export interface RoleForm {
  name: string;
  color: string;
  permissions: bigint;
  displaySeparately: boolean;
}

export interface RoleBody {
  name?: string;
  permissions?: number | string;
  color: string;
  display_separately_in_members: boolean;
}

export type RoleSave = { ok: true; body: RoleBody } | { ok: false; error: string; tab: "main" };

// `originalName` is the stored name of an edited role ("" when creating):
// "@everyone" keeps its name, "admin" keeps its permissions.
export function roleBody(form: RoleForm, originalName = ""): RoleSave {
  const everyone = isEveryoneRole(originalName);
  const admin = isAdminRole(originalName);
  const name = form.name.trim();
  if (!everyone && !name) return { ok: false, error: ROLE_NAME_REQUIRED_TEXT, tab: "main" };
  const color = form.color.trim();
  if (!/^#[0-9a-fA-F]{6}$/.test(color)) return { ok: false, error: ROLE_COLOR_TEXT, tab: "main" };
  const body: RoleBody = { color, display_separately_in_members: form.displaySeparately };
  if (!everyone) body.name = name;
  if (!admin) body.permissions = maskToWire(withMandatoryBits(form.permissions));
  return { ok: true, body };
}

// The role after a create or edit: the answer where it has fields, else what
// was sent. A created role whose answer carries no id is null: only a reload
// of the list can show it.
export function savedRole(previous: AdminRole | null, body: RoleBody, answer: unknown): AdminRole | null {
  const parsed = parseAdminRole(answer);
  if (!previous && !parsed) return null;
  const sent: AdminRole = {
    id: previous?.id ?? "",
    name: body.name ?? previous?.name ?? "",
    position: previous?.position ?? 0,
    permissions: body.permissions !== undefined ? readMask(body.permissions) : (previous?.permissions ?? 0n),
    color: body.color,
    createdAt: previous?.createdAt ?? "",
    displaySeparately: body.display_separately_in_members,
  };
  if (!parsed) return sent;
  const raw = answer as Record<string, unknown>;
  return {
    id: parsed.id,
    name: typeof raw.name === "string" ? parsed.name : sent.name,
    position: typeof raw.position === "number" ? parsed.position : sent.position,
    permissions: raw.permissions !== undefined ? parsed.permissions : sent.permissions,
    color: typeof raw.color === "string" ? parsed.color : sent.color,
    createdAt: parsed.createdAt || sent.createdAt,
    displaySeparately: typeof raw.display_separately_in_members === "boolean" ? parsed.displaySeparately : sent.displaySeparately,
  };
}

export function filterRoles(roles: readonly AdminRole[], query: string): AdminRole[] {
  const q = query.trim().toLowerCase();
  if (!q) return [...roles];
  return roles.filter((r) => r.name.toLowerCase().includes(q) || r.id.toLowerCase().includes(q));
}
