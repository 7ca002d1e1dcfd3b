// The part of the realtime client the features use: a topic subscription that
// delivers each frame as text. The page's realtime client fits this shape.

export interface TopicHandlers {
  onMessage: (event: { data: string }) => void;
  onClose?: () => void;
}

export interface TopicSubscription {
  readonly readyState: number;
  send: (text: string) => void;
  close: () => void;
}

export interface TopicSubscriber {
  subscribe(topic: string, handlers: TopicHandlers): Promise<TopicSubscription>;
}

export interface RealtimeEvent {
  channel_id: string;
  type: string;
  data: Record<string, unknown>;
}

const OPEN = 1;

// Frames that are not JSON objects, or whose op is not "event", are ignored.
export function parseRealtimeEvent(text: string): RealtimeEvent | null {
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    return null;
  }
  return realtimeEventOf(parsed);
}

// The same of a frame the realtime client parsed already.
export function realtimeEventOf(parsed: unknown): RealtimeEvent | null {
  if (!parsed || typeof parsed !== "object" || Array.isArray(parsed)) return null;
  const frame = parsed as Record<string, unknown>;
  if (frame.op !== "event" || typeof frame.type !== "string") return null;
  const data = frame.data && typeof frame.data === "object" && !Array.isArray(frame.data) ? frame.data : {};
  return {
    channel_id: typeof frame.channel_id === "string" ? frame.channel_id : "",
    type: frame.type,
    data: data as Record<string, unknown>,
  };
}

// Leaving a topic: the unsubscribe frame goes out first while the handle is open.
export function leaveTopic(handle: TopicSubscription, topic: string): void {
  if (handle.readyState === OPEN) {
    try {
      handle.send(JSON.stringify({ op: "unsubscribe", channel_id: topic }));
    } catch {
      // The socket is going away anyway.
    }
  }
  handle.close();
}
