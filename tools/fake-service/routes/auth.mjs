// The stand-in service's records and REST routes, in one place. It mirrors
// the page's service interface (frontend/src/service/serviceInterface.ts):
// REST under "/api" with JSON bodies and {"error": {...}} failures, bearer
// access tokens that expire, rotating refresh tokens, and the captcha and
// blocked-account answers the page reacts to.
import { createHash, randomBytes } from "node:crypto";

import { resetSocial, socialRoutes } from "./social.mjs";

export const API_PREFIX = "/api";
export const ACCOUNT_BLOCKED_TEXT = "account blocked by platform administration";
export const CAPTCHA_TOKEN_PREFIX = "fake-captcha-token-";

const b64url = (value) => Buffer.from(value).toString("base64url");

export function serviceError(status, code, message, extra = {}) {
  return { status, body: { error: { code, message, ...extra } } };
}

// In-memory state of one service run; the control routes reset and shape it.
export class ServiceState {
  constructor(clock = () => Date.now()) {
    this.clock = clock;
    this.reset();
  }

  reset() {
    this.users = new Map(); // id -> user
    this.accessTokens = new Map(); // token -> {userId, expiresAt}
    this.refreshTokens = new Map(); // token -> userId
    this.accessTokenTtlMs = 15 * 60 * 1000;
    this.rotateRefreshTokens = true;
    this.captchaDemands = []; // {method, path, remaining, mode}
    this.mail = []; // {to, kind, code, at}: codes the service "sent"
    this.verificationCodes = new Map(); // userId -> code
    this.resetCodes = new Map(); // userId -> code
    this.nextId = 1;
    resetSocial(this);
  }

  // Sends a realtime event to the sockets subscribed to a topic; the server
  // replaces this once it listens.
  publish(_topic, _type, _data) {}

  addUser(fields = {}) {
    const id = String(fields.id ?? `u${this.nextId++}`);
    const user = {
      id,
      login: fields.login ?? `user${id}`,
      email: fields.email ?? `${fields.login ?? `user${id}`}@example.test`,
      password: fields.password ?? "password123",
      nickname: fields.nickname ?? fields.login ?? `User ${id}`,
      first_name: fields.first_name ?? "",
      last_name: fields.last_name ?? "",
      avatar_url: fields.avatar_url ?? null,
      status: fields.status ?? "online",
      blocked: !!fields.blocked,
      // Users made by tests are verified unless they say otherwise; users
      // who register confirm their address first.
      emailVerified: fields.emailVerified ?? true,
      // A fixed code stands in for the authenticator app; backup codes work once.
      twoFactorCode: fields.twoFactorCode ?? "",
      backupCodes: [...(fields.backupCodes ?? [])],
    };
    this.users.set(id, user);
    return user;
  }

  findUser(loginOrEmail) {
    const key = String(loginOrEmail ?? "").toLowerCase();
    for (const user of this.users.values()) {
      if (user.login.toLowerCase() === key || user.email.toLowerCase() === key) return user;
    }
    return null;
  }

  // A new six-digit code, "mailed" to the user.
  sendCode(user, kind) {
    const code = String(Math.floor(100000 + Math.random() * 900000));
    (kind === "reset" ? this.resetCodes : this.verificationCodes).set(user.id, code);
    this.mail.push({ to: user.email, kind, code, at: this.clock() });
    return code;
  }

  // Access tokens look like the service's: three dot-separated parts whose
  // middle one carries "sub" and "exp".
  issueAccessToken(userId, ttlMs = this.accessTokenTtlMs) {
    const expiresAt = this.clock() + ttlMs;
    const header = b64url(JSON.stringify({ alg: "none", typ: "JWT" }));
    const payload = b64url(JSON.stringify({ sub: userId, exp: Math.floor(expiresAt / 1000), jti: randomBytes(6).toString("hex") }));
    const token = `${header}.${payload}.${createHash("sha256").update(header + payload).digest("base64url").slice(0, 16)}`;
    this.accessTokens.set(token, { userId, expiresAt });
    return token;
  }

  issueRefreshToken(userId) {
    const token = `rt-${randomBytes(12).toString("hex")}`;
    this.refreshTokens.set(token, userId);
    return token;
  }

  // Signs a user in without the login route (tests start from a session).
  session(userId, { accessTtlMs } = {}) {
    return { accessToken: this.issueAccessToken(userId, accessTtlMs), refreshToken: this.issueRefreshToken(userId) };
  }

  expireAccessTokens(userId) {
    for (const [token, entry] of this.accessTokens) if (!userId || entry.userId === userId) entry.expiresAt = 0;
  }

  userOfAccessToken(header) {
    const match = /^Bearer (.+)$/.exec(String(header ?? ""));
    if (!match) return { error: serviceError(401, "unauthorized", "missing authorization") };
    const entry = this.accessTokens.get(match[1]);
    if (!entry) return { error: serviceError(401, "unauthorized", "invalid token") };
    if (entry.expiresAt <= this.clock()) return { error: serviceError(401, "unauthorized", "invalid token") };
    const user = this.users.get(entry.userId);
    if (!user) return { error: serviceError(401, "unauthorized", "invalid token") };
    if (user.blocked) return { error: serviceError(403, "forbidden", ACCOUNT_BLOCKED_TEXT) };
    return { user };
  }

  // A captcha demand answers the next calls of a route with captcha_required
  // until a call carries a captcha token from the stand-in captcha script.
  captchaAnswer(method, path, headers) {
    const demand = this.captchaDemands.find((d) => d.method === method && d.path === path && d.remaining > 0);
    if (!demand) return null;
    const token = String(headers["x-captcha-token"] ?? "");
    if (token.startsWith(CAPTCHA_TOKEN_PREFIX)) {
      demand.remaining -= 1;
      return null;
    }
    return serviceError(403, "captcha_required", "captcha required", { action: "captcha", captcha_mode: demand.mode ?? "captcha" });
  }
}

export const publicUser = (u) => ({
  id: u.id,
  login: u.login,
  email: u.email,
  nickname: u.nickname,
  first_name: u.first_name,
  last_name: u.last_name,
  avatar_url: u.avatar_url,
  status: u.status,
});

const STATUSES = new Set(["online", "idle", "dnd", "offline"]);

// REST routes under API_PREFIX: "METHOD /path" -> handler(state, request).
// A handler answers {status, body}; request is {headers, body, query}.
export const routes = {
  "POST /auth/login"(state, req) {
    const { email_or_login: who, login, email, password } = req.body ?? {};
    const user = state.findUser(who ?? login ?? email);
    if (!user || user.password !== password) return serviceError(401, "invalid_credentials", "invalid credentials");
    if (user.blocked) return serviceError(403, "forbidden", ACCOUNT_BLOCKED_TEXT);
    if (!user.emailVerified) {
      return { status: 200, body: { requires_email_verification: true, verification_email: user.email } };
    }
    if (user.twoFactorCode) {
      const code = String(req.body?.two_factor_code ?? "").trim().toUpperCase();
      if (!code) return { status: 200, body: { requires_two_factor: true } };
      const backup = user.backupCodes.indexOf(code);
      if (backup >= 0) user.backupCodes.splice(backup, 1);
      else if (code !== user.twoFactorCode) return serviceError(401, "invalid_two_factor_code", "invalid two factor code");
    }
    return { status: 200, body: { access_token: state.issueAccessToken(user.id), refresh_token: state.issueRefreshToken(user.id) } };
  },

  "POST /auth/refresh"(state, req) {
    const token = req.body?.refresh_token;
    if (!token) return serviceError(400, "bad_request", "refresh_token is required");
    const userId = state.refreshTokens.get(token);
    if (!userId) return serviceError(401, "unauthorized", "invalid token");
    const user = state.users.get(userId);
    if (!user) return serviceError(401, "unauthorized", "invalid token");
    if (user.blocked) return serviceError(403, "forbidden", ACCOUNT_BLOCKED_TEXT);
    const body = { access_token: state.issueAccessToken(userId) };
    if (state.rotateRefreshTokens) {
      state.refreshTokens.delete(token);
      body.refresh_token = state.issueRefreshToken(userId);
    }
    return { status: 200, body };
  },

  "POST /auth/logout"(state, req) {
    state.refreshTokens.delete(req.body?.refresh_token);
    return { status: 204 };
  },

  "POST /users/register"(state, req) {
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

  "POST /auth/email-verification/request"(state, req) {
    const user = state.findUser(req.body?.email_or_login);
    if (!user) return serviceError(404, "not_found", "user not found");
    if (user.emailVerified) return serviceError(409, "conflict", "email already verified");
    return { status: 200, body: { email: user.email, dev_code: state.sendCode(user, "verification") } };
  },

  "POST /auth/email-verification/confirm"(state, req) {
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

  "POST /auth/password-reset/request"(state, req) {
    const user = state.findUser(req.body?.email);
    // Unknown addresses get the same answer: the page learns nothing about accounts.
    if (!user || !user.emailVerified) return { status: 200, body: { sent: true } };
    return { status: 200, body: { sent: true, dev_code: state.sendCode(user, "reset") } };
  },

  "POST /auth/password-reset/confirm"(state, req) {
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

  "GET /users/me"(state, req) {
    const { user, error } = state.userOfAccessToken(req.headers.authorization);
    return error ?? { status: 200, body: publicUser(user) };
  },

  "PATCH /users/me/status"(state, req) {
    const { user, error } = state.userOfAccessToken(req.headers.authorization);
    if (error) return error;
    const status = String(req.body?.status ?? "");
    if (!STATUSES.has(status)) return serviceError(400, "bad_request", "invalid action");
    user.status = status;
    return { status: 200, body: publicUser(user) };
  },
};

Object.assign(routes, socialRoutes);

// The handler of a request and its path parameters: an exact route first,
// else the one whose ":name" segments match.
export function findRoute(method, path) {
  const exact = routes[`${method} ${path}`];
  if (exact) return { handler: exact, params: {} };
  const parts = path.split("/");
  for (const [key, handler] of Object.entries(routes)) {
    const [verb, pattern] = key.split(" ");
    if (verb !== method || !pattern.includes(":")) continue;
    const want = pattern.split("/");
    if (want.length !== parts.length) continue;
    const params = {};
    let ok = true;
    for (let i = 0; i < want.length && ok; i++) {
      if (want[i].startsWith(":")) {
        try {
          params[want[i].slice(1)] = decodeURIComponent(parts[i]);
        } catch {
          ok = false;
        }
        ok = ok && parts[i] !== "";
      } else ok = want[i] === parts[i];
    }
    if (ok) return { handler, params };
  }
  return null;
}
