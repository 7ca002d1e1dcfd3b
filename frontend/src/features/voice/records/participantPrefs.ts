// Per-participant playback preferences ("vl:voiceParticipantPrefs", mirrored
// to the host's store; page event voiceParticipantPrefs).
import { clampNumber, readJson, writeText } from "../../../service/voice/storage";
import { flag, isRecord } from "../../../lib/decode";
import { emitPageEvent } from "../../../service/pageEvents";

export const PARTICIPANT_PREFS_KEY = "vl:voiceParticipantPrefs";

export type ParticipantPrefs = { muted: boolean; volume: number };

function normaliseEntry(raw: unknown): ParticipantPrefs {
  const r = isRecord(raw) ? raw : {};
  return { muted: flag(r.muted, false), volume: clampNumber(r.volume, 0, 200, 100) };
}

export function readParticipantPrefsMap(): Record<string, ParticipantPrefs> {
  const stored = readJson(PARTICIPANT_PREFS_KEY);
  const map: Record<string, ParticipantPrefs> = {};
  if (!isRecord(stored)) return map;
  for (const [userId, entry] of Object.entries(stored)) map[userId] = normaliseEntry(entry);
  return map;
}

export function readParticipantPrefs(userId: string): ParticipantPrefs {
  return readParticipantPrefsMap()[userId] ?? normaliseEntry(undefined);
}

export function updateParticipantPrefs(userId: string, patch: Partial<ParticipantPrefs>): ParticipantPrefs {
  const map = readParticipantPrefsMap();
  const entry = normaliseEntry({ ...(map[userId] ?? {}), ...patch });
  map[userId] = entry;
  writeText(PARTICIPANT_PREFS_KEY, JSON.stringify(map));
  emitPageEvent("voiceParticipantPrefs", { userId, entry });
  return entry;
}
