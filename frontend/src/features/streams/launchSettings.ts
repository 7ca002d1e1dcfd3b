import type { StreamProfile } from "./records";

// Launch settings of a stream room: the chosen profile and how secrets show.

export const DEFAULT_PROFILE_KEY = "720p30";
export const MASK = "••••••";
export const EMPTY_SECRET = "—";
export const COPIED_FOR_MS = 1400;

export function defaultProfileKey(profiles: readonly StreamProfile[]): string {
  return profiles[0]?.key || DEFAULT_PROFILE_KEY;
}

export function planLabel(plan: string): string {
  return plan.trim() ? plan.toUpperCase() : "FREE";
}

export function inputTypeLabel(type: string): string {
  return type === "whip" ? "WHIP" : type === "rtmp" ? "RTMP" : "";
}

// The WHIP token shows its first and last 4 characters.
export function maskToken(token: string): string {
  if (!token) return EMPTY_SECRET;
  return `${token.slice(0, 4)}${MASK}${token.slice(-4)}`;
}

// A stream key of at most 12 characters shows whole; a longer one its first and last 6.
export function maskStreamKey(key: string): string {
  if (!key) return EMPTY_SECRET;
  return key.length <= 12 ? key : `${key.slice(0, 6)}${MASK}${key.slice(-6)}`;
}
