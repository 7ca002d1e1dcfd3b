// The voice debug counters under the window global "__VL_VOICE_DEBUG__":
// nothing in the page reads them; they serve inspection from the console.

const COUNTERS = [
  "roomStateSyncCount", "publishVoiceUiCount", "voiceUiStableWrites", "voiceUiLiveWrites", "voiceUiStableBytes", "voiceUiLiveBytes",
  "voiceUiStableEventDispatches", "voiceUiLiveEventDispatches", "sidebarRenderCount", "userPanelRenderCount", "voiceGridRenderCount",
  "presenceWsMessageCount", "presenceLocalEventCount", "presenceAppliedCount", "activeSpeakersChangedCount", "isSpeakingChangedCount",
  "domMediaScanCount", "domMediaScanLastDuration", "syncRoomStateLastDuration", "publishVoiceUiLastDuration",
  "applyParticipantAudioPrefsLastDuration", "scheduleSyncRoomStateCount", "voiceRealtimeStoreEmits", "realtimeResyncCount",
  "presenceStaleTransitions",
] as const;

export type VoiceDebug = Record<string, unknown> & {
  snapshot(): Record<string, unknown>;
  dump(): Record<string, unknown>;
  reset(): Record<string, unknown>;
};

const GLOBAL = "__VL_VOICE_DEBUG__";
const OPERATIONS = new Set(["snapshot", "dump", "reset"]);

function deepCopy(debug: VoiceDebug): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const [key, value] of Object.entries(debug)) if (!OPERATIONS.has(key)) out[key] = structuredClone(value);
  return out;
}

function zeroed(): Record<string, unknown> {
  const out: Record<string, unknown> = { voiceGridCardRenderCountByUser: {}, transport: {}, topics: {}, speaking: {} };
  for (const name of COUNTERS) out[name] = 0;
  return out;
}

export function voiceDebug(host: Record<string, unknown> = window as unknown as Record<string, unknown>): VoiceDebug {
  const existing = host[GLOBAL] as VoiceDebug | undefined;
  if (existing && typeof existing.snapshot === "function") return existing;
  const debug = zeroed() as VoiceDebug;
  debug.snapshot = () => deepCopy(debug);
  debug.dump = () => deepCopy(debug);
  debug.reset = () => {
    for (const key of Object.keys(debug)) if (!OPERATIONS.has(key)) delete debug[key];
    Object.assign(debug, zeroed());
    return deepCopy(debug);
  };
  host[GLOBAL] = debug;
  return debug;
}

export function debugIncrement(name: string, n = 1, debug: VoiceDebug = voiceDebug()): void {
  debug[name] = (typeof debug[name] === "number" ? (debug[name] as number) : 0) + n;
}

export function debugSet(name: string, value: unknown, debug: VoiceDebug = voiceDebug()): void {
  debug[name] = value;
}

export function debugAdd(name: string, amount: number, debug: VoiceDebug = voiceDebug()): void {
  if (amount >= 0) debugIncrement(name, amount, debug);
}

export function debugDuration(name: string, startedAt: number, now: number, debug: VoiceDebug = voiceDebug()): void {
  debug[name] = Math.max(0, now - startedAt);
}

export function utf8Length(text: string): number {
  return new TextEncoder().encode(text).length;
}

// One more under the user's id in a counter kept per user ("unknown" for a
// blank id).
export function debugIncrementFor(name: string, userId: string, debug: VoiceDebug = voiceDebug()): void {
  const current = debug[name];
  const counts = typeof current === "object" && current !== null ? (current as Record<string, number>) : {};
  const key = userId.trim() || "unknown";
  counts[key] = (counts[key] ?? 0) + 1;
  debug[name] = counts;
}

// The page's monotonic clock, for the durations above.
export function debugNow(): number {
  return typeof performance !== "undefined" && typeof performance.now === "function" ? performance.now() : Date.now();
}
