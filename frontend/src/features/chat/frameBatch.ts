// Realtime events gathered and handed on once per animation frame, so that a
// flood of them costs one state change and one render per frame. A page in
// the background gets no frames: a timer then hands them on.

export type FrameScheduler = (run: () => void) => () => void;

const FALLBACK_MS = 100;

export const nextFrame: FrameScheduler = (run) => {
  let done = false;
  const once = () => {
    if (done) return;
    done = true;
    cancelAnimationFrame(frame);
    clearTimeout(timer);
    run();
  };
  const frame = requestAnimationFrame(once);
  const timer = setTimeout(once, FALLBACK_MS);
  return () => {
    done = true;
    cancelAnimationFrame(frame);
    clearTimeout(timer);
  };
};

export interface FrameBatch<T> {
  push: (item: T) => void;
  // Drops what is waiting (the consumer is gone).
  cancel: () => void;
}

export function frameBatch<T>(flush: (items: T[]) => void, schedule: FrameScheduler = nextFrame): FrameBatch<T> {
  let items: T[] = [];
  let waiting = false;
  let stop: () => void = () => undefined;
  return {
    push(item) {
      items.push(item);
      if (waiting) return;
      waiting = true;
      // A scheduler may run the flush before it returns.
      stop = schedule(() => {
        waiting = false;
        const taken = items;
        items = [];
        flush(taken);
      });
    },
    cancel() {
      if (waiting) stop();
      waiting = false;
      items = [];
    },
  };
}
