// Storage keys the voice connection, presence, moderation and room loops
// share within the page.

export const VOICE_STATE_KEY = "vl:voice:state";
export const MANUAL_LEAVE_KEY = "vl:voice:manualLeave";

export function errorMessage(err: unknown): string {
  if (err instanceof Error) return err.message;
  if (typeof err === "string") return err;
  return "";
}
