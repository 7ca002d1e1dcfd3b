// The panel's forms of the host's capture records: a type-checked reading
// of what the host answers and the publisher merge (their initial values
// come from the shared record module).
import {
  initialBridge,
  initialCapabilities,
  initialPublisher,
  initialSession,
  type DesktopScreenCaptureCapabilities,
  type DesktopScreenCaptureNativePublisherState,
  type DesktopScreenCapturePublishBridgeState,
  type DesktopScreenCaptureSession,
  type ScreenShareSource,
} from "../../platform/captureRecords";
import { isRecord } from "../../lib/decode";

export { initialBridge, initialCapabilities, initialPublisher, initialSession };

export type Capabilities = DesktopScreenCaptureCapabilities;
export type Session = DesktopScreenCaptureSession;
export type BridgeState = DesktopScreenCapturePublishBridgeState;
export type PublisherState = DesktopScreenCaptureNativePublisherState;
// The host's source records carry no height; one that does is limited by it.
export type Source = ScreenShareSource & { height?: number };

export type PublishContext = {
  liveKitUrl: string;
  token: string;
  roomName: string;
  serverId: string;
  channelId: string;
  serverName: string;
  channelName: string;
  desktopSenderBootstrapJson: string;
};

export type CaptureProfile = {
  width: number;
  height: number;
  frameRate: number;
  bitrateKbps: number;
  contentHint: string;
};

// Reads a host answer field by field against a template: a field of the
// wrong type (or a number that is not finite) takes the template's value.
export function readAs<T extends object>(template: T, value: unknown): T {
  const source = isRecord(value) ? value : {};
  const out: Record<string, unknown> = {};
  for (const [key, fallback] of Object.entries(template)) {
    const field = source[key];
    if (Array.isArray(fallback)) {
      out[key] = Array.isArray(field) ? field.filter((item) => typeof item === "string") : fallback;
    } else if (typeof fallback === "number") {
      out[key] = typeof field === "number" && Number.isFinite(field) ? field : fallback;
    } else {
      out[key] = typeof field === typeof fallback ? field : fallback;
    }
  }
  return out as T;
}

export const readCapabilities = (value: unknown) => readAs(initialCapabilities(), value);
export const readSession = (value: unknown) => readAs(initialSession(), value);
export const readBridge = (value: unknown) => readAs(initialBridge(), value);

const SOURCE_TEMPLATE: ScreenShareSource = {
  id: "",
  label: "",
  kind: "",
  thumbnailDataUrl: "",
  appName: "",
  displayName: "",
  supportsSystemAudio: false,
  requiresSystemPicker: false,
  available: false,
  unavailableReason: "",
};

export function readSources(value: unknown): Source[] {
  if (!Array.isArray(value)) return [];
  return value.filter(isRecord).map((item) => {
    const source: Source = readAs(SOURCE_TEMPLATE, item);
    if (typeof item.height === "number" && Number.isFinite(item.height) && item.height > 0) source.height = item.height;
    return source;
  });
}

// Fields of the publisher record that keep their last known value when an
// answer brings none: frame counters above 0, sample times, formats and the
// backend's last error.
const KEPT_COUNTERS = ["observedVideoFrames", "observedAudioFrames"] as const;
const KEPT_TEXTS = [
  "lastVideoSampleAt",
  "lastAudioSampleAt",
  "lastVideoFormat",
  "videoFeedFormat",
  "lastAudioFormat",
  "audioFeedFormat",
  "backendLastError",
] as const;

export function mergePublisher(kept: PublisherState, answer: unknown): PublisherState {
  const next = readAs(initialPublisher(), answer);
  for (const key of KEPT_COUNTERS) if (!(next[key] > 0) && kept[key] > 0) next[key] = kept[key];
  for (const key of KEPT_TEXTS) if (!next[key] && kept[key]) next[key] = kept[key];
  return next;
}

export function errorMessage(err: unknown): string {
  if (err instanceof Error) return err.message;
  if (typeof err === "string") return err;
  if (isRecord(err) && typeof err.message === "string") return err.message;
  return "";
}
