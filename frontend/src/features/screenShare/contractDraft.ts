// The token request's body, window events and storage keys of the native
// screen share. Its service calls are the voice channel's token route and the
// media quality policy of the service contract.

// The body of the token request that asks for room credentials for the
// native sender.
export const NATIVE_PUBLISH_TOKEN_BODY = { native_screen_publish: true } as const;

// The host's events the panel hears (beside the page events it hears: the
// voice room's share commands, the leave, the user's own leave of a channel,
// the blocked session, the server that became unavailable, the voice record
// and the layout flags).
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
