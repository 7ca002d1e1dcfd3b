// REST paths of the server layout and channel page, gathered here until they
// move into the shared service contract.

const e = encodeURIComponent;

export const layoutPaths = {
  // DELETE
  leaveServer: (serverId: string) => `/servers/${e(serverId)}/membership`,
  // GET
  banStatus: (serverId: string) => `/servers/${e(serverId)}/ban-status`,
  // GET
  platformBlockStatus: (serverId: string) => `/servers/${e(serverId)}/platform-block-status`,
  // GET (first server on /hub, voice names refresh)
  listServers: () => "/servers",
  server: (serverId: string) => `/servers/${e(serverId)}`,
} as const;

export const layoutWindowEvents = {
  banLayout: "vl:hub-ban-layout",
  emptyLayout: "vl:hub-empty-layout",
  serversChanged: "vl:servers:changed",
  serversCreate: "vl:servers:create",
  serverUnavailable: "vl:server:unavailable",
  autoJoinIntent: "vl:voice:autojoin-intent",
  streamRoomState: "vl:stream-room:state",
  streamRoomFullscreen: "vl:stream-room:fullscreen",
  mobileNavigate: "vl:mobile:navigate",
} as const;
