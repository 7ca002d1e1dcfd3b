// Channel messages of the stand-in: pages before a message, sending with
// files kept for "/media/chat/", edits, deletions and reactions, and the
// events the service sends for them (the channel's own topic, and unread
// counts to the other members).
import { randomUUID } from "node:crypto";

import { EVENTS, topicName } from "../table.mjs";

const KIND_OF = (type) => (type === "image/gif" ? "gif" : type.startsWith("image/") ? "image" : type.startsWith("audio/") ? "audio" : "file");

export class ChannelMessages {
  constructor(community) {
    this.c = community;
    this.byChannel = new Map(); // channelId -> [message], oldest first
    this.files = new Map(); // fileId -> {data, contentType, fileName}
    this.reactions = new Map(); // messageId -> Map(emoji -> Set(userId))
    this.seq = 0;
  }

  list(channelId) {
    if (!this.byChannel.has(channelId)) this.byChannel.set(channelId, []);
    return this.byChannel.get(channelId);
  }

  // A message record as the author's client sees it; reactions are per viewer.
  view(message, viewerId, users) {
    const author = users.get(message.author_id);
    const reactions = [...(this.reactions.get(message.id) ?? new Map())]
      .filter(([, who]) => who.size > 0)
      .map(([emoji, who]) => ({ emoji, count: who.size, reacted: who.has(viewerId) }));
    const reply = message.reply_to_id ? this.list(message.channel_id).find((m) => m.id === message.reply_to_id) : null;
    return {
      ...message,
      author: { nickname: author?.nickname ?? "", avatar_url: author?.avatar_url ?? "" },
      reactions,
      reply_to: reply ? { id: reply.id, author_nickname: users.get(reply.author_id)?.nickname ?? "", content: reply.content } : null,
    };
  }

  add(channelId, authorId, content, { replyToId = null, files = [], createdAt } = {}) {
    const message = {
      id: `cm${++this.seq}`,
      channel_id: channelId,
      author_id: authorId,
      content,
      reply_to_id: replyToId,
      created_at: createdAt ?? this.c.now(),
      edited_at: null,
      attachments: files.map((f) => {
        const fileId = randomUUID();
        this.files.set(fileId, { data: f.data, contentType: f.contentType || "application/octet-stream", fileName: f.filename });
        return { id: fileId, kind: KIND_OF(f.contentType || ""), url: `/media/chat/${fileId}`, file_name: f.filename };
      }),
    };
    this.list(channelId).push(message);
    return message;
  }

  // Up to limit messages before the given one, newest first.
  page(channelId, before, limit) {
    let items = this.list(channelId);
    if (before) {
      const at = items.findIndex((m) => m.id === before);
      items = at >= 0 ? items.slice(0, at) : [];
    }
    return items.slice(-limit).reverse();
  }
}

export function messagesOf(community) {
  community.messages ??= new ChannelMessages(community);
  return community.messages;
}

// The events of a new, changed or removed message.
export function announceMessage(state, community, serverId, type, message, users) {
  const topic = topicName("channelMessages", { channelId: message.channel_id });
  const data = type === "deleted" ? { id: message.id, channel_id: message.channel_id } : messagesOf(community).view(message, "", users);
  const event = { created: EVENTS.channelMessageCreated, updated: EVENTS.channelMessageUpdated, deleted: EVENTS.channelMessageDeleted }[type];
  state.publish(topic, event, data);
  if (type !== "created") return;
  for (const member of community.members.get(serverId) ?? []) {
    if (member.user_id === message.author_id) continue;
    const counts = community.unreadOf(member.user_id);
    counts.set(message.channel_id, (counts.get(message.channel_id) ?? 0) + 1);
    state.publish(topicName("channelsUnread", { userId: member.user_id }), EVENTS.channelUnread, {
      server_id: serverId,
      channel_id: message.channel_id,
      kind: "message.created",
      delta: 1,
    });
  }
}
