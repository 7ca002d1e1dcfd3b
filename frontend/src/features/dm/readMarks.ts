// Read marks of the open thread while its messages keep coming: one at once,
// then at most one more per interval, the last after the last message, so a
// flood of messages costs a handful of requests and still ends read.

export const READ_MARK_INTERVAL_MS = 1000;

export function readMarker(send: (threadId: string) => void, interval = READ_MARK_INTERVAL_MS) {
  const waiting = new Map<string, { again: boolean; timer: ReturnType<typeof setTimeout> }>();
  const mark = (threadId: string) => {
    const running = waiting.get(threadId);
    if (running) {
      running.again = true;
      return;
    }
    send(threadId);
    const entry = { again: false, timer: setTimeout(() => tick(threadId), interval) };
    waiting.set(threadId, entry);
  };
  const tick = (threadId: string) => {
    const entry = waiting.get(threadId);
    waiting.delete(threadId);
    if (entry?.again) mark(threadId);
  };
  return {
    mark,
    stop: () => {
      for (const entry of waiting.values()) clearTimeout(entry.timer);
      waiting.clear();
    },
  };
}
