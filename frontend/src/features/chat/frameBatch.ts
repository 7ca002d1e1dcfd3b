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

// At most `perFrame` items are handed on in one frame; the rest wait for the
// next, so that a backlog is worked off over several frames and none of them
// runs long.
export function frameBatch<T>(flush: (items: T[]) => void, schedule: FrameScheduler = nextFrame, perFrame = Infinity): FrameBatch<T> {
  let items: T[] = [];
  let waiting = false;
  let stop: () => void = () => undefined;
  const later = () => {
    waiting = true;
    // A scheduler may run the flush before it returns.
    stop = schedule(() => {
      waiting = false;
      const taken = items.length > perFrame ? items.slice(0, perFrame) : items;
      items = taken === items ? [] : items.slice(perFrame);
      flush(taken);
      if (items.length > 0 && !waiting) later();
    });
  };
  return {
    push(item) {
      items.push(item);
      if (!waiting) later();
    },
    cancel() {
      if (waiting) stop();
      waiting = false;
      items = [];
    },
  };
}
