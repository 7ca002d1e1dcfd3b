// Where the realtime client reports its socket's lifecycle, each topic's
// subscription state and the time of each delivered event. The realtime
// health store sets itself as the reporter; until then reports go nowhere.

export type RealtimeSocketState = "idle" | "connecting" | "reconnecting" | "open" | "closed";
export type RealtimeTopicState = "subscribing" | "resubscribing" | "subscribed" | "unsubscribed";

export type RealtimeHealthReporter = {
  socket: (state: RealtimeSocketState, detail?: { reconnect?: boolean }) => void;
  topic: (topic: string, state: RealtimeTopicState, detail?: { resubscribed?: boolean }) => void;
  event: (topic: string, at: number) => void;
};

let reporter: RealtimeHealthReporter | null = null;

export function setRealtimeHealthReporter(next: RealtimeHealthReporter | null) {
  reporter = next;
}

// Forwards to the reporter set at the time of each report.
export const realtimeHealth: RealtimeHealthReporter = {
  socket: (state, detail) => reporter?.socket(state, detail),
  topic: (topic, state, detail) => reporter?.topic(topic, state, detail),
  event: (topic, at) => reporter?.event(topic, at),
};
