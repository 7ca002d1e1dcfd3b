// A set of realtime topics held together over the page's realtime client:
// every topic subscribed or none, frames parsed once and handed to the
// topic's handler, and the caller's retry rule applied when a subscription
// fails or its socket closes. useRealtimeTopics keeps such a set for the
// life of a component.
import { useEffect, useRef } from "react";

import type { RealtimeServerFrame } from "../contract";
import { realtimeClient, type RealtimeClient, type RealtimeSubscription } from "./RealtimeClient";

export type TopicHandler<Data = any> = (frame: RealtimeServerFrame<Data>) => void;
export type TopicHandlers = Record<string, TopicHandler>;

// Milliseconds before the next try, by the number of tries already made in
// a row; null gives up.
export type RetryRule = (retries: number) => number | null;

export type TopicSet = { stop: () => void };

type SubscribeClient = Pick<RealtimeClient, "subscribe">;

export function parseServerFrame(text: string): RealtimeServerFrame | null {
  try {
    return serverFrameOf(JSON.parse(text));
  } catch {
    return null;
  }
}

function serverFrameOf(frame: unknown): RealtimeServerFrame | null {
  return frame && typeof frame === "object" && typeof (frame as { type?: unknown }).type === "string" ? (frame as RealtimeServerFrame) : null;
}

// Subscribes the topics and keeps them until stop(). handlerOf is asked at
// every frame, so handlers may change without a new subscription.
export function holdTopics(
  client: SubscribeClient,
  topics: string[],
  handlerOf: (topic: string) => TopicHandler | undefined,
  retry: RetryRule,
): TopicSet {
  let handles: RealtimeSubscription[] = [];
  let retryTimer: ReturnType<typeof setTimeout> | null = null;
  let retries = 0;
  let ended = false;
  // Each attempt's number: callbacks of an older attempt are ignored.
  let round = 0;

  const endAll = () => {
    for (const handle of handles) handle.close();
    handles = [];
  };

  const scheduleRetry = () => {
    if (ended || retryTimer) return;
    round += 1;
    endAll();
    const delay = retry(retries);
    if (delay === null) return;
    retryTimer = setTimeout(() => {
      retryTimer = null;
      retries += 1;
      void subscribeAll();
    }, delay);
  };

  const subscribeAll = async () => {
    const mine = ++round;
    const settled = await Promise.allSettled(
      topics.map((topic) =>
        client.subscribe(topic, {
          onMessage: (event) => {
            const frame = event.frame !== undefined ? serverFrameOf(event.frame) : parseServerFrame(event.data);
            if (frame && mine === round) handlerOf(topic)?.(frame);
          },
          onClose: () => {
            if (mine === round) scheduleRetry();
          },
        }),
      ),
    );
    const made = settled.flatMap((r) => (r.status === "fulfilled" ? [r.value] : []));
    if (ended || mine !== round || made.length < topics.length) {
      // Left while connecting, or one failed: none of these are kept.
      for (const handle of made) handle.close();
      if (!ended && mine === round) scheduleRetry();
      return;
    }
    handles = made;
    retries = 0;
  };

  void subscribeAll();
  return {
    stop: () => {
      ended = true;
      round += 1;
      if (retryTimer) clearTimeout(retryTimer);
      endAll();
    },
  };
}

// Holds the topics named by handlers' keys while enabled; a change of the
// topic names subscribes anew, a change of handlers alone does not.
export function useRealtimeTopics(
  handlers: TopicHandlers | null,
  options: { retry: RetryRule; client?: SubscribeClient },
) {
  const handlersRef = useRef(handlers);
  handlersRef.current = handlers;
  const retryRef = useRef(options.retry);
  retryRef.current = options.retry;
  const key = handlers ? Object.keys(handlers).sort().join("\n") : "";
  const client = options.client;
  useEffect(() => {
    if (!key) return;
    const set = holdTopics(
      client ?? realtimeClient(),
      key.split("\n"),
      (topic) => handlersRef.current?.[topic],
      (retries) => retryRef.current(retries),
    );
    return set.stop;
  }, [key, client]);
}
