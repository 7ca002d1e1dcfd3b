// Playback volume and output routing of media elements.
import { playbackGain, type VoicePrefs } from "../records/voicePrefs";
import type { DeviceEnvironment } from "./environment";

type OutputRule = Pick<DeviceEnvironment, "userAgent" | "pageProtocol" | "pageHostName" | "elementSinkSupported">;

// Firefox cannot route elements reliably; elsewhere sink selection needs a
// secure page, and localhost counts as one.
export function outputSelectionSupported(env: OutputRule): boolean {
  const ua = env.userAgent.toLowerCase();
  if (ua.includes("firefox/") && !ua.includes("seamonkey/")) return false;
  if (env.pageProtocol.toLowerCase() !== "https:" && env.pageHostName.toLowerCase() !== "localhost") return false;
  return env.elementSinkSupported;
}

type SinkElement = Pick<HTMLMediaElement, "volume"> & { setSinkId?: (id: string) => Promise<void> };

export function applyElementPlayback(
  element: SinkElement,
  prefs: Pick<VoicePrefs, "speakerVolume" | "speakerBoost" | "speakerId">,
  env: OutputRule,
  factor = 1,
): void {
  try {
    const volume = playbackGain(prefs) * factor;
    element.volume = Number.isFinite(volume) ? Math.min(1, Math.max(0, volume)) : 0;
  } catch {
    // an element that refuses the volume keeps its own
  }
  if (!outputSelectionSupported(env) || typeof element.setSinkId !== "function") return;
  try {
    element.setSinkId(prefs.speakerId || "default").catch(() => {});
  } catch {
    // routing failures leave the element on its current output
  }
}

// Whether keyboard input goes into this element (push-to-talk ignores those).
export function isTypingTarget(target: EventTarget | null): boolean {
  if (!target || typeof (target as Element).tagName !== "string") return false;
  const el = target as HTMLElement;
  if (el.isContentEditable) return true;
  const tag = el.tagName.toLowerCase();
  return tag === "input" || tag === "textarea" || tag === "select";
}
