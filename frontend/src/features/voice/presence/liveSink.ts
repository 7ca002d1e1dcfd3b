// Hands the live part of the voice interface record (participants,
// speakers, their flags) to the realtime store.
import { setVoiceUiLiveSink } from "../../../service/voice/voiceUi";
import type { VoiceRealtimeStore } from "./realtimeStore";

export function installVoiceLiveSink(store: VoiceRealtimeStore): () => void {
  setVoiceUiLiveSink({
    publish: (live) => store.setParticipants(live),
    resetParticipants: () => store.clearParticipants(),
  });
  return () => setVoiceUiLiveSink(null);
}
