// The live voice engine's diagnostics as the voice settings read them:
// type-checked fields of the stored snapshot and whether it is live.
import { readVoiceDiagnostics } from "../records/diagnostics";
import { numberOrNull, record, text } from "../../../lib/decode";

export type EngineSnapshot = {
  updatedAt: number | null;
  microphoneLabel: string;
  appliedDeviceId: string;
  requestedMicrophoneId: string;
  runtime: {
    processorAttached: boolean;
    connectionState: string;
    rawLevel: number | null;
    postGainLevel: number | null;
    effectivePublishLevel: number | null;
    decisionThreshold: number | null;
    gateThreshold: number | null;
    gateState: string;
    gateOpen: boolean;
    studioRawVerified: boolean;
    studioRawReason: string;
    denoiseBackendRequested: string;
    denoiseBackendResolved: string;
    denoiseFallbackApplied: boolean;
    denoiseModelLoadError: string;
    denoisePerformanceRisk: string;
    dspPolicyReason: string;
    echoPolicyReason: string;
  };
};

const LIVE_MS = 4000;

type Rec = Record<string, unknown>;
const bool = (v: unknown) => v === true;

function time(v: unknown): number | null {
  if (typeof v === "number" && Number.isFinite(v)) return v;
  if (typeof v === "string") {
    const t = Date.parse(v);
    return Number.isFinite(t) ? t : null;
  }
  return null;
}

export function typedSnapshot(raw: unknown): EngineSnapshot | null {
  if (typeof raw !== "object" || raw === null || Array.isArray(raw)) return null;
  const r = raw as Rec;
  const rt = record(r.runtime);
  return {
    updatedAt: time(r.updatedAt),
    microphoneLabel: text(r.microphoneLabel),
    appliedDeviceId: text(record(r.applied).deviceId),
    requestedMicrophoneId: text(record(r.requested).microphoneId),
    runtime: {
      processorAttached: bool(rt.processorAttached),
      connectionState: text(rt.connectionState),
      rawLevel: numberOrNull(rt.rawLevel),
      postGainLevel: numberOrNull(rt.postGainLevel),
      effectivePublishLevel: numberOrNull(rt.effectivePublishLevel),
      decisionThreshold: numberOrNull(rt.decisionThreshold),
      gateThreshold: numberOrNull(rt.gateThreshold),
      gateState: text(rt.gateState),
      gateOpen: bool(rt.gateOpen),
      studioRawVerified: bool(rt.studioRawVerified),
      studioRawReason: text(rt.studioRawReason),
      denoiseBackendRequested: text(rt.denoiseBackendRequested),
      denoiseBackendResolved: text(rt.denoiseBackendResolved),
      denoiseFallbackApplied: bool(rt.denoiseFallbackApplied),
      denoiseModelLoadError: text(rt.denoiseModelLoadError),
      denoisePerformanceRisk: text(rt.denoisePerformanceRisk),
      dspPolicyReason: text(rt.dspPolicyReason),
      echoPolicyReason: text(rt.echoPolicyReason),
    },
  };
}

export function readEngineSnapshot(): EngineSnapshot | null {
  return typedSnapshot(readVoiceDiagnostics());
}

export function isLiveSnapshot(s: EngineSnapshot | null, now: number): boolean {
  return !!s && s.runtime.processorAttached && s.updatedAt !== null && now - s.updatedAt < LIVE_MS;
}

// When this page began: a record written before it is left over from an
// earlier page (a reload or quit mid-call), not from a room of this one.
export function pageStartedAt(): number {
  return typeof performance !== "undefined" && Number.isFinite(performance.timeOrigin) ? performance.timeOrigin : 0;
}

// A voice room connection is running or starting: the record says so and
// is live, written by this page or within the last 4 s (another tab's call).
export function callActive(s: EngineSnapshot | null, now: number = Date.now(), pageStart: number = pageStartedAt()): boolean {
  const state = s?.runtime.connectionState;
  if (state !== "connected" && state !== "connecting") return false;
  const at = s!.updatedAt;
  return at !== null && (at >= pageStart || now - at < LIVE_MS);
}

// Re-reads at most once per interval: the first request runs at once, later
// ones inside the window run once at its end.
export function throttled(run: () => void, intervalMs: number, timers: { now: () => number; set: (cb: () => void, ms: number) => unknown }) {
  let last = -Infinity;
  let pending = false;
  return () => {
    if (pending) return;
    const wait = last + intervalMs - timers.now();
    if (wait <= 0) {
      last = timers.now();
      run();
      return;
    }
    pending = true;
    timers.set(() => {
      pending = false;
      last = timers.now();
      run();
    }, wait);
  };
}

export const DIAGNOSTICS_REREAD_MS = 480;
