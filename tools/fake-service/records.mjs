// The stand-in service's records: users, access tokens that expire, rotating
// refresh tokens, captcha demands, mailed codes, and the direct messages,
// friendships and notifications of the social routes. Every route module
// works on one ServiceState; events go out through its publish, which the
// realtime socket module sets and which sends only what the service's table
// (table.mjs) lets travel on a topic.
import { createHash, randomBytes } from "node:crypto";

import { EVENTS, serviceSends, topicName } from "./table.mjs";

export const API_PREFIX = "/api";
export const ACCOUNT_BLOCKED_TEXT = "account blocked by platform administration";
export const CAPTCHA_TOKEN_PREFIX = "fake-captcha-token-";
const CAPTCHA_MODES = new Set(["forced", "invisible"]);

const b64url = (value) => Buffer.from(value).toString("base64url");

export function serviceError(status, code, message, extra = {}) {
  return { status, body: { error: { code, message, ...extra } } };
}

// The answer for a blocked account; a user made with blockReason also gets
// the service's block_reason.
export function blockedAnswer(user) {
  return serviceError(403, "forbidden", ACCOUNT_BLOCKED_TEXT, user.blockReason ? { block_reason: user.blockReason } : {});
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
    this.spentCaptchaTokens = new Set(); // a token passes one check only
    this.avatarFiles = new Map(); // file name -> {contentType, data}: uploaded avatars, served back
    this.mail = []; // {to, kind, code, at}: codes the service "sent"
    this.verificationCodes = new Map(); // userId -> code
    this.resetCodes = new Map(); // userId -> code
    this.nextId = 1;
    this.liveKitUrl = process.env.VL_FAKE_LIVEKIT_URL || "ws://127.0.0.1:7880";
    this.threads = new Map(); // id -> {id, userIds, created_at, last_message, last_message_at, lastRead: {userId: iso}}
    this.messages = new Map(); // threadId -> [message]
    this.friendships = new Map(); // pairKey -> created_at
    this.friendRequests = []; // {from, to, created_at}
    this.friendNotes = new Map(); // `${ownerId}|${friendId}` -> the owner's note on that friend
    this.notifications = []; // {id, userId, type, payload, created_at, read_at}
    this.nextSocialId = 1;
    this.sessions = new Map(); // id -> {id, userId, user_agent, ip, created_at, last_seen_at}
    this.refreshSessions = new Map(); // refresh token -> session id
    this.nextSessionId = 1;
    this.failSessionCalls = false;
    this.billing = null; // payment records, made by the billing routes
    this.feedback = []; // received feedback, newest first
    this.requestDelayMs = 0;
    this.admin = null; // server administration records, made on first use
    this.community = null; // servers and channels, made on first use (community/state.mjs)
  }

  // A signed-in device of a user; its tokens carry its id so that ending it
  // ends them too.
  openSession(userId, { userAgent = "", ip = "127.0.0.1" } = {}) {
    const at = new Date(this.clock()).toISOString();
    const record = { id: `s${this.nextSessionId++}`, userId, user_agent: userAgent, ip, created_at: at, last_seen_at: at };
    this.sessions.set(record.id, record);
    return record;
  }

  endSession(sessionId) {
    this.sessions.delete(sessionId);
    for (const [token, id] of this.refreshSessions) {
      if (id !== sessionId) continue;
      this.refreshSessions.delete(token);
      this.refreshTokens.delete(token);
    }
    for (const [token, entry] of this.accessTokens) if (entry.sessionId === sessionId) this.accessTokens.delete(token);
  }

  // Sends one of the service's own realtime events to the sockets subscribed
  // to its topic. An event the service does not send on that topic is a
  // fault of the stand-in, not something to send.
  publish(topic, type, data) {
    if (!serviceSends(topic, type)) throw new Error(`event ${type} on ${topic} is not one the service sends`);
    return this.deliver(topic, type, data);
  }

  // The sockets' delivery; the realtime module replaces it once it listens.
  deliver(_topic, _type, _data) {
    return 0;
  }

  // A notification for a user, as the service raises one, pushed to its topic.
  notify(userId, type, payload = {}) {
    const record = { id: `n${this.nextSocialId++}`, userId, type, payload, created_at: new Date(this.clock()).toISOString(), read_at: null };
    this.notifications.push(record);
    const { userId: _owner, ...visible } = record;
    this.publish(topicName("notifications", { userId }), EVENTS.notificationCreated, visible);
    return record;
  }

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
      staff: !!fields.staff,
      // Users made by tests are verified unless they say otherwise; users
      // who register confirm their address first.
      emailVerified: fields.emailVerified ?? true,
      // A fixed code stands in for the authenticator app; backup codes work once.
      twoFactorCode: fields.twoFactorCode ?? "",
      backupCodes: [...(fields.backupCodes ?? [])],
      // Set by the two-factor set-up: the base-32 secret an authenticator app
      // computes its codes from, in use once enabled.
      twoFactorSecret: fields.twoFactorSecret ?? "",
      twoFactorPending: "",
      birth_date: fields.birth_date ?? "",
      pending_email: null,
      profile_banner_theme: fields.profile_banner_theme ?? "aurora",
      custom_status_emoji: fields.custom_status_emoji ?? null,
      custom_status_text: fields.custom_status_text ?? null,
      privacy_message_scope: fields.privacy_message_scope ?? "all",
      privacy_call_scope: fields.privacy_call_scope ?? "all",
      project_support_badge: fields.project_support_badge ?? null,
      // Only users made with a creation time carry one (new-account limits).
      created_at: fields.created_at ?? null,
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
  issueAccessToken(userId, ttlMs = this.accessTokenTtlMs, sessionId = null) {
    const expiresAt = this.clock() + ttlMs;
    const header = b64url(JSON.stringify({ alg: "none", typ: "JWT" }));
    const payload = b64url(JSON.stringify({ sub: userId, exp: Math.floor(expiresAt / 1000), jti: randomBytes(6).toString("hex") }));
    const token = `${header}.${payload}.${createHash("sha256").update(header + payload).digest("base64url").slice(0, 16)}`;
    this.accessTokens.set(token, { userId, expiresAt, sessionId });
    return token;
  }

  issueRefreshToken(userId, sessionId = null) {
    const token = `rt-${randomBytes(12).toString("hex")}`;
    this.refreshTokens.set(token, userId);
    if (sessionId) this.refreshSessions.set(token, sessionId);
    return token;
  }

  // Signs a user in without the login route (tests start from a session).
  session(userId, { accessTtlMs, userAgent } = {}) {
    const { id } = this.openSession(userId, { userAgent });
    return { accessToken: this.issueAccessToken(userId, accessTtlMs, id), refreshToken: this.issueRefreshToken(userId, id), sessionId: id };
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
    if (user.blocked) return { error: blockedAnswer(user) };
    const session = entry.sessionId ? this.sessions.get(entry.sessionId) : null;
    if (session) session.last_seen_at = new Date(this.clock()).toISOString();
    return { user, sessionId: entry.sessionId };
  }

  // A captcha demand answers the next calls of a route with captcha_required
  // until a call carries a captcha token from the stand-in captcha script
  // with its mode: "forced" for the visible widget's token, "invisible" for
  // an invisible run. A "forced_captcha" demand takes only the widget's
  // token; a token without a known mode, one not from the script, or one
  // that already passed a check, fails.
  captchaAnswer(method, path, headers) {
    const demand = this.captchaDemands.find((d) => d.method === method && d.path === path && d.remaining > 0);
    if (!demand) return null;
    const mode = demand.mode ?? "captcha";
    const required = () => serviceError(403, "captcha_required", "captcha required", { action: "captcha", captcha_mode: mode });
    const token = String(headers["x-captcha-token"] ?? "");
    if (!token) return required();
    const sentMode = String(headers["x-captcha-mode"] ?? "").trim();
    if (!token.startsWith(CAPTCHA_TOKEN_PREFIX) || !CAPTCHA_MODES.has(sentMode) || this.spentCaptchaTokens.has(token)) {
      return serviceError(403, "captcha_failed", "captcha verification failed", { action: "captcha", captcha_mode: mode });
    }
    if (mode === "forced_captcha" && sentMode !== "forced") return required();
    this.spentCaptchaTokens.add(token);
    demand.remaining -= 1;
    return null;
  }
}

// The project-support mark a user shows on cards: set by a test with the
// user's `project_support_badge` ({active, label}), off otherwise.
export function supportBadge(u) {
  const badge = u?.project_support_badge;
  return { active: badge?.active === true, label: typeof badge?.label === "string" ? badge.label : "" };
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
  email_verified: !!u.emailVerified,
  birth_date: u.birth_date,
  pending_email: u.pending_email,
  profile_banner_theme: u.profile_banner_theme,
  custom_status_emoji: u.custom_status_emoji,
  custom_status_text: u.custom_status_text,
  project_support_badge: supportBadge(u),
  privacy_message_scope: u.privacy_message_scope,
  privacy_call_scope: u.privacy_call_scope,
  two_factor_enabled: !!(u.twoFactorCode || u.twoFactorSecret),
  backup_codes_remaining: u.backupCodes.length,
  ...(u.created_at ? { created_at: u.created_at } : {}),
});

// Calls send(i) for i = 0 … count-1 spread evenly over durationMs (all at
// once for 0), by the clock rather than by the ticks: a late tick catches up.
export function sendOverTime(count, durationMs, send) {
  const TICK_MS = 10;
  const started = Date.now();
  let sent = 0;
  const sendSome = () => {
    const share = durationMs > 0 ? Math.min(1, (Date.now() - started + TICK_MS) / durationMs) : 1;
    const due = Math.min(count, Math.ceil(count * share));
    for (; sent < due; sent++) send(sent);
    if (sent < count) setTimeout(sendSome, TICK_MS);
  };
  setTimeout(sendSome, 0);
}
