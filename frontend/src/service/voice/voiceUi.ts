// The voice interface record ("vl:voiceUi", kept in the page only; page
// event voiceUi): the state of the current voice connection for every
// screen. Its live part (participants, speakers) is never stored; it goes to
// the voice realtime store through the sink that store installs.
import { debugAdd, debugIncrement, utf8Length } from "./debugCounters";
import { readJson, readText, removeKey, writeText } from "./storage";
import { isRecord } from "../../lib/decode";
import { emitPageEvent, onPageEvent } from "../pageEvents";

export const VOICE_UI_KEY = "vl:voiceUi";

export type VoiceUiStatus = "connected" | "connecting" | "disconnected";

export type VoiceUiRecord = {
  active?: boolean;
  status?: VoiceUiStatus;
  micMuted?: boolean;
  deafened?: boolean;
  camEnabled?: boolean;
  serverMuted?: boolean;
  serverDeafened?: boolean;
  screenEnabled?: boolean;
  nativeScreenAudioEnabled?: boolean;
  pttActive?: boolean;
  streamQualityLabel?: string;
  screenPresetLabel?: string;
  transportLabel?: string;
  voicePriorityMode?: "protected" | "normal";
  serverName?: string;
  channelName?: string;
  serverPlan?: string;
  roomName?: string;
  liveKitUrl?: string;
  liveKitToken?: string;
  routePath?: string;
  scope?: "dm" | "server";
};

export type VoiceUiLive = {
  participantCount?: number;
  speakingUserIds?: string[];
  participantStates?: Record<string, { selfMuted?: boolean; selfDeafened?: boolean }>;
};

const FLAGS = ["active", "micMuted", "deafened", "camEnabled", "serverMuted", "serverDeafened", "screenEnabled", "nativeScreenAudioEnabled", "pttActive"] as const;
const TEXTS = ["streamQualityLabel", "screenPresetLabel", "transportLabel", "serverName", "channelName", "serverPlan", "roomName", "liveKitUrl", "liveKitToken", "routePath"] as const;
const LIVE_FIELDS = ["participantCount", "speakingUserIds", "participantStates"] as const;

export type VoiceUiLiveSink = { publish(live: VoiceUiLive): void; resetParticipants(): void };
let liveSink: VoiceUiLiveSink | null = null;

export function setVoiceUiLiveSink(sink: VoiceUiLiveSink | null): void {
  liveSink = sink;
}

export function typedVoiceUi(raw: unknown): VoiceUiRecord {
  const r = isRecord(raw) ? raw : {};
  const out: Record<string, unknown> = {};
  for (const key of FLAGS) if (typeof r[key] === "boolean") out[key] = r[key];
  for (const key of TEXTS) if (typeof r[key] === "string") out[key] = r[key];
  if (r.status === "connected" || r.status === "connecting" || r.status === "disconnected") out.status = r.status;
  if ("voicePriorityMode" in r) out.voicePriorityMode = r.voicePriorityMode === "protected" ? "protected" : "normal";
  if ("scope" in r) out.scope = r.scope === "dm" ? "dm" : "server";
  return out as VoiceUiRecord;
}

export function readVoiceUi(): VoiceUiRecord {
  return typedVoiceUi(readJson(VOICE_UI_KEY));
}

// Re-reads on every change and hands the selected value to the listener,
// unless the comparison says it equals the previous one.
export function subscribeVoiceUi<T>(
  selector: (record: VoiceUiRecord) => T,
  listener: (value: T) => void,
  isEqual: (a: T, b: T) => boolean = Object.is,
): () => void {
  let previous = selector(readVoiceUi());
  const onChange = () => {
    const next = selector(readVoiceUi());
    if (isEqual(previous, next)) return;
    previous = next;
    listener(next);
  };
  const onStorage = (event: StorageEvent) => {
    if (event.key === null || event.key === VOICE_UI_KEY) onChange();
  };
  const offRecord = onPageEvent("voiceUi", onChange);
  window.addEventListener("storage", onStorage);
  return () => {
    offRecord();
    window.removeEventListener("storage", onStorage);
  };
}

// The live part as its readers expect it: ids as sorted texts, states
// keyed by sorted id with only flag values kept.
function typedLive(record: VoiceUiLive): VoiceUiLive {
  const live: VoiceUiLive = {};
  if (typeof record.participantCount === "number" && Number.isFinite(record.participantCount)) live.participantCount = record.participantCount;
  if (Array.isArray(record.speakingUserIds)) live.speakingUserIds = record.speakingUserIds.map(String).sort();
  if (isRecord(record.participantStates)) {
    const states: NonNullable<VoiceUiLive["participantStates"]> = {};
    for (const id of Object.keys(record.participantStates).sort()) {
      const raw = record.participantStates[id] as unknown;
      const entry: { selfMuted?: boolean; selfDeafened?: boolean } = {};
      if (isRecord(raw)) {
        if (typeof raw.selfMuted === "boolean") entry.selfMuted = raw.selfMuted;
        if (typeof raw.selfDeafened === "boolean") entry.selfDeafened = raw.selfDeafened;
      }
      states[id] = entry;
    }
    live.participantStates = states;
  }
  return live;
}

function withoutLive(record: Record<string, unknown>): Record<string, unknown> {
  const out = { ...record };
  for (const key of LIVE_FIELDS) delete out[key];
  return out;
}

function writeStable(text: string): void {
  if (readText(VOICE_UI_KEY) === text) return;
  writeText(VOICE_UI_KEY, text);
  debugIncrement("voiceUiStableWrites");
  debugAdd("voiceUiStableBytes", utf8Length(text));
  emitPageEvent("voiceUi");
  debugIncrement("voiceUiStableEventDispatches");
}

export function patchVoiceUi(patch: Record<string, unknown>): void {
  const stable = withoutLive(patch);
  try {
    const stored = readJson(VOICE_UI_KEY);
    writeStable(JSON.stringify({ ...(isRecord(stored) ? stored : {}), ...stable }));
  } catch {
    try {
      writeStable(JSON.stringify(stable));
    } catch {
      // a failed patch is ignored
    }
  }
}

export function publishVoiceUi(record: VoiceUiRecord & VoiceUiLive): void {
  patchVoiceUi(record as Record<string, unknown>);
  const live = typedLive(record);
  if (Object.keys(live).length === 0 || !liveSink) return;
  debugIncrement("voiceUiLiveWrites");
  debugAdd("voiceUiLiveBytes", utf8Length(JSON.stringify(live)));
  liveSink.publish(live);
  debugIncrement("voiceUiLiveEventDispatches");
}

// Removing a record that is not there changes nothing and raises nothing.
export function clearVoiceUi(): void {
  if (readText(VOICE_UI_KEY) !== null) {
    removeKey(VOICE_UI_KEY);
    debugIncrement("voiceUiStableWrites");
    emitPageEvent("voiceUi");
    debugIncrement("voiceUiStableEventDispatches");
  }
  liveSink?.resetParticipants();
}
