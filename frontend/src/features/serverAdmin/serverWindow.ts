import { classifyStructureFailure } from "../../service/serverUnavailable";
import { hasBit, readMask } from "../../service/community/permissions";
import { serverAdminStorageKeys } from "./paths";

// The server settings window: who may open it, which sections it lists, the
// deletion word and where the window returns to.

export const Bits = {
  MANAGE_ROLES: 21,
  MANAGE_SERVER: 22,
  KICK_MEMBERS: 23,
  BAN_MEMBERS: 24,
  CreateInvites: 25,
} as const;

// 36 characters of hexadecimal digits and "-".
export function isServerIdShaped(id: string | null | undefined): id is string {
  return typeof id === "string" && /^[0-9a-fA-F-]{36}$/.test(id);
}

export function windowBaseMask(answer: unknown): bigint {
  if (!answer || typeof answer !== "object") return 0n;
  const r = answer as Record<string, unknown>;
  for (const key of ["base_permissions", "base_mask", "permissions"]) {
    if (r[key] !== undefined && r[key] !== null) return readMask(r[key]);
  }
  return 0n;
}

export function isOwner(ownerId: unknown, user: { id?: unknown; user_id?: unknown } | null | undefined): boolean {
  if (ownerId === undefined || ownerId === null || !user) return false;
  const self = user.id ?? user.user_id;
  if (self === undefined || self === null) return false;
  const owner = String(ownerId);
  return owner !== "" && owner === String(self);
}

export function mayOpenWindow(owner: boolean, mask: bigint): boolean {
  return owner || [21, 22, 23, 24, 25].some((bit) => hasBit(mask, bit));
}

export function mayCreateInvites(owner: boolean, mask: bigint): boolean {
  return owner || hasBit(mask, Bits.CreateInvites);
}

export const SERVER_SECTIONS = [
  ["", "Обзор"],
  ["subscription", "Подписка"],
  ["members", "Участники"],
  ["bans", "Блокировки"],
  ["roles", "Роли"],
  ["access", "Доступность"],
  ["invites", "Приглашения"],
] as const;

export function serverSections(owner: boolean, mask: bigint): Array<{ path: string; label: string }> {
  const invites = mayCreateInvites(owner, mask);
  return SERVER_SECTIONS.filter(([path]) => path !== "invites" || invites).map(([path, label]) => ({ path, label }));
}

export const DELETE_WORD = "УДАЛИТЬ";

export function mayConfirmDeletion(owner: boolean, typed: string): boolean {
  return owner && typed.trim().toUpperCase() === DELETE_WORD;
}

export function permissionGateText(permission?: string): string {
  const base = "У вас недостаточно прав, чтобы просматривать или изменять содержимое этого раздела.";
  return permission ? `${base} Требуется право ${permission}.` : base;
}

export interface ReturnStorage {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

// The window's way back; a usable answer is remembered for this hub.
export function settingsReturnPath(stateFrom: unknown, hubId: string | null, storage: ReturnStorage): string {
  const usable = (v: unknown): v is string => typeof v === "string" && v !== "" && !v.includes("/settings");
  const key = serverAdminStorageKeys.returnTo(hubId);
  let result: string;
  const stored = safeGet(storage, key);
  const lastHub = safeGet(storage, serverAdminStorageKeys.lastHub);
  if (usable(stateFrom)) result = stateFrom;
  else if (usable(stored)) result = stored;
  else if (hubId && usable(lastHub) && lastHub.startsWith(`/hub/${hubId}/`)) result = lastHub;
  else result = hubId ? `/hub/${hubId}` : "/hub";
  if (hubId && !result.includes("/settings")) {
    try {
      storage.setItem(key, result);
    } catch {
      // storage refused; the path still applies to this visit
    }
  }
  return result;
}

function safeGet(storage: ReturnStorage, key: string): string | null {
  try {
    return storage.getItem(key);
  } catch {
    return null;
  }
}

// A load failure that means the server is gone for this user.
export function unavailableReason(rawMessage: string): "platform_blocked" | "deleted" | null {
  const kind = classifyStructureFailure(rawMessage);
  return kind === "platform-blocked" ? "platform_blocked" : kind === "deleted" ? "deleted" : null;
}
