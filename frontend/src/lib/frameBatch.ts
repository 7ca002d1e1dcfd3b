// Realtime events gathered and handed on once per animation frame, so that a
// flood of them costs one state change and one render per frame. A backlog
// larger than one frame's share (after the page was busy) goes on over the
// next frames, so that no single frame takes it all at once. A page in the
// background gets no frames: a timer then hands on everything that waits,
// since the engine runs a hidden page's timers only now and then.

// Runs the callback at the next frame (framed true) or, without frames, from
// a timer (framed false).
export type FrameScheduler = (run: (framed?: boolean) => void) => () => void;

const FALLBACK_MS = 100;
export const FRAME_BATCH_MAX = 500;

export const nextFrame: FrameScheduler = (run) => {
  let done = false;
  const once = (framed: boolean) => {
    if (done) return;
    done = true;
    cancelAnimationFrame(frame);
    clearTimeout(timer);
    run(framed);
  };
  const frame = requestAnimationFrame(() => once(true));
  const timer = setTimeout(() => once(false), FALLBACK_MS);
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

export function frameBatch<T>(flush: (items: T[]) => void, schedule: FrameScheduler = nextFrame, max = FRAME_BATCH_MAX): FrameBatch<T> {
  let items: T[] = [];
  let waiting = false;
  let stop: () => void = () => undefined;
  const later = () => {
    waiting = true;
    // A scheduler may run the flush before it returns.
    stop = schedule((framed = true) => {
      waiting = false;
      let taken = items;
      if (framed && items.length > max) {
        taken = items.slice(0, max);
        items = items.slice(max);
      } else items = [];
      if (items.length > 0) later();
      flush(taken);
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
