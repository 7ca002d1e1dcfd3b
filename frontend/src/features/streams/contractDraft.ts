// REST paths and realtime topics of stream rooms, gathered here until they
// move into the shared service contract.

const e = encodeURIComponent;
const room = (serverId: string, channelId: string) =>
  `/servers/${e(serverId)}/channels/${e(channelId)}/stream-room`;

export const streamPaths = {
  // GET room state
  roomState: room,
  // POST viewer token
  viewerToken: (serverId: string, channelId: string) => `${room(serverId, channelId)}/token`,
  // POST {profile_key, refresh}
  ingress: (serverId: string, channelId: string) => `${room(serverId, channelId)}/ingress`,
  // POST stop the broadcast
  stop: (serverId: string, channelId: string) => `${room(serverId, channelId)}/stop`,
} as const;

export const streamTopics = {
  room: (serverId: string) => `server:${serverId}:stream-room`,
} as const;

export const streamEventTypes = {
  updated: "stream.room.updated",
  error: "stream.room.error",
} as const;

export const streamWindowEvents = {
  state: "vl:stream-room:state",
  fullscreen: "vl:stream-room:fullscreen",
  windowState: "desktop:window-state",
} as const;
