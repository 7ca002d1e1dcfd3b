// The page's own window events. Each one is declared here once: the name it
// carries on the window and the detail it holds. The page raises and hears
// them only through emitPageEvent and onPageEvent; the desktop host and the
// end-to-end scenarios use the names on the window as they are.
//
// Four of them have the name of the stored record whose change they announce
// (the blocked account, the two layout flags, the chat player's state). Both
// names stay as they are: the stored records are users' data, and the events
// keep the names they are known by. No other event has a storage key's name.

type VoiceChannel = { serverId: string; channelId: string };

export interface PageEventMap {
  // The API client: the sign-in is no longer valid / the account is blocked.
  authInvalid: undefined;
  authBlocked: { rawMessage: string };
  // The session's blocked state and the signed-in user's status.
  sessionBlocked: { reason: string };
  userStatus: { status: string; userId?: string };
  // The voice connection.
  voiceLeave: (Partial<VoiceChannel> & { reason?: string }) | undefined;
  voicePresenceLocal: VoiceChannel & { action: "join" | "leave" | "update"; selfMuted?: boolean; selfDeafened?: boolean };
  voicePresenceSync: { serverId: string };
  voiceServerModeration: { serverMuted?: boolean; serverDeafened?: boolean };
  voiceAutoJoinIntent: VoiceChannel & { channelName?: string };
  // Controls of the voice room, raised by its buttons and menus.
  voiceMicToggle: undefined;
  voiceDeafenToggle: undefined;
  voiceCamToggle: undefined;
  voiceScreen: undefined;
  voiceScreenOpen: Record<string, never> | undefined;
  voiceScreenHint: undefined;
  // The voice records changed; readers re-read the record itself.
  voicePrefs: object;
  voiceParticipantPrefs: { userId: string; entry: unknown };
  voiceAudioDiagnostics: object | null;
  voiceUi: undefined;
  // Servers and their members.
  serverUnavailable: { serverId: string; reason: string; source?: string; message?: string };
  serversChanged: undefined;
  serversCreate: undefined;
  serverMembersUpdated: { serverId: string; members: Record<string, unknown> };
  // The layout flags of the open server.
  hubBanLayout: { hubId: string; banned: boolean; platformBlocked: boolean };
  hubEmptyLayout: { hubId: string; empty: boolean };
  mobileNavigate: { railSection?: string; screen?: string };
  // Stream rooms.
  streamRoomFullscreen: { fullscreen: boolean };
  streamRoomState: VoiceChannel & { isLive: boolean };
  // The chat's audio player, with its whole state.
  chatPlayerState: object;
}

export type PageEvent = keyof PageEventMap;
// The events that may be raised without a detail.
export type PageEventWithoutDetail = { [K in PageEvent]: undefined extends PageEventMap[K] ? K : never }[PageEvent];

export const pageEventNames = {
  authInvalid: "vl:auth:invalid",
  authBlocked: "vl:auth:blocked",
  sessionBlocked: "vl:session:blocked",
  userStatus: "vl:user-status",
  voiceLeave: "vl:voice:leave",
  voicePresenceLocal: "vl:voice-presence-local",
  voicePresenceSync: "vl:voice-presence-sync",
  voiceServerModeration: "vl:voice:server-moderation",
  voiceAutoJoinIntent: "vl:voice:autojoin-intent",
  voiceMicToggle: "vl:voice:mic-toggle",
  voiceDeafenToggle: "vl:voice:deafen-toggle",
  voiceCamToggle: "vl:voice:cam-toggle",
  voiceScreen: "vl:voice:screen",
  voiceScreenOpen: "vl:voice:screen-open",
  voiceScreenHint: "vl:voice:screen-hint",
  voicePrefs: "vl:voice-prefs",
  voiceParticipantPrefs: "vl:voice-participant-prefs",
  voiceAudioDiagnostics: "vl:voice-audio-diagnostics",
  voiceUi: "vl:voice-ui",
  serverUnavailable: "vl:server:unavailable",
  serversChanged: "vl:servers:changed",
  serversCreate: "vl:servers:create",
  serverMembersUpdated: "vl:server-members-updated",
  hubBanLayout: "vl:hub-ban-layout",
  hubEmptyLayout: "vl:hub-empty-layout",
  mobileNavigate: "vl:mobile:navigate",
  streamRoomFullscreen: "vl:stream-room:fullscreen",
  streamRoomState: "vl:stream-room:state",
  chatPlayerState: "vl:chat-player-state",
} as const satisfies { [K in PageEvent]: `vl:${string}` };

// The window, or a stand-in target in tests.
export type PageEventTarget = Pick<EventTarget, "dispatchEvent">;
export type PageEventSource = Pick<EventTarget, "addEventListener" | "removeEventListener">;

type EmitArgs<K extends PageEvent> = undefined extends PageEventMap[K]
  ? [detail?: PageEventMap[K], target?: PageEventTarget]
  : [detail: PageEventMap[K], target?: PageEventTarget];

export function emitPageEvent<K extends PageEvent>(event: K, ...[detail, target = window]: EmitArgs<K>): void {
  target.dispatchEvent(new CustomEvent(pageEventNames[event], { detail }));
}

// Raises an event whose detail comes from code that names the event itself.
export type PageEventAnnounce = <K extends PageEvent>(event: K, detail: PageEventMap[K]) => void;
export const announcePageEvent: PageEventAnnounce = (event, detail) => emitPageEvent(event, ...([detail] as EmitArgs<typeof event>));

export interface PageEventOptions {
  target?: PageEventSource;
  capture?: boolean;
}

// The handler gets the detail (null when the event came without one; events
// from outside the page may hold anything) and the event itself. Returns the
// unsubscribe.
export function onPageEvent<K extends PageEvent>(
  event: K,
  handler: (detail: PageEventMap[K] | null, event: Event) => void,
  { target = window, capture = false }: PageEventOptions = {},
): () => void {
  const name = pageEventNames[event];
  const listener = (e: Event) => handler((e as CustomEvent).detail ?? null, e);
  target.addEventListener(name, listener, capture);
  return () => target.removeEventListener(name, listener, capture);
}
