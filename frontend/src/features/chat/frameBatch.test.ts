import { describe, expect, it } from "vitest";
import { frameBatch } from "./frameBatch";

describe("frame batch", () => {
  it("hands on everything pushed before the frame at once, in order, and starts over after it", () => {
    const frames: (() => void)[] = [];
    const flushed: number[][] = [];
    const batch = frameBatch<number>((items) => flushed.push(items), (run) => {
      frames.push(run);
      return () => undefined;
    });
    for (let i = 0; i < 1000; i++) batch.push(i);
    expect(frames).toHaveLength(1);
    frames.shift()!();
    batch.push(1000);
    frames.shift()!();
    expect(flushed.map((f) => f.length)).toEqual([1000, 1]);
    expect(flushed[0].slice(0, 3)).toEqual([0, 1, 2]);
  });

  it("drops what waits once cancelled", () => {
    let cancelled = false;
    const flushed: number[][] = [];
    const batch = frameBatch<number>((items) => flushed.push(items), () => () => (cancelled = true));
    batch.push(1);
    batch.cancel();
    expect(cancelled).toBe(true);
    expect(flushed).toEqual([]);
  });
});
