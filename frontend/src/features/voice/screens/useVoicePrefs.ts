// The voice preferences as a screen shows them, re-read on their own event
// and on storage changes from other pages.
import { useEffect, useState } from "react";
import { readVoicePrefs, VOICE_PREFS_KEY, type VoicePrefs } from "../../../service/voice/voicePrefs";
import { onPageEvent } from "../../../service/pageEvents";

export function useVoicePrefs(): VoicePrefs {
  const [prefs, setPrefs] = useState<VoicePrefs>(readVoicePrefs);
  useEffect(() => {
    const reread = () => setPrefs(readVoicePrefs());
    const onStorage = (event: StorageEvent) => {
      if (event.key === null || event.key === VOICE_PREFS_KEY) reread();
    };
    const offPrefs = onPageEvent("voicePrefs", reread);
    window.addEventListener("storage", onStorage);
    return () => {
      offPrefs();
      window.removeEventListener("storage", onStorage);
    };
  }, []);
  return prefs;
}
