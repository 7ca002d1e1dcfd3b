// What the voice and notification tabs listen to: preference changes, the
// engine's diagnostics and device changes.
import { DIAGNOSTICS_KEY } from "../records/diagnostics";
import { readVoicePrefs, VOICE_PREFS_KEY, type VoicePrefs } from "../../../service/voice/voicePrefs";
import { DIAGNOSTICS_REREAD_MS, readEngineSnapshot, throttled, type EngineSnapshot } from "./snapshot";
import { onPageEvent } from "../../../service/pageEvents";

// Re-reads the preferences on their event and on storage events, passing on
// only results whose JSON text changed.
export function followVoicePrefs(onChange: (prefs: VoicePrefs) => void, target: Window = window): () => void {
  let text = JSON.stringify(readVoicePrefs());
  const reread = () => {
    const prefs = readVoicePrefs();
    const next = JSON.stringify(prefs);
    if (next === text) return;
    text = next;
    onChange(prefs);
  };
  const onStorage = (e: StorageEvent) => {
    if (e.key === null || e.key === VOICE_PREFS_KEY) reread();
  };
  const offPrefs = onPageEvent("voicePrefs", reread, { target });
  target.addEventListener("storage", onStorage);
  return () => {
    offPrefs();
    target.removeEventListener("storage", onStorage);
  };
}

// Reads the diagnostics at start and then at most once per 480 ms on their
// event or a storage event.
export function followDiagnostics(onChange: (snapshot: EngineSnapshot | null) => void, target: Window = window, now: () => number = Date.now): () => void {
  let stopped = false;
  const timers: ReturnType<typeof setTimeout>[] = [];
  const reread = throttled(() => !stopped && onChange(readEngineSnapshot()), DIAGNOSTICS_REREAD_MS, {
    now,
    set: (cb, ms) => timers.push(setTimeout(cb, ms)),
  });
  const onStorage = (e: StorageEvent) => {
    if (e.key === null || e.key === DIAGNOSTICS_KEY) reread();
  };
  reread();
  const offDiagnostics = onPageEvent("voiceAudioDiagnostics", () => reread(), { target });
  target.addEventListener("storage", onStorage);
  return () => {
    stopped = true;
    timers.forEach(clearTimeout);
    offDiagnostics();
    target.removeEventListener("storage", onStorage);
  };
}

// The desktop program publishes its runtime record; opening the tab there
// asks for device access once.
export function hostRuntimePresent(): boolean {
  return typeof window !== "undefined" && (window as unknown as { __VL_DESKTOP_RUNTIME__?: unknown }).__VL_DESKTOP_RUNTIME__ !== undefined;
}
