// REST paths and realtime topics of servers, channels and unread counts,
// gathered here until they move into the shared service contract.

export const serversPaths = {
  listServers: () => "/servers",
  server: (serverId: string) => `/servers/${encodeURIComponent(serverId)}`,
  settingsSummary: (serverId: string) => `/servers/${encodeURIComponent(serverId)}/settings-summary`,
  permissionsMe: (serverId: string) => `/servers/${encodeURIComponent(serverId)}/permissions/me`,
  roles: (serverId: string) => `/servers/${encodeURIComponent(serverId)}/roles`,
  createServer: () => "/servers",
  channels: (serverId: string) => `/servers/${encodeURIComponent(serverId)}/channels`,
  channel: (serverId: string, channelId: string) =>
    `/servers/${encodeURIComponent(serverId)}/channels/${encodeURIComponent(channelId)}`,
  reorderChannels: (serverId: string) => `/servers/${encodeURIComponent(serverId)}/channels/reorder`,
  categories: (serverId: string) => `/servers/${encodeURIComponent(serverId)}/categories`,
  category: (serverId: string, categoryId: string) =>
    `/servers/${encodeURIComponent(serverId)}/categories/${encodeURIComponent(categoryId)}`,
  reorderCategories: (serverId: string) => `/servers/${encodeURIComponent(serverId)}/categories/reorder`,
  members: (serverId: string) => `/servers/${encodeURIComponent(serverId)}/members`,
  unreadCounts: () => "/users/me/channel-unreads",
  markChannelRead: (channelId: string) => `/channels/${encodeURIComponent(channelId)}/read`,
} as const;

// Methods: GET list/server/settingsSummary/permissionsMe/roles/members/unreadCounts;
// POST createServer/channels/categories/markChannelRead; PATCH channel, category,
// reorderChannels, reorderCategories; DELETE channel, category.

export const serversTopics = {
  unread: (userId: string) => `channels-unread:${userId}`,
  structure: (serverId: string) => `server:${serverId}:structure`,
  streamRoom: (serverId: string) => `server:${serverId}:stream-room`,
} as const;

export const serversEventTypes = {
  unread: "channel.unread",
  streamRoomUpdated: "stream.room.updated",
} as const;

export const serversWindowEvents = {
  serversChanged: "vl:servers:changed",
  serversCreate: "vl:servers:create",
  autoJoinIntent: "vl:voice:autojoin-intent",
  voiceLeave: "vl:voice:leave",
  streamRoomState: "vl:stream-room:state",
} as const;
