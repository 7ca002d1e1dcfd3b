// Window events and storage keys the voice connection, presence,
// moderation and room loops share within the page.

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
