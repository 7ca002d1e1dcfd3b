// The stand-in service's direct messages, friends and notifications: REST
// routes with path parameters (":name") and the realtime events the real
// service sends for them ("dm-user:{id}", "dm-user:{id}:calls",
// "notifications:{id}").
import { publicUser, serviceError } from "./auth.mjs";

const now = (state) => new Date(state.clock()).toISOString();
const pairKey = (a, b) => [String(a), String(b)].sort().join("|");

// Records of one service run, kept on the state object.
export function resetSocial(state) {
  state.threads = new Map(); // id -> {id, userIds, created_at, last_message, last_message_at, lastRead: {userId: iso}}
  state.messages = new Map(); // threadId -> [message]
  state.friendships = new Map(); // pairKey -> created_at
  state.friendRequests = []; // {from, to, created_at}
  state.notifications = []; // {id, userId, type, payload, created_at, read_at}
  state.nextSocialId = 1;
}

const nextId = (state, prefix) => `${prefix}${state.nextSocialId++}`;

function signedIn(state, req) {
  return state.userOfAccessToken(req.headers.authorization);
}

function threadView(state, thread, viewerId) {
  const peerId = thread.userIds.find((id) => id !== viewerId) ?? viewerId;
  const peer = state.users.get(peerId);
  const lastRead = thread.lastRead[viewerId] ?? "";
  const unread = (state.messages.get(thread.id) ?? []).filter((m) => m.author_id !== viewerId && m.created_at > lastRead).length;
  return {
    id: thread.id,
    peer: peer ? publicUser(peer) : { id: peerId },
    last_message: thread.last_message,
    last_message_at: thread.last_message_at,
    created_at: thread.created_at,
    last_read_at: thread.lastRead[viewerId] ?? null,
    unread_count: unread,
  };
}

function threadOf(state, req, user) {
  const thread = state.threads.get(req.params.threadId);
  if (!thread || !thread.userIds.includes(user.id)) return { error: serviceError(404, "not_found", "thread not found") };
  return { thread };
}

function openThread(state, a, b) {
  for (const t of state.threads.values()) if (pairKey(...t.userIds) === pairKey(a, b)) return { thread: t, created: false };
  const thread = { id: nextId(state, "t"), userIds: [a, b], created_at: now(state), last_message: null, last_message_at: null, lastRead: {} };
  state.threads.set(thread.id, thread);
  state.messages.set(thread.id, []);
  return { thread, created: true };
}

function toEveryone(state, thread, topic, type, data) {
  for (const id of thread.userIds) state.publish(topic(id), type, typeof data === "function" ? data(id) : data);
}

function notify(state, userId, type, payload = {}) {
  const record = { id: nextId(state, "n"), userId, type, payload, created_at: now(state), read_at: null };
  state.notifications.push(record);
  const { userId: _owner, ...visible } = record;
  state.publish(`notifications:${userId}`, "notification.created", visible);
  return record;
}

const withUser = (handler) => (state, req) => {
  const { user, error } = signedIn(state, req);
  return error ?? handler(state, req, user);
};

const withThread = (handler) =>
  withUser((state, req, user) => {
    const { thread, error } = threadOf(state, req, user);
    return error ?? handler(state, req, user, thread);
  });

const friendsOf = (state, userId) =>
  [...state.friendships.keys()]
    .map((k) => k.split("|"))
    .filter((pair) => pair.includes(userId))
    .map((pair) => pair.find((id) => id !== userId) ?? userId);

export const socialRoutes = {
  "GET /dm": withUser((state, req, user) => {
    const items = [...state.threads.values()].filter((t) => t.userIds.includes(user.id)).map((t) => threadView(state, t, user.id));
    return { status: 200, body: { items } };
  }),

  "GET /dm/direct/:userId": withUser((state, req, user) => {
    const peer = state.users.get(req.params.userId);
    if (!peer) return serviceError(404, "not_found", "user not found");
    const { thread, created } = openThread(state, user.id, peer.id);
    if (created) toEveryone(state, thread, (id) => `dm-user:${id}`, "dm.thread.created", (id) => threadView(state, thread, id));
    return { status: 200, body: threadView(state, thread, user.id) };
  }),

  "GET /dm/:threadId/messages": withThread((state, req, user, thread) => {
    let items = [...(state.messages.get(thread.id) ?? [])];
    const before = req.query.get("before");
    if (before) {
      const at = items.findIndex((m) => m.id === before);
      if (at >= 0) items = items.slice(0, at);
    }
    const limit = Math.max(1, Math.min(Number(req.query.get("limit") ?? 50) || 50, 100));
    return { status: 200, body: { items: items.slice(-limit) } };
  }),

  "POST /dm/:threadId/messages": withThread((state, req, user, thread) => {
    const content = String(req.body?.content ?? "");
    if (!content.trim()) return serviceError(400, "bad_request", "content is required");
    const message = {
      id: nextId(state, "m"),
      thread_id: thread.id,
      author_id: user.id,
      content,
      reply_to_id: req.body?.reply_to_id ?? null,
      attachments: [],
      created_at: now(state),
    };
    state.messages.get(thread.id).push(message);
    thread.last_message = content.trim();
    thread.last_message_at = message.created_at;
    thread.lastRead[user.id] = message.created_at;
    toEveryone(state, thread, (id) => `dm-user:${id}`, "dm.message.created", message);
    return { status: 201, body: message };
  }),

  "PATCH /dm/:threadId/messages/:messageId": withThread((state, req, user, thread) => {
    const message = (state.messages.get(thread.id) ?? []).find((m) => m.id === req.params.messageId);
    if (!message) return serviceError(404, "not_found", "message not found");
    if (message.author_id !== user.id) return serviceError(403, "forbidden", "forbidden");
    message.content = String(req.body?.content ?? "");
    message.edited_at = now(state);
    toEveryone(state, thread, (id) => `dm-user:${id}`, "dm.message.updated", message);
    return { status: 200, body: message };
  }),

  "DELETE /dm/:threadId/messages/:messageId": withThread((state, req, user, thread) => {
    const list = state.messages.get(thread.id) ?? [];
    const at = list.findIndex((m) => m.id === req.params.messageId && m.author_id === user.id);
    if (at < 0) return serviceError(404, "not_found", "message not found");
    const [message] = list.splice(at, 1);
    toEveryone(state, thread, (id) => `dm-user:${id}`, "dm.message.deleted", { id: message.id, thread_id: thread.id });
    return { status: 204 };
  }),

  "POST /dm/:threadId/read": withThread((state, req, user, thread) => {
    thread.lastRead[user.id] = now(state);
    return { status: 204 };
  }),

  "POST /dm/:threadId/call/start": withThread((state, req, user, thread) => {
    const event = { thread_id: thread.id, started_by: user.id, created_at: now(state) };
    toEveryone(state, thread, (id) => `dm-user:${id}:calls`, "dm.call.started", event);
    return { status: 200, body: event };
  }),

  "POST /dm/:threadId/call/end": withThread((state, req, user, thread) => {
    const event = { thread_id: thread.id, ended_by: user.id, created_at: now(state) };
    toEveryone(state, thread, (id) => `dm-user:${id}:calls`, "dm.call.ended", event);
    return { status: 200, body: event };
  }),

  "GET /users/:userId": withUser((state, req, user) => {
    const other = state.users.get(req.params.userId);
    if (!other) return serviceError(404, "not_found", "user not found");
    return {
      status: 200,
      body: {
        ...publicUser(other),
        is_friend: state.friendships.has(pairKey(user.id, other.id)),
        profile: { privacy_message_scope: other.privacyMessageScope ?? "all", privacy_call_scope: other.privacyCallScope ?? "all" },
      },
    };
  }),

  "GET /friends/list": withUser((state, req, user) => ({
    status: 200,
    body: {
      items: friendsOf(state, user.id).map((id) => ({ ...publicUser(state.users.get(id)), created_at: state.friendships.get(pairKey(user.id, id)) })),
    },
  })),

  "GET /friends/requests/incoming": withUser((state, req, user) => ({
    status: 200,
    body: { items: state.friendRequests.filter((r) => r.to === user.id).map((r) => ({ ...publicUser(state.users.get(r.from)), created_at: r.created_at })) },
  })),

  "GET /friends/requests/outgoing": withUser((state, req, user) => ({
    status: 200,
    body: { items: state.friendRequests.filter((r) => r.from === user.id).map((r) => ({ ...publicUser(state.users.get(r.to)), created_at: r.created_at })) },
  })),

  "GET /friends/search": withUser((state, req, user) => {
    const q = String(req.query.get("q") ?? "").trim().toLowerCase();
    const items = q ? [...state.users.values()].filter((u) => u.id !== user.id && (u.nickname.toLowerCase().includes(q) || u.login.toLowerCase().includes(q))) : [];
    return { status: 200, body: { items: items.map(publicUser) } };
  }),

  "POST /friends/:userId": withUser((state, req, user) => {
    const other = state.users.get(req.params.userId);
    if (!other || other.id === user.id) return serviceError(404, "not_found", "user not found");
    const key = pairKey(user.id, other.id);
    if (state.friendships.has(key)) return { status: 200, body: { status: "already_friends" } };
    if (state.friendRequests.some((r) => r.from === user.id && r.to === other.id)) return { status: 200, body: { status: "already_requested" } };
    const reverse = state.friendRequests.findIndex((r) => r.from === other.id && r.to === user.id);
    if (reverse >= 0) {
      state.friendRequests.splice(reverse, 1);
      state.friendships.set(key, now(state));
      notify(state, other.id, "friend_accept", { user_id: user.id });
      return { status: 200, body: { status: "auto_accepted" } };
    }
    state.friendRequests.push({ from: user.id, to: other.id, created_at: now(state) });
    notify(state, other.id, "friend_request", { user_id: user.id });
    return { status: 200, body: { status: "request_sent" } };
  }),

  "POST /friends/:userId/accept": withUser((state, req, user) => {
    const at = state.friendRequests.findIndex((r) => r.from === req.params.userId && r.to === user.id);
    if (at < 0) return serviceError(404, "not_found", "friend request not found");
    state.friendRequests.splice(at, 1);
    state.friendships.set(pairKey(user.id, req.params.userId), now(state));
    notify(state, req.params.userId, "friend_accept", { user_id: user.id });
    return { status: 200, body: { status: "accepted" } };
  }),

  "POST /friends/:userId/decline": withUser((state, req, user) => {
    const at = state.friendRequests.findIndex((r) => r.from === req.params.userId && r.to === user.id);
    if (at < 0) return serviceError(404, "not_found", "friend request not found");
    state.friendRequests.splice(at, 1);
    return { status: 200, body: { status: "declined" } };
  }),

  "DELETE /friends/:userId": withUser((state, req, user) => {
    state.friendships.delete(pairKey(user.id, req.params.userId));
    return { status: 204 };
  }),

  "GET /notifications": withUser((state, req, user) => ({
    status: 200,
    body: state.notifications.filter((n) => n.userId === user.id).map(({ userId: _owner, ...n }) => n),
  })),

  "POST /notifications/:id/read": withUser((state, req, user) => {
    const record = state.notifications.find((n) => n.id === req.params.id && n.userId === user.id);
    if (!record) return serviceError(404, "not_found", "notification not found");
    record.read_at = now(state);
    state.publish(`notifications:${user.id}`, "notification.read", { id: record.id });
    return { status: 204 };
  }),
};

// Control: a notification for a user, as the service would raise one.
export function controlNotify(state, body) {
  const record = notify(state, String(body?.userId ?? ""), String(body?.type ?? "system"), body?.payload ?? {});
  return { status: 201, body: record };
}
