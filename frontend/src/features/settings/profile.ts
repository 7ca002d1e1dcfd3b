import { settingsStorageKeys } from "./routes";
import { bannerTheme } from "../../ui/avatar/bannerTheme";
import { text } from "../../lib/decode";

// Profile and privacy forms of the user settings: what is checked before a
// save, what goes into the PATCH, the device-local privacy flags and the
// avatar's size arithmetic.

export const NICKNAME_MIN = 2;
export const NICKNAME_MAX = 20;
export const NAME_MAX = 48;
export const STATUS_TEXT_MAX = 120;

export const NICKNAME_REQUIRED_TEXT = "Никнейм обязателен.";
export const NICKNAME_LENGTH_TEXT = "Никнейм должен быть длиной от 2 до 20 символов.";
export const PROFILE_SAVED_TEXT = "Профиль обновлён.";
export const PROFILE_SAVED_PENDING_TEXT = "Профиль обновлён. Для новых контактов введите код подтверждения ниже.";
export const PROFILE_SAVE_FAILED_TEXT = "Не удалось сохранить профиль";
export const PRIVACY_SAVED_TEXT = "Настройки приватности сохранены.";
export const PRIVACY_SAVE_FAILED_TEXT = "Не удалось сохранить приватность";

export type MessageScope = "all" | "friends";
export type CallScope = "all" | "friends" | "none";

export interface ProfileUser {
  id?: string;
  login?: string;
  nickname?: string;
  first_name?: string;
  last_name?: string;
  birth_date?: string;
  email?: string;
  email_verified?: boolean;
  pending_email?: string | null;
  avatar_url?: string;
  profile_banner_theme?: string;
  custom_status_emoji?: string | null;
  custom_status_text?: string | null;
  privacy_message_scope?: string;
  privacy_call_scope?: string;
}

export interface ProfileForm {
  nickname: string;
  firstName: string;
  lastName: string;
  birthDate: string;
  email: string;
  bannerTheme: string;
  statusEmoji: string;
  statusText: string;
}

export const STATUS_EMOJI = [
  ["🎮", "Игры"],
  ["🔥", "В ударе"],
  ["🎵", "Музыка"],
  ["💻", "В работе"],
  ["☕", "Перерыв"],
  ["🚀", "Вдохновение"],
  ["😴", "Отошёл"],
  ["✨", "Настроение"],
] as const;

export function messageScopeOf(value: unknown): MessageScope {
  return value === "friends" ? "friends" : "all";
}

export function callScopeOf(value: unknown): CallScope {
  return value === "friends" || value === "none" ? value : "all";
}

export function profileFormOf(user: ProfileUser): ProfileForm {
  return {
    nickname: text(user.nickname),
    firstName: text(user.first_name),
    lastName: text(user.last_name),
    birthDate: text(user.birth_date),
    email: text(user.email),
    bannerTheme: bannerTheme(user.profile_banner_theme),
    statusEmoji: text(user.custom_status_emoji),
    statusText: text(user.custom_status_text),
  };
}

// The form once the user record has changed (a reload, the idle status, an
// avatar upload): a field still holding what it was last filled with takes
// the record's new value, one the user has typed into keeps the typing.
export function refilledForm(current: ProfileForm, lastFilled: ProfileForm, fresh: ProfileForm): ProfileForm {
  const next = { ...current };
  for (const key of Object.keys(fresh) as Array<keyof ProfileForm>) {
    if (current[key] === lastFilled[key]) next[key] = fresh[key];
  }
  return next;
}

// Pressing the chosen emoji again clears it.
export function toggledEmoji(current: string, pressed: string): string {
  return current === pressed ? "" : pressed;
}

// The nickname field's cap, counted as the length check counts: by
// characters, so an emoji takes one place and not two.
export function cappedNickname(typed: string): string {
  const characters = [...typed];
  return characters.length > NICKNAME_MAX ? characters.slice(0, NICKNAME_MAX).join("") : typed;
}

export function nicknameError(nickname: string): string | null {
  const trimmed = nickname.trim();
  if (!trimmed) return NICKNAME_REQUIRED_TEXT;
  const length = [...trimmed].length;
  if (length < NICKNAME_MIN || length > NICKNAME_MAX) return NICKNAME_LENGTH_TEXT;
  return null;
}

export interface ProfilePatch {
  nickname: string;
  first_name: string;
  last_name: string;
  birth_date: string;
  email: string;
  profile_banner_theme: string;
  custom_status_emoji: string | null;
  custom_status_text: string | null;
  privacy_message_scope?: MessageScope;
  privacy_call_scope?: CallScope;
}

// A scope the user record does not carry is left out: sending "all" in its
// place would widen what the user allowed.
function scopesOf(user: ProfileUser): Pick<ProfilePatch, "privacy_message_scope" | "privacy_call_scope"> {
  const scopes: Pick<ProfilePatch, "privacy_message_scope" | "privacy_call_scope"> = {};
  if (typeof user.privacy_message_scope === "string") scopes.privacy_message_scope = messageScopeOf(user.privacy_message_scope);
  if (typeof user.privacy_call_scope === "string") scopes.privacy_call_scope = callScopeOf(user.privacy_call_scope);
  return scopes;
}

export type Checked<T> = { ok: true; body: T } | { ok: false; error: string };

export function profilePatch(form: ProfileForm, user: ProfileUser): Checked<ProfilePatch> {
  const error = nicknameError(form.nickname);
  if (error) return { ok: false, error };
  const orNull = (text: string) => text.trim() || null;
  return {
    ok: true,
    body: {
      nickname: form.nickname.trim(),
      first_name: form.firstName.trim(),
      last_name: form.lastName.trim(),
      birth_date: form.birthDate.trim(),
      email: form.email.trim(),
      profile_banner_theme: form.bannerTheme,
      custom_status_emoji: orNull(form.statusEmoji),
      custom_status_text: orNull(form.statusText),
      ...scopesOf(user),
    },
  };
}

export interface EmailConfirmation {
  target: string;
  dev_code?: string;
}

export function parseEmailConfirmation(value: unknown): EmailConfirmation | null {
  if (!value || typeof value !== "object") return null;
  const record = value as Record<string, unknown>;
  if (typeof record.target !== "string") return null;
  return typeof record.dev_code === "string" && record.dev_code
    ? { target: record.target, dev_code: record.dev_code }
    : { target: record.target };
}

export function profileSavedText(confirmationPending: boolean): string {
  return confirmationPending ? PROFILE_SAVED_PENDING_TEXT : PROFILE_SAVED_TEXT;
}

// The confirmation code field keeps digits only, at most six.
export function confirmationCodeInput(typed: string): string {
  return typed.replace(/\D+/g, "").slice(0, 6);
}

export interface PrivacyPatch {
  nickname: string;
  first_name: string;
  last_name: string;
  email: string;
  privacy_message_scope: MessageScope;
  privacy_call_scope: CallScope;
}

// Without an e-mail the privacy save does nothing.
export function privacyPatch(user: ProfileUser, messageScope: MessageScope, callScope: CallScope): PrivacyPatch | null {
  const email = text(user.email);
  if (!email) return null;
  return {
    nickname: text(user.nickname),
    first_name: text(user.first_name),
    last_name: text(user.last_name),
    email,
    privacy_message_scope: messageScope,
    privacy_call_scope: callScope,
  };
}

export interface PrivacyExtras {
  activityVisible: boolean;
  friendInvitesScope: "all" | "mutuals";
  profileVisibility: "all" | "friends";
}

export const DEFAULT_PRIVACY_EXTRAS: PrivacyExtras = {
  activityVisible: true,
  friendInvitesScope: "all",
  profileVisibility: "all",
};

export function readPrivacyExtras(raw: string | null): PrivacyExtras {
  if (!raw) return { ...DEFAULT_PRIVACY_EXTRAS };
  let parsed: unknown;
  try {
    parsed = JSON.parse(raw);
  } catch {
    return { ...DEFAULT_PRIVACY_EXTRAS };
  }
  if (!parsed || typeof parsed !== "object" || Array.isArray(parsed)) return { ...DEFAULT_PRIVACY_EXTRAS };
  const record = parsed as Record<string, unknown>;
  const mutuals = record.friendInvitesScope === "mutuals" || record.friendInvitesFromAll === false;
  return {
    activityVisible: record.activityVisible !== false,
    friendInvitesScope: mutuals ? "mutuals" : "all",
    profileVisibility: record.profileVisibility === "friends" ? "friends" : "all",
  };
}

export interface KeyValueStore {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

export function loadPrivacyExtras(storage: KeyValueStore): PrivacyExtras {
  try {
    return readPrivacyExtras(storage.getItem(settingsStorageKeys.privacyExtras));
  } catch {
    return { ...DEFAULT_PRIVACY_EXTRAS };
  }
}

export function savePrivacyExtras(storage: KeyValueStore, extras: PrivacyExtras): void {
  storage.setItem(settingsStorageKeys.privacyExtras, JSON.stringify(extras));
}

// Avatar preparation. The drawing surface sits behind `AvatarCanvas` so the
// arithmetic and the rules run without a browser canvas.

export const AVATAR_MAX_SIDE = 1024;
export const AVATAR_MAX_BYTES = 5 * 1024 * 1024;
export const AVATAR_JPEG_QUALITY = 0.92;
export const AVATAR_NOT_IMAGE_TEXT = "Поддерживаются только изображения";
export const AVATAR_READ_FAILED_TEXT = "Не удалось прочитать изображение";
export const AVATAR_TOO_LARGE_TEXT = "Итоговый файл аватара превышает 5 МБ";
export const AVATAR_UPDATED_TEXT = "Аватар обновлён.";
export const AVATAR_UPDATE_FAILED_TEXT = "Не удалось обновить аватар";

export interface AvatarCanvas<I extends { width: number; height: number } = { width: number; height: number }> {
  // Null when there is no drawing surface at all; a rejection when the image
  // cannot be read.
  decode(file: Blob): Promise<I | null>;
  // Null when no drawing surface or no encoded result is available.
  draw(image: I, width: number, height: number, type: "image/png" | "image/jpeg", quality?: number): Promise<Blob | null>;
  release?(image: I): void;
}

export function avatarSize(width: number, height: number): { width: number; height: number } {
  const ratio = Math.min(1, AVATAR_MAX_SIDE / Math.max(width, height, 1));
  return { width: Math.max(1, Math.round(width * ratio)), height: Math.max(1, Math.round(height * ratio)) };
}

function withExtension(name: string, extension: string): string {
  const dot = name.lastIndexOf(".");
  return `${dot > 0 ? name.slice(0, dot) : name || "avatar"}.${extension}`;
}

// The image scaled and encoded on the surface; the input file when the
// surface gives no result.
async function redrawn<I extends { width: number; height: number }>(file: File, image: I, canvas: AvatarCanvas<I>): Promise<File> {
  try {
    const png = file.type === "image/png";
    const { width, height } = avatarSize(image.width, image.height);
    const blob = await canvas.draw(image, width, height, png ? "image/png" : "image/jpeg", png ? undefined : AVATAR_JPEG_QUALITY);
    return blob ? new File([blob], withExtension(file.name, png ? "png" : "jpg"), { type: png ? "image/png" : "image/jpeg" }) : file;
  } catch {
    return file;
  } finally {
    canvas.release?.(image);
  }
}

export async function prepareAvatar<I extends { width: number; height: number }>(
  file: File,
  canvas: AvatarCanvas<I>,
): Promise<Checked<File>> {
  if (!file.type.startsWith("image/")) return { ok: false, error: AVATAR_NOT_IMAGE_TEXT };
  let image: I | null;
  try {
    image = await canvas.decode(file);
  } catch {
    return { ok: false, error: AVATAR_READ_FAILED_TEXT };
  }
  const result = image ? await redrawn(file, image, canvas) : file;
  if (result.size > AVATAR_MAX_BYTES) return { ok: false, error: AVATAR_TOO_LARGE_TEXT };
  return { ok: true, body: result };
}

interface AvatarBitmap {
  bitmap: ImageBitmap;
  width: number;
  height: number;
}

// The browser's drawing surface: decode through createImageBitmap, draw with
// high-quality smoothing, encode with toBlob. Without createImageBitmap or a
// document there is no surface and the file goes as it is.
export const browserAvatarCanvas: AvatarCanvas<AvatarBitmap> = {
  async decode(file) {
    if (typeof createImageBitmap !== "function" || typeof document === "undefined") return null;
    const bitmap = await createImageBitmap(file);
    return { bitmap, width: bitmap.width, height: bitmap.height };
  },
  draw(image, width, height, type, quality) {
    return new Promise((resolve) => {
      const canvas = document.createElement("canvas");
      canvas.width = width;
      canvas.height = height;
      const context = canvas.getContext("2d");
      if (!context) {
        resolve(null);
        return;
      }
      context.imageSmoothingEnabled = true;
      context.imageSmoothingQuality = "high";
      context.drawImage(image.bitmap, 0, 0, width, height);
      canvas.toBlob((blob) => resolve(blob), type, quality);
    });
  },
  release(image) {
    image.bitmap.close();
  },
};
