// The last audio diagnostics snapshot ("vl:voiceAudioDiagnostics", kept in
// the page only; event "vl:voice-audio-diagnostics").
import { announce, readJson, removeKey, writeText } from "./storage";

export const DIAGNOSTICS_KEY = "vl:voiceAudioDiagnostics";
export const DIAGNOSTICS_EVENT = "vl:voice-audio-diagnostics";

export function readVoiceDiagnostics(): unknown {
  const value = readJson(DIAGNOSTICS_KEY);
  return value === undefined ? null : value;
}

export function writeVoiceDiagnostics(record: unknown): void {
  if (record === null || record === undefined) removeKey(DIAGNOSTICS_KEY);
  else writeText(DIAGNOSTICS_KEY, JSON.stringify(record));
  announce(DIAGNOSTICS_EVENT, record ?? null);
}
