// The stand-in service's sign-in, registration and session routes: bearer
// access tokens that expire, rotating refresh tokens, e-mail codes, two-factor
// codes and the blocked-account answer the page reacts to.
import { blockedAnswer, publicUser, serviceError } from "../records.mjs";
import { totpMatches } from "../totp.mjs";

const STATUSES = new Set(["online", "idle", "dnd", "offline"]);

// Sign-in, registration and the user's own record, by the service table's route
// names: handler(state, request) answers {status, body}; request is
// {headers, body, query, params}.
export const authRoutes = {
  authLogin(state, req) {
    const { email_or_login: who, login, email, password } = req.body ?? {};
    const user = state.findUser(who ?? login ?? email);
    if (!user || user.password !== password) return serviceError(401, "invalid_credentials", "invalid credentials");
    if (user.blocked) return blockedAnswer(user);
    if (!user.emailVerified) {
      return { status: 200, body: { requires_email_verification: true, verification_email: user.email } };
    }
    if (user.twoFactorCode || user.twoFactorSecret) {
      const code = String(req.body?.two_factor_code ?? "").trim().toUpperCase();
      if (!code) return { status: 200, body: { requires_two_factor: true } };
      const backup = user.backupCodes.indexOf(code);
      if (backup >= 0) user.backupCodes.splice(backup, 1);
      else if (!(user.twoFactorCode ? code === user.twoFactorCode : totpMatches(user.twoFactorSecret, code, state.clock()))) return serviceError(401, "invalid_two_factor_code", "invalid two factor code");
    }
    const session = state.openSession(user.id, { userAgent: String(req.headers["user-agent"] ?? ""), ip: req.ip });
    const tokens = { access_token: state.issueAccessToken(user.id, undefined, session.id), refresh_token: state.issueRefreshToken(user.id, session.id) };
    return { status: 200, body: tokens };
  },

  authRefresh(state, req) {
    const token = req.body?.refresh_token;
    if (!token) return serviceError(400, "bad_request", "refresh_token is required");
    const userId = state.refreshTokens.get(token);
    if (!userId) return serviceError(401, "unauthorized", "invalid token");
    const user = state.users.get(userId);
    if (!user) return serviceError(401, "unauthorized", "invalid token");
    if (user.blocked) return blockedAnswer(user);
    const sessionId = state.refreshSessions.get(token) ?? null;
    const body = { access_token: state.issueAccessToken(userId, undefined, sessionId) };
    if (state.rotateRefreshTokens) {
      state.refreshTokens.delete(token);
      state.refreshSessions.delete(token);
      body.refresh_token = state.issueRefreshToken(userId, sessionId);
    }
    return { status: 200, body };
  },

  authLogout(state, req) {
    state.refreshTokens.delete(req.body?.refresh_token);
    return { status: 204 };
  },

  usersRegister(state, req) {
    const { login, nickname, email, password } = req.body ?? {};
    if (!login || !nickname || !email || !password) {
      return serviceError(400, "bad_request", "login, nickname, email, password are required");
    }
    if (state.findUser(login) || state.findUser(email)) {
      return serviceError(409, "conflict", "user with such login or email already exists");
    }
    const user = state.addUser({
      login,
      nickname,
      email,
      password,
      first_name: req.body.first_name,
      last_name: req.body.last_name,
      emailVerified: false,
    });
    user.registration = req.body;
    const code = state.sendCode(user, "verification");
    return { status: 201, body: { ...publicUser(user), email_verification: { email: user.email, dev_code: code } } };
  },

  emailVerificationRequest(state, req) {
    const user = state.findUser(req.body?.email_or_login);
    if (!user) return serviceError(404, "not_found", "user not found");
    if (user.emailVerified) return serviceError(409, "conflict", "email already verified");
    return { status: 200, body: { email: user.email, dev_code: state.sendCode(user, "verification") } };
  },

  emailVerificationConfirm(state, req) {
    const user = state.findUser(req.body?.email_or_login);
    if (!user) return serviceError(404, "not_found", "user not found");
    const code = String(req.body?.code ?? "");
    if (!code) return serviceError(400, "bad_request", "code is required");
    if (state.verificationCodes.get(user.id) !== code) {
      return serviceError(400, "invalid_code", "invalid email verification code");
    }
    state.verificationCodes.delete(user.id);
    user.emailVerified = true;
    return { status: 200, body: { verified: true } };
  },

  passwordResetRequest(state, req) {
    const user = state.findUser(req.body?.email);
    // Unknown addresses get the same answer: the page learns nothing about accounts.
    if (!user || !user.emailVerified) return { status: 200, body: { sent: true } };
    return { status: 200, body: { sent: true, dev_code: state.sendCode(user, "reset") } };
  },

  passwordResetConfirm(state, req) {
    const { email, code, new_password: next, new_password_repeat: repeat } = req.body ?? {};
    const user = state.findUser(email);
    if (!user || state.resetCodes.get(user.id) !== String(code ?? "")) {
      return serviceError(400, "invalid_code", "invalid password reset code");
    }
    if (String(next ?? "").length < 8) return serviceError(400, "bad_request", "new password must be at least 8 characters");
    if (next !== repeat) return serviceError(400, "bad_request", "passwords do not match");
    state.resetCodes.delete(user.id);
    user.password = next;
    return { status: 200, body: { reset: true } };
  },

  usersMe(state, req) {
    const { user, error } = state.userOfAccessToken(req.headers.authorization);
    return error ?? { status: 200, body: publicUser(user) };
  },

  usersMeStatus(state, req) {
    const { user, error } = state.userOfAccessToken(req.headers.authorization);
    if (error) return error;
    const status = String(req.body?.status ?? "");
    if (!STATUSES.has(status)) return serviceError(400, "bad_request", "invalid action");
    user.status = status;
    return { status: 200, body: publicUser(user) };
  },
};
