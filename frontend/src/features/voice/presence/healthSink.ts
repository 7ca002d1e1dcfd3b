// Hands the realtime client's socket and topic reports to the voice realtime
// store. Delivered events are marked on the topics of the kinds the store
// knows; chat and notification topics carry floods the store has no use for.
import { setRealtimeHealthReporter } from "../../../service/realtime/health";
import { topicKind, type VoiceRealtimeStore } from "./realtimeStore";

export function installRealtimeHealth(store: VoiceRealtimeStore): () => void {
  setRealtimeHealthReporter({
    socket: (state, detail) => store.setSocketLifecycle(state, detail?.reconnect === true),
    topic: (topic, state, detail) => store.setTopicSubscription(topic, state, detail?.resubscribed === true),
    event: (topic) => {
      if (topicKind(topic) !== "unknown") store.markTopicMessage(topic);
    },
  });
  return () => setRealtimeHealthReporter(null);
}
