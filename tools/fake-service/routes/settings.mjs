// The stand-in service's routes of the user settings: profile and privacy
// changes, the new e-mail's code, the avatar, the password, two-factor set-up
// with real TOTP codes, backup codes, signed-in sessions, feedback and the
// health answer.
import { randomBytes } from "node:crypto";

import { publicUser, serviceError } from "../records.mjs";
import { newTotpSecret, totpMatches } from "../totp.mjs";
import { feedbackInbox } from "./admin.mjs";

const MESSAGE_SCOPES = new Set(["all", "friends"]);
const CALL_SCOPES = new Set(["all", "friends", "none"]);
const AVATAR_LIMIT = 5 * 1024 * 1024;

function signedIn(state, req) {
  return state.userOfAccessToken(req.headers.authorization);
}

const newBackupCodes = () => Array.from({ length: 8 }, () => randomBytes(4).toString("hex").toUpperCase());

// A TOTP code of the enabled secret, or a backup code (used up).
function secondFactorPasses(state, user, typed) {
  const code = String(typed ?? "").trim().toUpperCase();
  if (user.twoFactorCode ? code === user.twoFactorCode : totpMatches(user.twoFactorSecret, code, state.clock())) return true;
  const backup = user.backupCodes.indexOf(code);
  if (backup < 0) return false;
  user.backupCodes.splice(backup, 1);
  return true;
}

function emailConfirmation(state, user) {
  return { target: user.pending_email, dev_code: state.sendCode({ ...user, email: user.pending_email }, "verification") };
}

const sessionsUnavailable = () => serviceError(503, "unavailable", "sessions are unavailable");

export const settingsRoutes = {
  usersMeUpdate(state, req) {
    const { user, error } = signedIn(state, req);
    if (error) return error;
    const body = req.body && typeof req.body === "object" ? req.body : {};
    const text = (key) => (typeof body[key] === "string" ? body[key].trim() : undefined);
    const nickname = text("nickname");
    if (nickname !== undefined) {
      if ([...nickname].length < 2 || [...nickname].length > 20) return serviceError(400, "bad_request", "nickname must be 2 to 20 characters");
      user.nickname = nickname;
    }
    for (const key of ["first_name", "last_name", "birth_date"]) if (text(key) !== undefined) user[key] = text(key);
    if (body.privacy_message_scope !== undefined) {
      if (!MESSAGE_SCOPES.has(body.privacy_message_scope)) return serviceError(400, "bad_request", "invalid privacy_message_scope");
      user.privacy_message_scope = body.privacy_message_scope;
    }
    if (body.privacy_call_scope !== undefined) {
      if (!CALL_SCOPES.has(body.privacy_call_scope)) return serviceError(400, "bad_request", "invalid privacy_call_scope");
      user.privacy_call_scope = body.privacy_call_scope;
    }
    if ("profile_banner_theme" in body) user.profile_banner_theme = body.profile_banner_theme ?? "aurora";
    if ("custom_status_emoji" in body) user.custom_status_emoji = body.custom_status_emoji || null;
    if ("custom_status_text" in body) user.custom_status_text = body.custom_status_text || null;
    const answer = publicUser(user);
    // A new address waits for its code; the current one stays in use.
    const email = text("email");
    if (email && email.toLowerCase() !== user.email.toLowerCase()) {
      user.pending_email = email;
      answer.pending_email = email;
      answer.email_confirmation = emailConfirmation(state, user);
    }
    return { status: 200, body: answer };
  },

  usersMeEmailConfirm(state, req) {
    const { user, error } = signedIn(state, req);
    if (error) return error;
    if (!user.pending_email) return serviceError(409, "conflict", "no pending email");
    if (state.verificationCodes.get(user.id) !== String(req.body?.code ?? "")) {
      return serviceError(400, "invalid_code", "invalid email confirmation code");
    }
    state.verificationCodes.delete(user.id);
    user.email = user.pending_email;
    user.pending_email = null;
    user.emailVerified = true;
    return { status: 200, body: publicUser(user) };
  },

  usersMeEmailResend(state, req) {
    const { user, error } = signedIn(state, req);
    if (error) return error;
    if (!user.pending_email) return serviceError(409, "conflict", "no pending email");
    return { status: 200, body: emailConfirmation(state, user) };
  },

  usersMeAvatar(state, req) {
    const { user, error } = signedIn(state, req);
    if (error) return error;
    const file = req.form?.files.find((f) => f.name === "file");
    if (!file) return serviceError(400, "bad_request", "file is required");
    if (!/^image\//.test(file.contentType)) return serviceError(400, "bad_request", "avatar must be an image");
    if (file.data.length > AVATAR_LIMIT) return serviceError(413, "too_large", "avatar is too large");
    const name = `${user.id}-${randomBytes(4).toString("hex")}`;
    state.avatarFiles.set(name, { contentType: file.contentType, data: Buffer.from(file.data) });
    user.avatar_url = `/media/avatars/${name}`;
    return { status: 200, body: publicUser(user) };
  },

  // The uploaded picture behind an avatar address, for anyone (an image
  // element sends no bearer token).
  avatarFile(state, req) {
    const file = state.avatarFiles.get(req.params.fileName);
    if (!file) return serviceError(404, "not_found", "file not found");
    return { status: 200, body: file.data, headers: { "Content-Type": file.contentType } };
  },

  usersMePassword(state, req) {
    const { user, error } = signedIn(state, req);
    if (error) return error;
    const { current_password: current, new_password: next, new_password_repeat: repeat } = req.body ?? {};
    if (current !== user.password) return serviceError(400, "invalid_password", "current password is incorrect");
    if (String(next ?? "").length < 8) return serviceError(400, "bad_request", "new password must be at least 8 characters");
    if (next !== repeat) return serviceError(400, "bad_request", "passwords do not match");
    user.password = next;
    return { status: 200, body: { updated: true } };
  },

  twoFactorSetup(state, req) {
    const { user, error } = signedIn(state, req);
    if (error) return error;
    if (user.twoFactorSecret || user.twoFactorCode) return serviceError(409, "conflict", "two factor is already enabled");
    user.twoFactorPending = newTotpSecret();
    const label = encodeURIComponent(`Velmora:${user.login}`);
    return {
      status: 200,
      body: { secret: user.twoFactorPending, provisioning_url: `otpauth://totp/${label}?secret=${user.twoFactorPending}&issuer=Velmora` },
    };
  },

  twoFactorEnable(state, req) {
    const { user, error } = signedIn(state, req);
    if (error) return error;
    if (!user.twoFactorPending) return serviceError(409, "conflict", "two factor setup was not started");
    if (!totpMatches(user.twoFactorPending, String(req.body?.code ?? ""), state.clock())) {
      return serviceError(400, "invalid_two_factor_code", "invalid two factor code");
    }
    user.twoFactorSecret = user.twoFactorPending;
    user.twoFactorPending = "";
    user.backupCodes = newBackupCodes();
    return { status: 200, body: { backup_codes: [...user.backupCodes] } };
  },

  twoFactorBackupCodesRegenerate(state, req) {
    const { user, error } = signedIn(state, req);
    if (error) return error;
    if (!user.twoFactorSecret && !user.twoFactorCode) return serviceError(409, "conflict", "two factor is not enabled");
    if (req.body?.password !== user.password) return serviceError(400, "invalid_password", "current password is incorrect");
    if (!secondFactorPasses(state, user, req.body?.code)) return serviceError(400, "invalid_two_factor_code", "invalid two factor code");
    user.backupCodes = newBackupCodes();
    return { status: 200, body: { backup_codes: [...user.backupCodes] } };
  },

  twoFactorDisable(state, req) {
    const { user, error } = signedIn(state, req);
    if (error) return error;
    if (!user.twoFactorSecret && !user.twoFactorCode) return serviceError(409, "conflict", "two factor is not enabled");
    if (req.body?.password !== user.password) return serviceError(400, "invalid_password", "current password is incorrect");
    if (!secondFactorPasses(state, user, req.body?.code)) return serviceError(400, "invalid_two_factor_code", "invalid two factor code");
    user.twoFactorSecret = "";
    user.twoFactorCode = "";
    user.backupCodes = [];
    return { status: 200, body: { disabled: true } };
  },

  authSessions(state, req) {
    const { user, sessionId, error } = signedIn(state, req);
    if (error) return error;
    if (state.failSessionCalls) return sessionsUnavailable();
    const own = [...state.sessions.values()].filter((s) => s.userId === user.id);
    return { status: 200, body: own.map(({ userId: _owner, ...s }) => ({ ...s, is_current: s.id === sessionId })) };
  },

  authSessionsEndOthers(state, req) {
    const { user, sessionId, error } = signedIn(state, req);
    if (error) return error;
    if (state.failSessionCalls) return sessionsUnavailable();
    for (const s of [...state.sessions.values()]) if (s.userId === user.id && s.id !== sessionId) state.endSession(s.id);
    return { status: 204 };
  },

  authSessionEnd(state, req) {
    const { user, error } = signedIn(state, req);
    if (error) return error;
    if (state.failSessionCalls) return sessionsUnavailable();
    const target = state.sessions.get(req.params.id);
    if (!target || target.userId !== user.id) return serviceError(404, "not_found", "session not found");
    state.endSession(target.id);
    return { status: 204 };
  },

  // Users made with staff: true read the feedback inbox.
  feedbackAdminAccess(state, req) {
    const { user, error } = signedIn(state, req);
    return error ?? { status: 200, body: { allowed: user.staff === true } };
  },

  feedbackSend(state, req) {
    const { user, error } = signedIn(state, req);
    if (error) return error;
    const body = req.body && typeof req.body === "object" ? req.body : {};
    if (!String(body.message ?? "").trim()) return serviceError(400, "bad_request", "message is required");
    const entry = {
      id: `f${state.nextSocialId++}`,
      topic: String(body.topic ?? ""),
      message: String(body.message).trim(),
      user_id: user.id,
      user_login: user.login,
      user_nickname: user.nickname,
      created_at: new Date(state.clock()).toISOString(),
      page: String(body.page ?? ""),
      server_id: body.server_id ?? null,
      server_name: null,
      client_version: body.client_version ?? null,
      device_kind: body.device_kind ?? null,
      ip_address: req.ip ?? null,
      allow_contact: body.allow_contact === true,
      contact_email: body.contact_email || null,
    };
    state.feedback.unshift(entry);
    return { status: 201, body: { id: entry.id } };
  },

  // Staff read the inbox; everybody else is refused.
  feedbackAdminInbox(state, req) {
    // Sent feedback first, then what a test seeded for the panel.
    return feedbackInbox(state, req, state.feedback);
  },

  health() {
    return { status: 200, body: { status: "ok", build: { version: "stand-in" } } };
  },
};
