// The service routes, window events and storage keys of the native screen
// share. The routes are the voice channel's token route and the media
// quality policy of the service contract.
import type { QueryParams, PathParams } from "../../service/routes";

export type ServiceRequest = {
  route: "voiceServerToken" | "livekitPolicy";
  params?: PathParams;
  query?: QueryParams;
  body?: unknown;
};

export const screenShareRequests = {
  // POST {native_screen_publish: true}: room credentials for the native sender
  nativePublishToken: (serverId: string, channelId: string, body: unknown): ServiceRequest => ({
    route: "voiceServerToken",
    params: { serverId, channelId },
    body,
  }),
  // GET the server's media quality policy
  policy: (serverId: string, channelId: string): ServiceRequest => ({
    route: "livekitPolicy",
    query: { server_id: serverId, channel_id: channelId },
  }),
} as const;

export const NATIVE_PUBLISH_TOKEN_BODY = { native_screen_publish: true } as const;

// The host's events the panel hears (beside the page events it hears: the
// voice room's share commands, the leave, the blocked session, the server
// that became unavailable, the voice record and the layout flags).
export const screenShareHeardEvents = {
  nativeOpen: "desktop:native-screen-capture:open",
  publishRoom: "desktop:native-screen-publish-room",
  publishContext: "desktop:native-screen-publish-context",
  storage: "storage",
} as const;

// Notices the panel raises for the rest of the page.
export const screenShareRaisedEvents = {
  start: "desktop:native-screen-capture:start",
  publishBridge: "desktop:native-screen-capture:publish-bridge",
  publisher: "desktop:native-screen-capture:publisher",
  roomBound: "desktop:native-screen-capture:room-bound",
  session: "desktop:native-screen-capture:session",
  stop: "desktop:native-screen-capture:stop",
  error: "desktop:native-screen-capture:error",
} as const;

export const screenShareStorageKeys = {
  voiceUi: "vl:voiceUi",
  authBlocked: "vl:auth:blocked",
  banLayout: "vl:hub-ban-layout",
  emptyLayout: "vl:hub-empty-layout",
} as const;
