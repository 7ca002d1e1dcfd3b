// A set of realtime topics held together over the page's realtime client:
// every topic subscribed or none, each frame handed to the topic's handler
// as the client read it, and the caller's retry rule applied when a
// subscription fails or its socket closes. Every screen and store that
// follows topics holds them this way (useRealtimeTopics keeps such a set
// for the life of a component).
import type { RealtimeServerFrame } from "../contract";
import type { RealtimeHandlers, RealtimeSubscription } from "./RealtimeClient";

export type TopicHandler<Data = any> = (frame: RealtimeServerFrame<Data>) => void;
export type TopicHandlers = Record<string, TopicHandler>;

// Why the set is subscribed again: a subscribe failed, or a socket closed
// under a subscription.
export type RetryCause = "failed" | "closed";

// Milliseconds before the next try, by the number of tries already made in
// a row and what ended the last; null gives up.
export type RetryRule = (retries: number, cause: RetryCause) => number | null;

export type TopicSetOptions = {
  // A close leaves the subscriptions with the client, which subscribes them
  // again on its next socket and calls onOpen then; the retry rule is asked
  // about failed subscribes only. Otherwise a close ends the set's
  // subscriptions and asks the rule when to subscribe them anew.
  keepOnClose?: boolean;
  // Before each round of subscribes.
  onAttempt?: () => void;
  // Every topic of the round is subscribed.
  onHeld?: () => void;
  // A subscribe of the round failed; none of the round is kept.
  onFailed?: () => void;
  onOpen?: (topic: string) => void;
  onClose?: (topic: string) => void;
  // The clock of the retry waits (the page's own unless a caller's tests
  // drive their own).
  timers?: RetryTimers;
};

export type RetryTimers = {
  setTimeout: (fn: () => void, ms: number) => unknown;
  clearTimeout: (handle: unknown) => void;
};

const pageTimers: RetryTimers = {
  setTimeout: (fn, ms) => setTimeout(fn, ms),
  clearTimeout: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
};

export type TopicSet = { stop: () => void };

// What a holder needs of the client: a subscription it can end.
export type TopicClient = {
  subscribe: (topic: string, handlers: RealtimeHandlers) => Promise<Pick<RealtimeSubscription, "close">>;
};

// A frame's data read field by field: the data when it is an object, else
// no fields.
export function frameFields(frame: RealtimeServerFrame): Record<string, unknown> {
  const data = frame.data;
  return data && typeof data === "object" && !Array.isArray(data) ? (data as Record<string, unknown>) : {};
}

// Subscribes the topics and keeps them until stop(). handlerOf is asked at
// every frame, so handlers may change without a new subscription. Without
// a retry rule nothing is tried again.
export function holdTopics(
  client: TopicClient,
  topics: string[],
  handlerOf: (topic: string) => TopicHandler | undefined,
  retry: RetryRule = () => null,
  options: TopicSetOptions = {},
): TopicSet {
  let handles: Pick<RealtimeSubscription, "close">[] = [];
  const timers = options.timers ?? pageTimers;
  let retryTimer: unknown = null;
  let retries = 0;
  let ended = false;
  // Each attempt's number: callbacks of an older attempt are ignored.
  let round = 0;

  const endAll = () => {
    for (const handle of handles) handle.close();
    handles = [];
  };

  const scheduleRetry = (cause: RetryCause) => {
    if (ended || retryTimer !== null) return;
    round += 1;
    endAll();
    const delay = retry(retries, cause);
    if (delay === null) return;
    retryTimer = timers.setTimeout(() => {
      retryTimer = null;
      retries += 1;
      void subscribeAll();
    }, delay);
  };

  const subscribeOne = (topic: string, mine: number) =>
    client.subscribe(topic, {
      onMessage: ({ frame }) => {
        if (mine === round) handlerOf(topic)?.(frame);
      },
      onOpen: () => {
        if (mine === round) options.onOpen?.(topic);
      },
      onClose: () => {
        if (mine !== round) return;
        options.onClose?.(topic);
        if (!options.keepOnClose) scheduleRetry("closed");
      },
    });

  const subscribeAll = async () => {
    const mine = ++round;
    options.onAttempt?.();
    const settled = await Promise.allSettled(topics.map((topic) => subscribeOne(topic, mine)));
    const made = settled.flatMap((r) => (r.status === "fulfilled" ? [r.value] : []));
    if (ended || mine !== round || made.length < topics.length) {
      // Left while connecting, or one failed: none of these are kept.
      for (const handle of made) handle.close();
      if (ended || mine !== round) return;
      options.onFailed?.();
      scheduleRetry("failed");
      return;
    }
    handles = made;
    retries = 0;
    options.onHeld?.();
  };

  void subscribeAll();
  return {
    stop: () => {
      ended = true;
      round += 1;
      if (retryTimer !== null) timers.clearTimeout(retryTimer);
      endAll();
    },
  };
}
