// REST paths and realtime topics of the channel chat and the direct-message
// chat, gathered here until they move into the shared service contract.

const e = encodeURIComponent;

export const CHAT_PAGE_SIZE = 50;

export const chatPaths = {
  // GET newest page, or with `before` the page before that message.
  channelMessages: (channelId: string, before?: string) =>
    `/channels/${e(channelId)}/messages?limit=${CHAT_PAGE_SIZE}${before ? `&before=${e(before)}` : ""}`,
  // POST (JSON or multipart).
  sendChannelMessage: (channelId: string) => `/channels/${e(channelId)}/messages`,
  // PATCH edit, DELETE remove.
  channelMessage: (channelId: string, messageId: string) => `/channels/${e(channelId)}/messages/${e(messageId)}`,
  // POST react, DELETE unreact, body {emoji}.
  reactions: (channelId: string, messageId: string) =>
    `/channels/${e(channelId)}/messages/${e(messageId)}/reactions`,
  serverInvitePreview: (code: string) => `/invites/${e(code)}`,
  friendInvitePreview: (slug: string) => `/friends/invites/${e(slug)}`,
  acceptFriendInvite: (slug: string) => `/friends/invites/${e(slug)}/accept`,
  userProfile: (userId: string) => `/users/${e(userId)}`,
  directThread: (userId: string) => `/dm/direct/${e(userId)}`,
  dmMessages: (threadId: string, before?: string) =>
    `/dm/${e(threadId)}/messages?limit=${CHAT_PAGE_SIZE}${before ? `&before=${e(before)}` : ""}`,
  sendDmMessage: (threadId: string) => `/dm/${e(threadId)}/messages`,
  dmMessage: (threadId: string, messageId: string) => `/dm/${e(threadId)}/messages/${e(messageId)}`,
  dmRead: (threadId: string) => `/dm/${e(threadId)}/read`,
  dmCallEnd: (threadId: string) => `/dm/${e(threadId)}/call/end`,
} as const;

// A channel chat subscribes to the topic named by the channel id itself.
export const chatTopics = {
  channel: (channelId: string) => channelId,
} as const;

export const chatEventTypes = {
  created: "message.created",
  updated: "message.updated",
  deleted: "message.deleted",
  dmCreated: "dm.message.created",
  dmUpdated: "dm.message.updated",
  dmDeleted: "dm.message.deleted",
  dmCallStarted: "dm.call.started",
  dmCallEnded: "dm.call.ended",
} as const;

export const CHAT_TOPIC_RETRY_MS = { afterClose: 2500, afterFailure: 4000 } as const;
