// Controls for the community records (under "/__control/community"): servers
// with their channels and members, messages in bulk, unread and stream-room
// events, bans and platform blocks, and the seed of the layout's cases.
import { sendOverTime, serviceError } from "../records.mjs";
import { sendChannelUnread, sendStreamRoomError, sendStreamRoomUpdated } from "../routes/community.mjs";
import { announceMessage, messagesOf } from "./messages.mjs";
import { roomToken } from "./streams.mjs";
import { communityOf, MEMBER_MASK } from "./state.mjs";

const created = (body) => ({ status: 201, body });
const VIEW_CHANNEL = 1n;

function seed(state, { ownerId, memberId }) {
  const c = communityOf(state);
  const members = [memberId].filter(Boolean);
  const free = c.addServer({ ownerId, name: "Свободный", tag: "FREE", plan: "free", memberIds: members });
  const talk = c.addCategory(free.id, { name: "Разговоры" });
  const games = c.addCategory(free.id, { name: "Игры" });
  const general = c.addChannel(free.id, { type: "text", name: "general" });
  const news = c.addChannel(free.id, { type: "text", name: "новости" });
  const voice = c.addChannel(free.id, { type: "voice", name: "Переговорная", categoryId: talk.id, userLimit: 8 });
  const stream = c.addChannel(free.id, { type: "stream", name: "Главная трансляция", categoryId: talk.id });
  const lobby = c.addChannel(free.id, { type: "text", name: "лобби", categoryId: games.id });
  const moderators = c.addRole(free.id, { name: "Модераторы", color: "#ff7a1a", position: 2, separate: true });
  const closed = c.addChannel(free.id, {
    type: "text",
    name: "штаб",
    categoryId: games.id,
    overwrites: [
      { role_id: c.everyoneRole(free.id).id, allow: "0", deny: String(VIEW_CHANNEL) },
      { role_id: moderators.id, allow: String(VIEW_CHANNEL | (1n << 1n)), deny: "4" },
    ],
  });
  const pro = c.addServer({ ownerId, name: "Про", tag: "PRO", plan: "pro", memberIds: members });
  const proChat = c.addChannel(pro.id, { type: "text", name: "general" });
  const platinum = c.addServer({ ownerId, name: "Платина", tag: "PLAT", plan: "platinum", memberIds: members });
  const platinumChat = c.addChannel(platinum.id, { type: "text", name: "general" });
  const banned = c.addServer({ ownerId, name: "Запретный", tag: "BAN", memberIds: members });
  c.addChannel(banned.id, { type: "text", name: "general" });
  if (memberId) c.bans.set(`${banned.id}|${memberId}`, { reason: "Спам", banned_until: null });
  const blocked = c.addServer({ ownerId, name: "Закрытый", tag: "BLK", memberIds: members });
  c.addChannel(blocked.id, { type: "text", name: "general" });
  c.blocks.set(blocked.id, { reason: "Нарушение правил", blocked_at: c.now() });
  return {
    free: { id: free.id, general: general.id, news: news.id, voice: voice.id, stream: stream.id, lobby: lobby.id, closed: closed.id, talk: talk.id, games: games.id, moderators: moderators.id },
    pro: { id: pro.id, general: proChat.id },
    platinum: { id: platinum.id, general: platinumChat.id },
    banned: { id: banned.id },
    blocked: { id: blocked.id },
  };
}

export const communityControls = {
  "POST /community/seed"(body) {
    return created(seed(this.state, body ?? {}));
  },
  "POST /community/servers"(body) {
    const c = communityOf(this.state);
    return created(c.addServer({ ...body, memberIds: body?.memberIds ?? [] }));
  },
  "DELETE /community/servers"(body) {
    const c = communityOf(this.state);
    if (!c.servers.delete(String(body?.id))) return serviceError(404, "not_found", "server not found");
    return { status: 204 };
  },
  "POST /community/channels"(body) {
    const c = communityOf(this.state);
    if (!c.servers.has(body?.serverId)) return serviceError(404, "not_found", "server not found");
    return created(c.addChannel(body.serverId, body));
  },
  "POST /community/members"(body) {
    const c = communityOf(this.state);
    c.addMember(body.serverId, String(body.userId), body.roleIds ?? []);
    return { status: 204 };
  },
  // {channelId, authorId, count, text?, startAt?, stepMs?}: messages in bulk, oldest first.
  "POST /community/messages"(body) {
    const c = communityOf(this.state);
    const store = messagesOf(c);
    const count = Math.max(1, Number(body?.count ?? 1));
    const start = Date.parse(body?.startAt ?? "") || this.state.clock() - count * 60000;
    const step = Number(body?.stepMs ?? 60000);
    let last = null;
    for (let i = 0; i < count; i++) {
      const content = body?.text ? (count > 1 ? `${body.text} ${i + 1}` : body.text) : `Сообщение ${i + 1}`;
      last = store.add(body.channelId, String(body.authorId), content, { createdAt: new Date(start + i * step).toISOString() });
    }
    return created({ count, lastId: last?.id });
  },
  // {channelId, authorId, count, durationMs, text?}: a flood of new messages
  // into a channel, each announced as a sent one is (the channel's topic and
  // the other members' unread counts), spread over durationMs.
  "POST /community/flood"(body) {
    const c = communityOf(this.state);
    const serverId = [...c.channels].find(([, list]) => list.some((ch) => ch.id === body?.channelId))?.[0];
    if (!serverId) return serviceError(404, "not_found", "channel not found");
    const authorId = String(body?.authorId ?? "");
    const count = Math.max(0, Math.min(Number(body?.count) || 0, 100000));
    const text = String(body?.text ?? "Поток");
    const store = messagesOf(c);
    sendOverTime(count, Math.max(0, Number(body?.durationMs) || 0), (i) => {
      announceMessage(this.state, c, serverId, "created", store.add(body.channelId, authorId, `${text} ${i + 1}`), this.state.users);
    });
    return { status: 202, body: { count } };
  },
  // {userId, channelId, count?, kind?, markRead?}: the unread events a user gets.
  "POST /community/unread"(body) {
    for (let i = 0; i < Math.max(1, Number(body?.count ?? 1)); i++) {
      sendChannelUnread(this.state, String(body.userId), body.channelId, { kind: body.kind, markRead: !!body.markRead });
    }
    return { status: 204 };
  },
  "POST /community/bans"(body) {
    communityOf(this.state).bans.set(`${body.serverId}|${body.userId}`, { reason: body.reason ?? "", banned_until: body.bannedUntil ?? null });
    return { status: 204 };
  },
  "POST /community/blocks"(body) {
    const c = communityOf(this.state);
    c.blocks.set(body.serverId, { reason: body.reason ?? "", blocked_at: body.blockedAt ?? c.now() });
    return { status: 204 };
  },
  "POST /community/stream"(body) {
    sendStreamRoomUpdated(this.state, body.serverId, body.channelId, !!body.isLive);
    return { status: 204 };
  },
  "POST /community/stream-error"(body) {
    sendStreamRoomError(this.state, body.serverId, body.channelId, body.message);
    return { status: 204 };
  },
  // A broadcaster's token for the stream room of a channel (the outside
  // encoder's part, which a test page plays).
  async "POST /community/stream-publisher"(body) {
    return created({ url: this.state.liveKitUrl, token: await roomToken(body.channelId, `encoder-${body.channelId}`, "encoder", true) });
  },
  "POST /community/invites"(body) {
    const c = communityOf(this.state);
    c.invites ??= new Map();
    c.invites.set(String(body.code), body.serverId);
    return { status: 204 };
  },
};

export { MEMBER_MASK };
