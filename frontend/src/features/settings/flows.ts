import { antiAbuseMessage, parseAntiAbuseError } from "../../service/api/antiAbuse";
import { captchaErrorText } from "../../service/api/captcha";
import type { RouteCaller } from "../../service/api/client";
import {
  AVATAR_UPDATED_TEXT,
  AVATAR_UPDATE_FAILED_TEXT,
  PRIVACY_SAVED_TEXT,
  PRIVACY_SAVE_FAILED_TEXT,
  PROFILE_SAVE_FAILED_TEXT,
  parseEmailConfirmation,
  prepareAvatar,
  privacyPatch,
  profilePatch,
  profileSavedText,
  savePrivacyExtras,
  type AvatarCanvas,
  type CallScope,
  type EmailConfirmation,
  type KeyValueStore,
  type MessageScope,
  type PrivacyExtras,
  type ProfileForm,
  type ProfileUser,
} from "./profile";
import { FEEDBACK_FAILED_TEXT, feedbackBody, feedbackCaptchaMode, type FeedbackContext, type FeedbackForm } from "./settingsWindow";

// What the profile, privacy and feedback forms do with the service. Every
// result is a value: a message line or an error line.

// Loads the signed-in user again after a change the service has made.
export type ReloadUser = () => Promise<unknown>;

function failureText(error: unknown, fallback: string): string {
  return error instanceof Error && error.message.trim() ? error.message.trim() : fallback;
}

export type Line = { ok: true; message: string } | { ok: false; error: string };

export async function saveProfile(
  caller: RouteCaller,
  refreshMe: ReloadUser,
  form: ProfileForm,
  user: ProfileUser,
): Promise<(Line & { ok: false }) | { ok: true; message: string; preview: EmailConfirmation | null }> {
  const checked = profilePatch(form, user);
  if (!checked.ok) return checked;
  let answer: Record<string, unknown> | null;
  try {
    answer = (await caller("usersMeUpdate", { body: checked.body })) as Record<string, unknown> | null;
  } catch (error) {
    return { ok: false, error: failureText(error, PROFILE_SAVE_FAILED_TEXT) };
  }
  const preview = parseEmailConfirmation(answer?.email_confirmation);
  const refreshed = (await reloadUser(refreshMe)) as ProfileUser | null;
  // The reload answers nothing readable in every caller: the saved record's
  // own pending address counts as well.
  const pending = preview !== null || !!answer?.pending_email || !!refreshed?.pending_email;
  return { ok: true, message: profileSavedText(pending), preview };
}

// The user reloaded after a change the service has already made: a failed
// reload is not a failure of that change, and the record catches up on the
// next one.
async function reloadUser(refreshMe: ReloadUser): Promise<unknown> {
  try {
    return await refreshMe();
  } catch {
    return null;
  }
}

// The extras are written only after the service took the scopes.
export async function savePrivacy(
  caller: RouteCaller,
  refreshMe: ReloadUser,
  storage: KeyValueStore,
  user: ProfileUser,
  scopes: { message: MessageScope; call: CallScope },
  extras: PrivacyExtras,
): Promise<Line | null> {
  const body = privacyPatch(user, scopes.message, scopes.call);
  if (!body) return null;
  try {
    await caller("usersMeUpdate", { body });
  } catch (error) {
    return { ok: false, error: failureText(error, PRIVACY_SAVE_FAILED_TEXT) };
  }
  try {
    savePrivacyExtras(storage, extras);
  } catch {
    // the flags stay as they were on this device
  }
  await reloadUser(refreshMe);
  return { ok: true, message: PRIVACY_SAVED_TEXT };
}

// The avatar goes as the form's one file part.
function avatarForm(file: File): FormData {
  const form = new FormData();
  form.append("file", file, file.name);
  return form;
}

// A failed preparation sends nothing.
export async function changeAvatar<I extends { width: number; height: number }>(
  caller: RouteCaller,
  refreshMe: ReloadUser,
  file: File,
  canvas: AvatarCanvas<I>,
): Promise<Line> {
  const prepared = await prepareAvatar(file, canvas);
  if (!prepared.ok) return prepared;
  try {
    await caller("usersMeAvatar", { body: avatarForm(prepared.body) });
  } catch (error) {
    return { ok: false, error: failureText(error, AVATAR_UPDATE_FAILED_TEXT) };
  }
  await reloadUser(refreshMe);
  return { ok: true, message: AVATAR_UPDATED_TEXT };
}

export interface CaptchaState {
  token: string | null;
  forcedShown: boolean;
}

export type FeedbackResult =
  | { ok: true }
  | { ok: false; error: string; captcha: CaptchaState };

export async function sendFeedback(
  caller: RouteCaller,
  form: FeedbackForm,
  context: FeedbackContext,
  captcha: CaptchaState,
  runInvisibleCaptcha: (mode: string) => Promise<string>,
): Promise<FeedbackResult> {
  const checked = feedbackBody(form, context);
  if (!checked.ok) return { ok: false, error: checked.error, captcha };
  try {
    const token = captcha.token ?? (await runInvisibleCaptcha("invisible"));
    await caller("feedbackSend", { body: checked.body, antiAbuse: { captchaToken: token, captchaMode: feedbackCaptchaMode(captcha.forcedShown) } });
    return { ok: true };
  } catch (error) {
    const record = parseAntiAbuseError(error);
    if (record?.code === "captcha_required") return { ok: false, error: antiAbuseMessage(error), captcha: { ...captcha, forcedShown: true } };
    if (record) {
      const token = record.code === "captcha_failed" ? null : captcha.token;
      return { ok: false, error: antiAbuseMessage(error), captcha: { ...captcha, token } };
    }
    return { ok: false, error: captchaErrorText(error) ?? failureText(error, FEEDBACK_FAILED_TEXT), captcha };
  }
}

export const EMAIL_CODE_REQUIRED_TEXT = "Введите код подтверждения";
export const EMAIL_CONFIRMED_TEXT = "Почта подтверждена.";

export async function confirmEmail(caller: RouteCaller, refreshMe: ReloadUser, code: string): Promise<Line> {
  if (!code.trim()) return { ok: false, error: EMAIL_CODE_REQUIRED_TEXT };
  try {
    await caller("usersMeEmailConfirm", { body: { code: code.trim() } });
  } catch (error) {
    return { ok: false, error: failureText(error, "Не удалось подтвердить код") };
  }
  await reloadUser(refreshMe);
  return { ok: true, message: EMAIL_CONFIRMED_TEXT };
}

export async function resendEmailCode(caller: RouteCaller): Promise<(Line & { ok: false }) | { ok: true; message: string; preview: EmailConfirmation | null }> {
  try {
    const preview = parseEmailConfirmation(await caller("usersMeEmailResend"));
    return { ok: true, message: "Новый код для почты подготовлен.", preview };
  } catch (error) {
    return { ok: false, error: failureText(error, "Не удалось отправить код повторно") };
  }
}
