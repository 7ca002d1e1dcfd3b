// A held set of realtime topics for the life of a component.
import { useEffect, useRef } from "react";

import { realtimeClient } from "./RealtimeClient";
import { holdTopics, type RetryRule, type TopicClient, type TopicHandlers } from "./topics";

// Holds the topics named by handlers' keys while enabled; a change of the
// topic names subscribes anew, a change of handlers alone does not.
export function useRealtimeTopics(
  handlers: TopicHandlers | null,
  options: { retry: RetryRule; client?: TopicClient },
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
      (retries, cause) => retryRef.current(retries, cause),
    );
    return set.stop;
  }, [key, client]);
}
