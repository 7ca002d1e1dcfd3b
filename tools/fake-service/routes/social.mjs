// The stand-in service's direct messages, calls, friends and notifications:
// REST routes by the service table's names and the realtime events the service
// sends for them on the table's topics.
import { createRequire } from "node:module";
import { pathToFileURL } from "node:url";

import { EVENTS, topicName } from "../table.mjs";
import { communityOf } from "../community/state.mjs";
import { messagesOf } from "../community/messages.mjs";
import { publicUser, sendOverTime, serviceError } from "../records.mjs";

const now = (state) => new Date(state.clock()).toISOString();
const pairKey = (a, b) => [String(a), String(b)].sort().join("|");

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

// A direct message as clients read it: the author's name and avatar and the
// quoted message beside the stored record.
function dmView(state, thread, message) {
  const author = state.users.get(message.author_id);
  const quoted = message.reply_to_id ? (state.messages.get(thread.id) ?? []).find((m) => m.id === message.reply_to_id) : null;
  return {
    ...message,
    author: { nickname: author?.nickname ?? "", avatar_url: author?.avatar_url ?? "" },
    reply_to: quoted ? { id: quoted.id, author_nickname: state.users.get(quoted.author_id)?.nickname ?? "", content: quoted.content } : null,
  };
}

const KIND_OF = (type) => (type === "image/gif" ? "gif" : type.startsWith("image/") ? "image" : type.startsWith("audio/") ? "audio" : "file");
const DM_FILE_LIMIT = 5 * 1048576;

const notify = (state, userId, type, payload) => state.notify(userId, type, payload);

const dmUserTopic = (userId) => topicName("dmUser", { userId });
const callsTopic = (userId) => topicName("dmUserCalls", { userId });

// Tokens are made with the local room server's package and its test key,
// which that server checks them with (both take the same settings).
const ROOM_API_KEY = process.env.ROOM_SERVER_API_KEY || "devkey";
const ROOM_API_SECRET = process.env.ROOM_SERVER_API_SECRET || "velmora-room-server-test-secret-0001";
let roomSdk = null;
function roomTokens() {
  if (!roomSdk) {
    const here = import.meta.url;
    const require = createRequire(new URL("../../room-server/package.json", here));
    roomSdk = import(pathToFileURL(require.resolve("livekit-server-sdk")).href);
  }
  return roomSdk;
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

export const areFriends = (state, a, b) => state.friendships.has(pairKey(a, b));

function relationOf(state, viewerId, otherId) {
  if (areFriends(state, viewerId, otherId)) return "friend";
  if (state.friendRequests.some((r) => r.from === otherId && r.to === viewerId)) return "incoming";
  if (state.friendRequests.some((r) => r.from === viewerId && r.to === otherId)) return "outgoing";
  return null;
}

// The fields of a user that cards show.
export function cardFields(u) {
  const { nickname, first_name, last_name, avatar_url, status, profile_banner_theme, custom_status_emoji, custom_status_text, project_support_badge } = publicUser(u);
  return { nickname, first_name, last_name, avatar_url, status, profile_banner_theme, custom_status_emoji, custom_status_text, project_support_badge };
}

// Whether the viewer may write to the other user: never to oneself, and
// only as a friend to someone who takes messages from friends only.
export function canMessage(state, viewerId, other) {
  if (!other || other.id === viewerId) return false;
  const scope = other.privacy_message_scope ?? other.privacyMessageScope ?? "all";
  return scope !== "friends" || areFriends(state, viewerId, other.id);
}

export const socialRoutes = {
  dmThreads: withUser((state, req, user) => {
    const items = [...state.threads.values()].filter((t) => t.userIds.includes(user.id)).map((t) => threadView(state, t, user.id));
    return { status: 200, body: { items } };
  }),

  dmDirectThread: withUser((state, req, user) => {
    const peer = state.users.get(req.params.userId);
    if (!peer) return serviceError(404, "not_found", "user not found");
    const { thread, created } = openThread(state, user.id, peer.id);
    if (created) toEveryone(state, thread, dmUserTopic, EVENTS.dmThreadCreated, (id) => threadView(state, thread, id));
    return { status: 200, body: threadView(state, thread, user.id) };
  }),

  dmMessages: withThread((state, req, user, thread) => {
    let items = [...(state.messages.get(thread.id) ?? [])];
    const before = req.query.get("before");
    if (before) {
      const at = items.findIndex((m) => m.id === before);
      if (at >= 0) items = items.slice(0, at);
    }
    const limit = Math.max(1, Math.min(Number(req.query.get("limit") ?? 50) || 50, 100));
    return { status: 200, body: { items: items.slice(-limit).reverse().map((m) => dmView(state, thread, m)) } };
  }),

  // JSON {content, reply_to_id}, or multipart form data with "content",
  // "reply_to_id" and any number of "files".
  dmSendMessage: withThread((state, req, user, thread) => {
    const form = req.form;
    const field = (name) => (form ? (form.fields.find((f) => f.name === name)?.value ?? null) : (req.body?.[name] ?? null));
    const content = String(field("content") ?? "");
    const files = form ? form.files.filter((f) => f.name === "files") : [];
    if (!content.trim() && files.length === 0) return serviceError(400, "bad_request", "content is required");
    if (files.length > 9) return serviceError(400, "bad_request", "too many files");
    const big = files.find((f) => f.data.length > DM_FILE_LIMIT);
    if (big) return serviceError(413, "file_too_large", `Файл ${big.filename} превышает лимит 5 MB`);
    const store = messagesOf(communityOf(state)).files;
    const message = {
      id: nextId(state, "m"),
      thread_id: thread.id,
      author_id: user.id,
      content,
      reply_to_id: field("reply_to_id") || null,
      attachments: files.map((f) => {
        const id = nextId(state, "a");
        store.set(id, { data: f.data, contentType: f.contentType || "application/octet-stream", fileName: f.filename });
        return { id, kind: KIND_OF(f.contentType || ""), url: `/media/chat/${id}`, file_name: f.filename, size: f.data.length };
      }),
      created_at: now(state),
      edited_at: null,
    };
    state.messages.get(thread.id).push(message);
    thread.last_message = content.trim() || (files.length ? files[0].filename : "");
    thread.last_message_at = message.created_at;
    thread.lastRead[user.id] = message.created_at;
    toEveryone(state, thread, dmUserTopic, EVENTS.dmMessageCreated, dmView(state, thread, message));
    return { status: 201, body: dmView(state, thread, message) };
  }),

  dmEditMessage: withThread((state, req, user, thread) => {
    const message = (state.messages.get(thread.id) ?? []).find((m) => m.id === req.params.messageId);
    if (!message) return serviceError(404, "not_found", "message not found");
    if (message.author_id !== user.id) return serviceError(403, "forbidden", "forbidden");
    message.content = String(req.body?.content ?? "");
    message.edited_at = now(state);
    toEveryone(state, thread, dmUserTopic, EVENTS.dmMessageUpdated, dmView(state, thread, message));
    return { status: 200, body: dmView(state, thread, message) };
  }),

  dmDeleteMessage: withThread((state, req, user, thread) => {
    const list = state.messages.get(thread.id) ?? [];
    const at = list.findIndex((m) => m.id === req.params.messageId && m.author_id === user.id);
    if (at < 0) return serviceError(404, "not_found", "message not found");
    const [message] = list.splice(at, 1);
    toEveryone(state, thread, dmUserTopic, EVENTS.dmMessageDeleted, { id: message.id, thread_id: thread.id });
    return { status: 204 };
  }),

  dmMarkRead: withThread((state, req, user, thread) => {
    thread.lastRead[user.id] = now(state);
    return { status: 204 };
  }),

  dmCallStart: withThread((state, req, user, thread) => {
    const event = { thread_id: thread.id, started_by: user.id, created_at: now(state) };
    toEveryone(state, thread, callsTopic, EVENTS.dmCallStarted, event);
    return { status: 200, body: event };
  }),

  dmCallEnd: withThread((state, req, user, thread) => {
    const event = { thread_id: thread.id, ended_by: user.id, created_at: now(state) };
    toEveryone(state, thread, callsTopic, EVENTS.dmCallEnded, event);
    return { status: 200, body: event };
  }),

  // A room token for the thread's call, for the local room server.
  dmCallToken: withThread(async (state, req, user, thread) => {
    const { AccessToken } = await roomTokens();
    const token = new AccessToken(ROOM_API_KEY, ROOM_API_SECRET, { identity: user.id, name: user.nickname, ttl: "1h" });
    token.addGrant({ room: `dm-${thread.id}`, roomJoin: true, canPublish: true, canSubscribe: true });
    const { peer } = threadView(state, thread, user.id);
    return { status: 200, body: { url: state.liveKitUrl, token: await token.toJwt(), room: `dm-${thread.id}`, peer } };
  }),

  // Another user as the viewer may see them: the public fields and privacy
  // scopes under `profile`, and whether they are friends.
  userProfile: withUser((state, req, user) => {
    const other = state.users.get(req.params.userId);
    if (!other) return serviceError(404, "not_found", "user not found");
    return {
      status: 200,
      body: {
        id: other.id,
        is_friend: areFriends(state, user.id, other.id),
        profile: {
          ...cardFields(other),
          privacy_message_scope: other.privacy_message_scope ?? other.privacyMessageScope ?? "all",
          privacy_call_scope: other.privacy_call_scope ?? other.privacyCallScope ?? "all",
        },
      },
    };
  }),

  // Each friend's own record (its `created_at` is the account's), the date
  // the friendship began and the viewer's note on that friend.
  friendsList: withUser((state, req, user) => ({
    status: 200,
    body: {
      items: friendsOf(state, user.id).map((id) => ({
        ...publicUser(state.users.get(id)),
        friends_since: state.friendships.get(pairKey(user.id, id)),
        note: state.friendNotes.get(`${user.id}|${id}`) ?? "",
      })),
    },
  })),

  friendsIncoming: withUser((state, req, user) => ({
    status: 200,
    body: { items: state.friendRequests.filter((r) => r.to === user.id).map((r) => ({ ...publicUser(state.users.get(r.from)), created_at: r.created_at })) },
  })),

  friendsOutgoing: withUser((state, req, user) => ({
    status: 200,
    body: { items: state.friendRequests.filter((r) => r.from === user.id).map((r) => ({ ...publicUser(state.users.get(r.to)), created_at: r.created_at })) },
  })),

  // Matches by nickname or login, with their presence and their relation
  // to the viewer.
  friendsSearch: withUser((state, req, user) => {
    const q = String(req.query.get("q") ?? "").trim().toLowerCase();
    const items = q ? [...state.users.values()].filter((u) => u.id !== user.id && (u.nickname.toLowerCase().includes(q) || u.login.toLowerCase().includes(q))) : [];
    return {
      status: 200,
      body: { items: items.map((u) => ({ ...publicUser(u), presence_status: u.status ?? "offline", relation_status: relationOf(state, user.id, u.id) })) },
    };
  }),

  friendRequest: withUser((state, req, user) => {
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

  friendAccept: withUser((state, req, user) => {
    const at = state.friendRequests.findIndex((r) => r.from === req.params.userId && r.to === user.id);
    if (at < 0) return serviceError(404, "not_found", "friend request not found");
    state.friendRequests.splice(at, 1);
    state.friendships.set(pairKey(user.id, req.params.userId), now(state));
    notify(state, req.params.userId, "friend_accept", { user_id: user.id });
    return { status: 200, body: { status: "accepted" } };
  }),

  friendDecline: withUser((state, req, user) => {
    const at = state.friendRequests.findIndex((r) => r.from === req.params.userId && r.to === user.id);
    if (at < 0) return serviceError(404, "not_found", "friend request not found");
    state.friendRequests.splice(at, 1);
    return { status: 200, body: { status: "declined" } };
  }),

  friendDelete: withUser((state, req, user) => {
    state.friendships.delete(pairKey(user.id, req.params.userId));
    state.friendNotes.delete(`${user.id}|${req.params.userId}`);
    state.friendNotes.delete(`${req.params.userId}|${user.id}`);
    return { status: 204 };
  }),

  notificationsList: withUser((state, req, user) => ({
    status: 200,
    body: state.notifications.filter((n) => n.userId === user.id).map(({ userId: _owner, ...n }) => n),
  })),

  notificationRead: withUser((state, req, user) => {
    const record = state.notifications.find((n) => n.id === req.params.id && n.userId === user.id);
    if (!record) return serviceError(404, "not_found", "notification not found");
    record.read_at = now(state);
    state.publish(topicName("notifications", { userId: user.id }), EVENTS.notificationRead, { id: record.id });
    return { status: 204 };
  }),
};

// Control: {userId, friendId, since?, note?}: the two are friends from
// `since` (now when absent), and the user keeps that note on the friend.
export function controlFriendship(state, body) {
  const userId = String(body?.userId ?? "");
  const friendId = String(body?.friendId ?? "");
  if (!state.users.has(userId) || !state.users.has(friendId) || userId === friendId) return serviceError(404, "not_found", "user not found");
  state.friendships.set(pairKey(userId, friendId), body?.since ? new Date(body.since).toISOString() : now(state));
  if (typeof body?.note === "string") state.friendNotes.set(`${userId}|${friendId}`, body.note);
  return { status: 204 };
}

// Control: a notification for a user, as the service would raise one.
export function controlNotify(state, body) {
  const record = state.notify(String(body?.userId ?? ""), String(body?.type ?? "system"), body?.payload ?? {});
  return { status: 201, body: record };
}

// Control: {threadId, authorId, count, durationMs, text?}: the author sends
// count messages into the thread, spread evenly over durationMs, each stored
// and announced as a send of the author is; answers at once.
export function controlDmFlood(state, body) {
  const thread = state.threads.get(String(body?.threadId ?? ""));
  const authorId = String(body?.authorId ?? "");
  if (!thread || !thread.userIds.includes(authorId)) return serviceError(404, "not_found", "thread not found");
  const count = Math.max(0, Math.min(Number(body?.count) || 0, 100000));
  const durationMs = Math.max(0, Number(body?.durationMs) || 0);
  const text = String(body?.text ?? "Поток");
  sendOverTime(count, durationMs, (i) => {
    const message = { id: nextId(state, "m"), thread_id: thread.id, author_id: authorId, content: `${text} ${i + 1}`, reply_to_id: null, attachments: [], created_at: now(state), edited_at: null };
    state.messages.get(thread.id).push(message);
    thread.last_message = message.content;
    thread.last_message_at = message.created_at;
    thread.lastRead[authorId] = message.created_at;
    toEveryone(state, thread, dmUserTopic, EVENTS.dmMessageCreated, dmView(state, thread, message));
  });
  return { status: 202, body: { count } };
}
