// The controls tests shape the stand-in with, under "/__control" (JSON
// bodies), and what they read back: the journal of requests and the faults
// waiting for their route.
import { serviceError } from "./records.mjs";
import { controlBilling } from "./routes/billing.mjs";
import { adminControls } from "./routes/admin.mjs";
import { controlDmFlood, controlFriendship, controlNotify } from "./routes/social.mjs";
import { voiceCoreControls } from "./routes/voice.mjs";
import { communityControls } from "./community/controls.mjs";
import { voiceControls } from "./routes/voiceRooms.mjs";

const JOURNAL_LIMIT = 2000;

export class Controls {
  constructor(state, realtime) {
    this.state = state;
    this.realtime = realtime;
    this.journal = [];
    this.seq = 0;
    this.faults = [];
  }

  record(entry) {
    this.journal.push({ seq: ++this.seq, at: Date.now(), ...entry });
    if (this.journal.length > JOURNAL_LIMIT) this.journal = this.journal.slice(-JOURNAL_LIMIT);
  }

  takeFault(method, path) {
    const fault = this.faults.find((f) => (!f.method || f.method === method) && f.path === path && f.remaining > 0);
    if (fault) fault.remaining -= 1;
    return fault ?? null;
  }

  // The answer of a control route ("METHOD /path" below "/__control"), or null.
  answer(method, path, body) {
    const handler = this.routes[`${method} ${path}`];
    return handler ? handler.call(this, body) : null;
  }

  routes = {
    ...adminControls,
    ...voiceCoreControls,
    ...communityControls,
    ...voiceControls,
    "POST /reset"() {
      this.state.reset();
      this.journal = [];
      this.faults = [];
      this.realtime.dropAll();
      return { status: 204 };
    },
    "GET /journal"() {
      return { status: 200, body: this.journal };
    },
    // The codes the service mailed (verification and reset), oldest first.
    "GET /mail"() {
      return { status: 200, body: this.state.mail };
    },
    "DELETE /journal"() {
      this.journal = [];
      return { status: 204 };
    },
    "POST /users"(body) {
      return { status: 201, body: this.state.addUser(body ?? {}) };
    },
    "PATCH /users"(body) {
      const user = body?.id !== undefined ? this.state.users.get(String(body.id)) : this.state.findUser(body?.login);
      if (!user) return serviceError(404, "not_found", "user not found");
      Object.assign(user, body, { id: user.id });
      return { status: 200, body: user };
    },
    "POST /sessions"(body) {
      return { status: 201, body: this.state.session(String(body?.userId), { accessTtlMs: body?.accessTtlMs }) };
    },
    "POST /expire-access-tokens"(body) {
      this.state.expireAccessTokens(body?.userId);
      return { status: 204 };
    },
    "POST /settings"(body) {
      if (body?.accessTokenTtlMs !== undefined) this.state.accessTokenTtlMs = Number(body.accessTokenTtlMs);
      if (body?.rotateRefreshTokens !== undefined) this.state.rotateRefreshTokens = !!body.rotateRefreshTokens;
      if (body?.liveKitUrl !== undefined) this.state.liveKitUrl = String(body.liveKitUrl);
      if (body?.failSessionCalls !== undefined) this.state.failSessionCalls = !!body.failSessionCalls;
      if (body?.requestDelayMs !== undefined) this.state.requestDelayMs = Math.max(0, Math.min(30000, Number(body.requestDelayMs) || 0));
      return { status: 204 };
    },
    // {method?, path, status?, body?, contentType?, delayMs?, drop?, count?}:
    // the next count requests of that route get this answer instead.
    "POST /billing"(body) {
      return controlBilling(this.state, body);
    },
    "POST /faults"(body) {
      this.faults.push({ ...body, remaining: Number(body?.count ?? 1) });
      return { status: 204 };
    },
    "POST /captcha"(body) {
      this.state.captchaDemands.push({ method: body?.method ?? "POST", path: body?.path, remaining: Number(body?.count ?? 1), mode: body?.mode });
      return { status: 204 };
    },
    "GET /realtime"() {
      return { status: 200, body: this.realtime.listing() };
    },
    // {channel_id, type, data, userId?}: sent to every socket subscribed to
    // the channel (of that user, when given).
    "POST /realtime/push"(body) {
      return { status: 200, body: { delivered: this.realtime.deliver(body?.channel_id, body?.type, body?.data, body?.userId) } };
    },
    // {userId, type, payload?}: a notification raised by the service.
    "POST /notifications"(body) {
      return controlNotify(this.state, body);
    },
    // {userId, friendId, since?, note?}: a friendship, with the user's note.
    "POST /friendships"(body) {
      return controlFriendship(this.state, body);
    },
    // {threadId, authorId, count, durationMs, text?}: a flood of direct messages.
    "POST /dm/flood"(body) {
      return controlDmFlood(this.state, body);
    },
    "POST /realtime/drop"(body) {
      return { status: 200, body: { dropped: this.realtime.drop(body?.userId) } };
    },
  };
}
