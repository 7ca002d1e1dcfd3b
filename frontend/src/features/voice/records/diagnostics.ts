// The last audio diagnostics snapshot ("vl:voiceAudioDiagnostics", kept in
// the page only; page event voiceAudioDiagnostics).
import { readJson, removeKey, writeText } from "../../../service/voice/storage";
import { emitPageEvent } from "../../../service/pageEvents";

export const DIAGNOSTICS_KEY = "vl:voiceAudioDiagnostics";

export function readVoiceDiagnostics(): unknown {
  const value = readJson(DIAGNOSTICS_KEY);
  return value === undefined ? null : value;
}

export function writeVoiceDiagnostics(record: unknown): void {
  if (record === null || record === undefined) removeKey(DIAGNOSTICS_KEY);
  else writeText(DIAGNOSTICS_KEY, JSON.stringify(record));
  emitPageEvent("voiceAudioDiagnostics", record ?? null);
}
