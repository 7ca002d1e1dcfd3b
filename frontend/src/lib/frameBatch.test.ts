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
    for (let i = 0; i < 400; i++) batch.push(i);
    expect(frames).toHaveLength(1);
    frames.shift()!();
    batch.push(400);
    frames.shift()!();
    expect(flushed.map((f) => f.length)).toEqual([400, 1]);
    expect(flushed[0].slice(0, 3)).toEqual([0, 1, 2]);
  });

  it("spreads a backlog larger than a frame's share over the next frames, in order", () => {
    const frames: (() => void)[] = [];
    const flushed: number[][] = [];
    const batch = frameBatch<number>((items) => flushed.push(items), (run) => {
      frames.push(run);
      return () => undefined;
    }, 300);
    for (let i = 0; i < 700; i++) batch.push(i);
    frames.shift()!();
    // Pushed while the backlog waits: after it, in the same frames.
    batch.push(700);
    expect(frames).toHaveLength(1);
    while (frames.length > 0) frames.shift()!();
    expect(flushed.map((f) => f.length)).toEqual([300, 300, 101]);
    expect(flushed.flat()).toEqual(Array.from({ length: 701 }, (_, i) => i));
  });

  it("hands on a whole backlog at once where no frames come (a hidden page's timer)", () => {
    const ticks: ((framed?: boolean) => void)[] = [];
    const flushed: number[][] = [];
    const batch = frameBatch<number>((items) => flushed.push(items), (run) => {
      ticks.push(run);
      return () => undefined;
    }, 300);
    for (let i = 0; i < 700; i++) batch.push(i);
    ticks.shift()!(false);
    expect(ticks).toHaveLength(0);
    expect(flushed.map((f) => f.length)).toEqual([700]);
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
