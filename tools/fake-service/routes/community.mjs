// The stand-in service's servers, channels, categories, roles, members, ban
// and block status and unread counts: REST routes by the service table's names and
// the realtime events the service sends for them.
import { EVENTS, topicName } from "../table.mjs";
import { readWireMask, wireMask } from "../masks.mjs";
import { serviceError } from "../records.mjs";
import { adminInvitePreview } from "./admin.mjs";
import { communityOf } from "../community/state.mjs";
import { announceMessage, messagesOf } from "../community/messages.mjs";
import { areFriends, canMessage, cardFields } from "./social.mjs";
import { launchKeys, PROFILES, roomToken, streamRoomOf } from "../community/streams.mjs";

const MANAGE_CHANNELS = 1n << 20n;

const withUser = (handler) => (state, req) => {
  const { user, error } = state.userOfAccessToken(req.headers.authorization);
  return error ?? handler(state, req, user, communityOf(state));
};

// Routes of one server the user belongs to.
const withServer = (handler) =>
  withUser((state, req, user, c) => {
    const server = c.servers.get(req.params.serverId);
    if (!server) return serviceError(404, "not_found", "server not found");
    if (!c.isMember(server.id, user.id)) return serviceError(403, "forbidden", "not a member");
    return handler(state, req, user, c, server);
  });

const withManager = (handler) =>
  withServer((state, req, user, c, server) => {
    if ((c.baseMask(server.id, user.id) & MANAGE_CHANNELS) === 0n) return serviceError(403, "forbidden", "forbidden");
    return handler(state, req, user, c, server);
  });

const ok = (body = {}) => ({ status: 200, body });

const VIEW = 1n << 0n;
const SEND = 1n << 1n;
const MANAGE_MESSAGES = 1n << 2n;
const ATTACH = 1n << 4n;
const MB = 1048576;
const PLAN_LIMIT_MB = { platinum: 100, pro: 25, free: 5 };
const planOf = (plan) => (/plat/i.test(plan) ? "platinum" : /pro/i.test(plan) ? "pro" : "free");

// Routes of one channel the user may see, with the user's mask there.
const withChannel = (handler) =>
  withUser((state, req, user, c) => {
    const found = c.findChannel(req.params.channelId);
    if (!found || !c.isMember(found.serverId, user.id)) return serviceError(404, "not_found", "channel not found");
    const mask = c.channelMask(found.serverId, found.channel, user.id);
    if ((mask & VIEW) === 0n || found.channel.restricted) return serviceError(403, "forbidden", "forbidden");
    return handler(state, req, user, c, found.serverId, found.channel, mask);
  });

const friendKey = (a, b) => [String(a), String(b)].sort().join("|");

// A personal invite slug ends with the user's id.
function userOfSlug(state, slug) {
  for (const user of state.users.values()) if (slug === user.id || slug.endsWith(`-${user.id}`)) return user;
  return null;
}

const c_now = (state) => new Date(state.clock()).toISOString();

function react(state, req, user, c, serverId, channel, on) {
  const store = messagesOf(c);
  const message = store.list(channel.id).find((m) => m.id === req.params.messageId);
  if (!message) return serviceError(404, "not_found", "message not found");
  const emoji = String(req.body?.emoji ?? "");
  if (!emoji) return serviceError(400, "bad_request", "emoji is required");
  if (!store.reactions.has(message.id)) store.reactions.set(message.id, new Map());
  const byEmoji = store.reactions.get(message.id);
  if (!byEmoji.has(emoji)) byEmoji.set(emoji, new Set());
  if (on) byEmoji.get(emoji).add(user.id);
  else byEmoji.get(emoji).delete(user.id);
  announceMessage(state, c, serverId, "updated", message, state.users);
  return ok(store.view(message, user.id, state.users));
}

function structureChanged(state, serverId) {
  state.publish(topicName("serverStructure", { serverId }), EVENTS.serverStructureChanged, { server_id: serverId });
}

function memberView(state, c, serverId, member) {
  const user = state.users.get(member.user_id);
  const roles = (c.roles.get(serverId) ?? []).filter((r) => member.role_ids.includes(r.id));
  const ban = c.bans.get(`${serverId}|${member.user_id}`);
  return {
    user_id: member.user_id,
    nickname: user?.nickname ?? "",
    first_name: user?.first_name ?? "",
    last_name: user?.last_name ?? "",
    avatar_url: user?.avatar_url ?? null,
    status: user?.status ?? "offline",
    joined_at: member.joined_at,
    roles: roles.map(({ permissions: _p, permissionsAsJsonNumber: _n, ...r }) => r),
    is_banned: !!ban,
    banned_until: ban?.banned_until ?? null,
    ban_reason: ban?.reason || null,
  };
}

const roleView = ({ permissions, permissionsAsJsonNumber, ...role }) => ({ ...role, permissions: wireMask(permissions, permissionsAsJsonNumber) });

const WATCH = 1n << 18n;
const SEND_STREAM = 1n << 19n;
const MANAGE_STREAM = 1n << 17n;
const LAUNCH = 1n << 16n;

// Routes of a stream channel of a server the user belongs to.
const withStream = (handler) =>
  withServer((state, req, user, c, server) => {
    const channel = c.channels.get(server.id).find((ch) => ch.id === req.params.channelId && ch.type === "stream");
    if (!channel) return serviceError(404, "not_found", "stream room not found");
    return handler(state, req, user, c, server, channel, c.channelMask(server.id, channel, user.id));
  });

export const communityRoutes = {
  streamRoomState: withStream((state, req, user, c, server, channel, mask) => {
    const room = streamRoomOf(c, channel.id);
    const base = c.baseMask(server.id, user.id);
    return ok({
      is_live: room.is_live,
      can_watch: (mask & VIEW) !== 0n && (mask & WATCH) !== 0n,
      can_launch: (base & LAUNCH) !== 0n,
      can_send_chat: (mask & SEND_STREAM) !== 0n,
      can_manage_chat: (mask & MANAGE_STREAM) !== 0n,
      channel_name: channel.name,
      viewer_count: room.viewers.size,
      active_input_type: room.active_input_type,
      started_at: room.started_at,
      plan: server.plan,
      available_profiles: PROFILES,
    });
  }),

  streamRoomToken: withStream(async (state, req, user, c, server, channel, mask) => {
    if ((mask & WATCH) === 0n) return serviceError(403, "forbidden", "forbidden");
    const room = streamRoomOf(c, channel.id);
    if (!room.is_live) return serviceError(409, "conflict", "stream is offline");
    // Everyone who took a viewer token counts as watching until the broadcast ends.
    room.viewers.add(user.id);
    return ok({ url: state.liveKitUrl, token: await roomToken(channel.id, `viewer-${user.id}`, user.nickname, false) });
  }),

  streamRoomIngress: withStream((state, req, user, c, server, channel) => {
    if ((c.baseMask(server.id, user.id) & LAUNCH) === 0n) return serviceError(403, "forbidden", "forbidden");
    return ok(launchKeys(req.body?.refresh === true, streamRoomOf(c, channel.id)));
  }),

  streamRoomStop: withStream((state, req, user, c, server, channel) => {
    if ((c.baseMask(server.id, user.id) & LAUNCH) === 0n) return serviceError(403, "forbidden", "forbidden");
    sendStreamRoomUpdated(state, server.id, channel.id, false);
    return ok({ status: "stopped" });
  }),

  channelMessages: withChannel((state, req, user, c, serverId, channel) => {
    const limit = Math.max(1, Math.min(Number(req.query.get("limit") ?? 50) || 50, 100));
    const store = messagesOf(c);
    return ok(store.page(channel.id, req.query.get("before") ?? "", limit).map((m) => store.view(m, user.id, state.users)));
  }),

  // JSON {content, reply_to_id}, or multipart "content", "reply_to_id" and "files".
  channelMessageSend: withChannel((state, req, user, c, serverId, channel, mask) => {
    if ((mask & SEND) === 0n) return serviceError(403, "forbidden", "forbidden");
    const form = req.form;
    const field = (name) => (form ? (form.fields.find((f) => f.name === name)?.value ?? null) : (req.body?.[name] ?? null));
    const content = String(field("content") ?? "");
    const files = form ? form.files.filter((f) => f.name === "files") : [];
    if (!content.trim() && files.length === 0) return serviceError(400, "bad_request", "content is required");
    if (files.length > 0 && (mask & ATTACH) === 0n) return serviceError(403, "forbidden", "forbidden");
    if (files.length > 9) return serviceError(400, "bad_request", "too many files");
    const limit = PLAN_LIMIT_MB[planOf(c.servers.get(serverId).plan)];
    const large = files.find((f) => f.data.length > limit * MB);
    if (large) return serviceError(413, "file_too_large", `file too large for current plan: ${large.filename}`);
    const store = messagesOf(c);
    const message = store.add(channel.id, user.id, content, { replyToId: field("reply_to_id") || null, files });
    announceMessage(state, c, serverId, "created", message, state.users);
    return { status: 201, body: store.view(message, user.id, state.users) };
  }),

  channelMessageEdit: withChannel((state, req, user, c, serverId, channel) => {
    const store = messagesOf(c);
    const message = store.list(channel.id).find((m) => m.id === req.params.messageId);
    if (!message) return serviceError(404, "not_found", "message not found");
    if (message.author_id !== user.id) return serviceError(403, "forbidden", "forbidden");
    message.content = String(req.body?.content ?? "");
    message.edited_at = c.now();
    announceMessage(state, c, serverId, "updated", message, state.users);
    return ok(store.view(message, user.id, state.users));
  }),

  channelMessageDelete: withChannel((state, req, user, c, serverId, channel, mask) => {
    const list = messagesOf(c).list(channel.id);
    const at = list.findIndex((m) => m.id === req.params.messageId);
    if (at < 0) return serviceError(404, "not_found", "message not found");
    if (list[at].author_id !== user.id && (mask & MANAGE_MESSAGES) === 0n) return serviceError(403, "forbidden", "forbidden");
    const [message] = list.splice(at, 1);
    announceMessage(state, c, serverId, "deleted", message, state.users);
    return { status: 204 };
  }),

  channelReactionAdd: withChannel((state, req, user, c, serverId, channel) => react(state, req, user, c, serverId, channel, true)),
  channelReactionRemove: withChannel((state, req, user, c, serverId, channel) => react(state, req, user, c, serverId, channel, false)),

  // Chat files need the access token in the query or as the bearer.
  chatMediaFile: (state, req) => {
    const token = req.query.get("access_token");
    const { user, error } = state.userOfAccessToken(token ? `Bearer ${token}` : req.headers.authorization);
    if (error || !user) return serviceError(401, "unauthorized", "missing authorization");
    const file = messagesOf(communityOf(state)).files.get(req.params.fileId);
    if (!file) return serviceError(404, "not_found", "file not found");
    const disposition = req.query.get("download") === "1" ? { "Content-Disposition": `attachment; filename="${encodeURIComponent(file.fileName)}"` } : {};
    return { status: 200, body: Buffer.from(file.data), headers: { "Content-Type": file.contentType, ...disposition } };
  },

  invitePreview: (state, req) => {
    const c = communityOf(state);
    const serverId = c.invites?.get(req.params.code);
    const server = serverId && c.servers.get(serverId);
    if (!server) {
      // Invites and join links made in the server settings.
      const preview = adminInvitePreview(state, req);
      return preview ? ok(preview) : serviceError(404, "not_found", "invite not found");
    }
    // A plain invitation: no limits, joined without rules or questions.
    return ok({
      code: req.params.code,
      invite: { expires_at: null, max_uses: null, uses: 0 },
      server: { id: server.id, name: server.name, tag: server.tag, logo_url: server.logo_url },
      access: { mode: "invite_only", rules_enabled: false, rules_text: "", age_gate_enabled: false, questions: [] },
    });
  },

  friendInvitePreview: withUser((state, req) => {
    const user = userOfSlug(state, req.params.slug);
    if (!user) return serviceError(404, "not_found", "invite not found");
    const { id, nickname, first_name, last_name, avatar_url, status } = user;
    return ok({ id, nickname, first_name, last_name, avatar_url, status });
  }),

  friendInviteAccept: withUser((state, req, me) => {
    const user = userOfSlug(state, req.params.slug);
    if (!user) return serviceError(404, "not_found", "invite not found");
    if (user.id !== me.id && !state.friendships.has(friendKey(me.id, user.id))) state.friendships.set(friendKey(me.id, user.id), c_now(state));
    return ok({ id: user.id });
  }),

  serversList: withUser((state, req, user, c) =>
    ok(c.serversOf(user.id).map(({ id, owner_id, name, plan, logo_url, created_at }) => ({ id, owner_id, name, plan, logo_url, created_at }))),
  ),

  serverCreate: withUser((state, req, user, c) => {
    const name = String(req.body?.name ?? "").trim();
    const tag = String(req.body?.tag ?? "").trim();
    if (!name || !tag) return serviceError(400, "bad_request", "name and tag are required");
    const server = c.addServer({ ownerId: user.id, name, tag });
    const general = c.addChannel(server.id, { type: "text", name: "general" });
    return ok({ server_id: server.id, general_channel_id: general.id });
  }),

  serverGet: withServer((state, req, user, c, server) => {
    if (c.blocks.has(server.id)) return serviceError(403, "forbidden", "server blocked by platform administration");
    return ok(c.structure(server.id, user.id));
  }),

  serverSettingsSummary: withServer((state, req, user, c, server) => ok(c.structure(server.id, user.id))),

  serverPermissionsMe: withServer((state, req, user, c, server) => ok({ base_permissions: c.baseMask(server.id, user.id).toString() })),

  serverRoles: withServer((state, req, user, c, server) => ok(c.roles.get(server.id).map(roleView))),

  serverMembers: withServer((state, req, user, c, server) => ok(c.members.get(server.id).map((m) => memberView(state, c, server.id, m)))),

  // A member's card for the viewer: the member record, the fields cards
  // show, and whether the viewer is a friend and may write to them.
  serverMemberProfileCard: withServer((state, req, user, c, server) => {
    const member = c.members.get(server.id).find((m) => m.user_id === req.params.userId);
    const person = state.users.get(req.params.userId);
    if (!member || !person) return serviceError(404, "not_found", "member not found");
    const { user_id, roles } = memberView(state, c, server.id, member);
    return ok({
      user_id,
      ...cardFields(person),
      roles,
      is_friend: areFriends(state, user.id, person.id),
      can_message: canMessage(state, user.id, person),
    });
  }),

  serverLeave: withServer((state, req, user, c, server) => {
    c.removeMember(server.id, user.id);
    return ok({ status: "left" });
  }),

  serverBanStatus: withUser((state, req, user, c) => {
    const ban = c.bans.get(`${req.params.serverId}|${user.id}`);
    return ok(ban ? { is_banned: true, reason: ban.reason ?? "", banned_until: ban.banned_until ?? null } : { is_banned: false, reason: null, banned_until: null });
  }),

  serverPlatformBlockStatus: withUser((state, req, user, c) => {
    const block = c.blocks.get(req.params.serverId);
    return ok(block ? { is_blocked: true, reason: block.reason ?? "", blocked_at: block.blocked_at ?? null } : { is_blocked: false, reason: null, blocked_at: null });
  }),

  channelCreate: withManager((state, req, user, c, server) => {
    const type = ["text", "voice", "stream"].includes(req.body?.type) ? req.body.type : "text";
    const name = String(req.body?.name ?? "").trim();
    if (!name) return serviceError(400, "bad_request", "name is required");
    const categoryId = req.body?.category_id || null;
    if (categoryId && !c.categories.get(server.id).some((k) => k.id === categoryId)) return serviceError(400, "bad_request", "unknown category");
    const channel = c.addChannel(server.id, { type, name, categoryId });
    structureChanged(state, server.id);
    return ok(c.channelView(server.id, channel, user.id));
  }),

  channelEdit: withManager((state, req, user, c, server) => {
    const channel = c.channels.get(server.id).find((ch) => ch.id === req.params.channelId);
    if (!channel) return serviceError(404, "not_found", "channel not found");
    const body = req.body ?? {};
    if (typeof body.name === "string") channel.name = body.name;
    if (typeof body.description === "string") channel.description = body.description;
    if (channel.type === "voice") {
      if (Number.isFinite(body.bitrate)) channel.bitrate = body.bitrate;
      if (Number.isFinite(body.user_limit)) channel.user_limit = body.user_limit;
    }
    if (Array.isArray(body.permission_overwrites)) {
      const overwrites = body.permission_overwrites.map((o) => ({
        role_id: String(o?.role_id ?? ""),
        allow: readWireMask(o?.allow ?? 0),
        deny: readWireMask(o?.deny ?? 0),
      }));
      if (overwrites.some((o) => !o.role_id || o.allow === null || o.deny === null)) return serviceError(400, "bad_request", "invalid permission overwrites");
      channel.permission_overwrites = overwrites;
    }
    structureChanged(state, server.id);
    return ok(c.channelView(server.id, channel, user.id));
  }),

  channelDelete: withManager((state, req, user, c, server) => {
    const list = c.channels.get(server.id);
    if (!list.some((ch) => ch.id === req.params.channelId)) return serviceError(404, "not_found", "channel not found");
    c.channels.set(server.id, list.filter((ch) => ch.id !== req.params.channelId));
    structureChanged(state, server.id);
    return ok({ status: "deleted" });
  }),

  channelsReorder: withManager((state, req, user, c, server) => {
    const items = Array.isArray(req.body?.items) ? req.body.items : null;
    if (!items) return serviceError(400, "bad_request", "items are required");
    const list = c.channels.get(server.id);
    for (const item of items) {
      const channel = list.find((ch) => ch.id === item.channel_id);
      if (!channel) continue;
      channel.category_id = item.category_id || null;
      channel.position = Number(item.position) || 0;
    }
    structureChanged(state, server.id);
    return ok({ status: "ok" });
  }),

  categoryCreate: withManager((state, req, user, c, server) => {
    const name = String(req.body?.name ?? "").trim();
    if (!name) return serviceError(400, "bad_request", "name is required");
    const category = c.addCategory(server.id, { name });
    structureChanged(state, server.id);
    return ok(category);
  }),

  categoryRename: withManager((state, req, user, c, server) => {
    const category = c.categories.get(server.id).find((k) => k.id === req.params.categoryId);
    if (!category) return serviceError(404, "not_found", "category not found");
    const name = String(req.body?.name ?? "").trim();
    if (!name) return serviceError(400, "bad_request", "name is required");
    category.name = name;
    structureChanged(state, server.id);
    return ok(category);
  }),

  categoryDelete: withManager((state, req, user, c, server) => {
    const list = c.categories.get(server.id);
    if (!list.some((k) => k.id === req.params.categoryId)) return serviceError(404, "not_found", "category not found");
    c.categories.set(server.id, list.filter((k) => k.id !== req.params.categoryId));
    const channels = c.channels.get(server.id);
    let root = channels.filter((ch) => !ch.category_id).length;
    for (const ch of channels) if (ch.category_id === req.params.categoryId) Object.assign(ch, { category_id: null, position: root++ });
    structureChanged(state, server.id);
    return ok({ status: "deleted" });
  }),

  categoriesReorder: withManager((state, req, user, c, server) => {
    const items = Array.isArray(req.body?.items) ? req.body.items : null;
    if (!items) return serviceError(400, "bad_request", "items are required");
    for (const item of items) {
      const category = c.categories.get(server.id).find((k) => k.id === item.category_id);
      if (category) category.position = Number(item.position) || 0;
    }
    structureChanged(state, server.id);
    return ok({ status: "ok" });
  }),

  channelUnreads: withUser((state, req, user, c) => {
    const server_counts = {};
    const channel_counts = {};
    const channel_server = {};
    for (const [channelId, count] of c.unreadOf(user.id)) {
      const found = c.findChannel(channelId);
      if (!found || count <= 0) continue;
      channel_counts[channelId] = count;
      channel_server[channelId] = found.serverId;
      server_counts[found.serverId] = (server_counts[found.serverId] ?? 0) + count;
    }
    return ok({ server_counts, channel_counts, channel_server });
  }),

  channelMarkRead: withUser((state, req, user, c) => {
    const found = c.findChannel(req.params.channelId);
    if (!found) return serviceError(404, "not_found", "channel not found");
    c.unreadOf(user.id).delete(req.params.channelId);
    return ok({ status: "ok" });
  }),
};

// The unread event the service sends a member when a message arrives in a
// channel (or the channel is read elsewhere), counted first.
export function sendChannelUnread(state, userId, channelId, { kind = "message.created", delta = 1, markRead = false } = {}) {
  const c = communityOf(state);
  const found = c.findChannel(channelId);
  if (!found) return;
  const counts = c.unreadOf(userId);
  if (markRead) counts.delete(channelId);
  else if (kind === "message.created") counts.set(channelId, (counts.get(channelId) ?? 0) + delta);
  const data = { server_id: found.serverId, channel_id: channelId, kind, delta, ...(markRead ? { mark_read: true } : {}) };
  state.publish(topicName("channelsUnread", { userId }), EVENTS.channelUnread, data);
}

export function sendStreamRoomUpdated(state, serverId, channelId, isLive, inputType = "whip") {
  const c = communityOf(state);
  const found = c.findChannel(channelId);
  if (found) found.channel.stream_is_live = !!isLive;
  const room = streamRoomOf(c, channelId);
  room.is_live = !!isLive;
  room.started_at = isLive ? c.now() : null;
  room.active_input_type = isLive ? inputType : "";
  if (!isLive) room.viewers.clear();
  state.publish(topicName("serverStreamRoom", { serverId }), EVENTS.streamRoomUpdated, { channel_id: channelId, is_live: !!isLive });
}

// A broadcast problem the service reports to the room's viewers.
export function sendStreamRoomError(state, serverId, channelId, message) {
  state.publish(topicName("serverStreamRoom", { serverId }), EVENTS.streamRoomError, { channel_id: channelId, message: String(message ?? "") });
}
