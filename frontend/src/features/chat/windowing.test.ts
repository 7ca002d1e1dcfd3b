import { describe, expect, it } from "vitest";
import { groupMessagesByDay } from "./grouping";
import { message } from "./testMessages";
import { anchorAt, anchoredTop, flattenRows, rowOffsets, visibleRange } from "./windowing";

const minutes = (from: number, count: number) =>
  Array.from({ length: count }, (_, i) => message(`m${from + i}`, { created_at: new Date(Date.UTC(2026, 11, 16, 8, from + i)).toISOString() }));
const rowsOf = (list: ReturnType<typeof minutes>) => flattenRows(groupMessagesByDay(list));
const fixed = (rows: ReturnType<typeof rowsOf>, h: number) => new Map(rows.map((r) => [r.key, h]));

describe("windowed message list", () => {
  it("draws only the rows near the view, however long the list", () => {
    const rows = rowsOf(minutes(0, 10000));
    const offsets = rowOffsets(rows, fixed(rows, 20));
    const range = visibleRange(offsets, 100000, 600, 200);
    expect(range.end - range.start).toBeLessThan(60);
    expect(offsets[range.start]).toBeLessThanOrEqual(100000 - 200);
    expect(offsets[range.end]).toBeGreaterThanOrEqual(100600 + 200);
    expect(visibleRange(offsets, 0, 600, 200).start).toBe(0);
  });

  it("keeps the message in view in place when an older page goes in above it, whatever the day heading does", () => {
    const page = minutes(50, 50);
    const before = rowsOf(page);
    const heights = fixed(before, 24);
    const offsetsBefore = rowOffsets(before, heights);
    // The view's top is a little above the oldest loaded message, on the day heading.
    const anchor = anchorAt(before, offsetsBefore, 5)!;
    expect(anchor.key).toBe("m:m50");
    const after = rowsOf([...minutes(0, 50), ...page]);
    // The new rows are not drawn yet: their heights are guesses.
    const offsetsAfter = rowOffsets(after, heights);
    const top = anchoredTop(after, offsetsAfter, anchor)!;
    const at = after.findIndex((r) => r.key === "m:m50");
    expect(offsetsAfter[at] - top).toBeCloseTo(offsetsBefore[1] - 5);
    // Once drawn they turn out taller: the anchored message still sits where it was.
    for (const r of after.slice(0, at)) heights.set(r.key, 40);
    const measured = rowOffsets(after, heights);
    expect(measured[at] - anchoredTop(after, measured, anchor)!).toBeCloseTo(offsetsBefore[1] - 5);
  });
});
