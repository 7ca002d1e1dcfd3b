import { afterEach, describe, expect, it, vi } from "vitest";
import { readMarker } from "./readMarks";

describe("read marks of a busy thread", () => {
  afterEach(() => vi.useRealTimers());

  it("sends one at once, one per second while messages keep coming, and one after the last", () => {
    vi.useFakeTimers();
    const sent: string[] = [];
    const marks = readMarker((id) => sent.push(id), 1000);
    for (let ms = 0; ms < 2500; ms += 10) {
      marks.mark("t1");
      vi.advanceTimersByTime(10);
    }
    expect(sent.length).toBe(3);
    vi.advanceTimersByTime(1000);
    expect(sent.length).toBe(4);
    vi.advanceTimersByTime(5000);
    expect(sent).toEqual(["t1", "t1", "t1", "t1"]);
    marks.mark("t2");
    expect(sent[sent.length - 1]).toBe("t2");
  });
});
