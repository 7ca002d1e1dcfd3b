// REST paths, realtime topics and window events of the voice connection,
// presence, moderation and room loops. They move into the shared service
// contract once it exists; until then every call goes through an injected
// caller so that nothing here depends on the API client.

export type ServiceMethod = "GET" | "POST" | "PATCH" | "DELETE";
export type ServiceCaller = (method: ServiceMethod, path: string, body?: unknown) => Promise<unknown>;

const seg = (value: string) => encodeURIComponent(value);

export const voicePaths = {
  serverToken: (serverId: string, channelId: string) => `/servers/${seg(serverId)}/channels/${seg(channelId)}/livekit-token`,
  callToken: (threadId: string) => `/dm/${seg(threadId)}/livekit-token`,
  callStart: (threadId: string) => `/dm/${seg(threadId)}/call/start`,
  callEnd: (threadId: string) => `/dm/${seg(threadId)}/call/end`,
  user: (userId: string) => `/users/${seg(userId)}`,
  presence: (serverId: string) => `/servers/${seg(serverId)}/voice-presence`,
  presenceSelf: (serverId: string) => `/servers/${seg(serverId)}/voice-presence/self`,
  voiceMember: (serverId: string, userId: string) => `/servers/${seg(serverId)}/voice-members/${seg(userId)}`,
  voiceMemberDisconnect: (serverId: string, userId: string) => `/servers/${seg(serverId)}/voice-members/${seg(userId)}/disconnect`,
  permissionsMe: (serverId: string) => `/servers/${seg(serverId)}/permissions/me`,
  members: (serverId: string) => `/servers/${seg(serverId)}/members`,
  policy: (serverId: string, channelId: string) => `/livekit/policy?server_id=${seg(serverId)}&channel_id=${seg(channelId)}`,
  telemetry: () => "/livekit/telemetry",
} as const;

export const voiceTopics = {
  presence: (serverId: string) => `server:${serverId}:voice-presence`,
} as const;

export const PRESENCE_EVENT_TYPE = "voice.presence.updated";

export const voiceEvents = {
  presenceLocal: "vl:voice-presence-local",
  presenceSync: "vl:voice-presence-sync",
  leave: "vl:voice:leave",
  serverModeration: "vl:voice:server-moderation",
  micToggle: "vl:voice:mic-toggle",
  deafenToggle: "vl:voice:deafen-toggle",
  camToggle: "vl:voice:cam-toggle",
  screen: "vl:voice:screen",
  screenOpen: "vl:voice:screen-open",
  screenHint: "vl:voice:screen-hint",
} as const;

export const VOICE_STATE_KEY = "vl:voice:state";
export const MANUAL_LEAVE_KEY = "vl:voice:manualLeave";

export function errorMessage(err: unknown): string {
  if (err instanceof Error) return err.message;
  if (typeof err === "string") return err;
  return "";
}
