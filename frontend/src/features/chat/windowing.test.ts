import { describe, expect, it } from "vitest";
import { groupMessagesByDay } from "./grouping";
import { message } from "./testMessages";
import { anchorAt, anchoredTop, extendOffsets, flattenRows, rowOffsets, rowsAfter, visibleRange } from "./windowing";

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

  it("live messages at the end give the same rows and offsets as the whole list made again", () => {
    const at = (day: number, minute: number) => new Date(Date.UTC(2026, 11, day, 8, minute)).toISOString();
    const first = [message("a1", { created_at: at(15, 0) }), message("a2", { created_at: at(15, 1) })];
    const live = [
      message("a3", { created_at: at(15, 2) }),
      message("b1", { author_id: "u2", created_at: at(15, 3) }),
      message("b2", { author_id: "u2", created_at: at(16, 0), content: "x".repeat(500) }),
      message("a4", { created_at: at(16, 1) }),
    ];
    const heights = new Map([["m:a1", 50]]);
    let built = rowsAfter(null, first);
    let offsets = rowOffsets(built.rows, heights);
    for (const m of live) {
      const messages = [...built.messages, m];
      const next = rowsAfter(built, messages);
      expect(next.rows).toEqual(rowsOf(messages));
      expect(next.rows.slice(0, built.rows.length).every((r, i) => r === built.rows[i])).toBe(true);
      offsets = extendOffsets(offsets, next.rows, heights);
      expect([...offsets]).toEqual([...rowOffsets(next.rows, heights)]);
      built = next;
    }
    // An edit in the middle is no extension: everything is made again.
    const edited = built.messages.map((m) => (m.id === "b1" ? { ...m, content: "правка" } : m));
    expect(rowsAfter(built, [...edited, message("a5", { created_at: at(16, 2) })]).rows).toEqual(rowsOf([...edited, message("a5", { created_at: at(16, 2) })]));
  });
});
