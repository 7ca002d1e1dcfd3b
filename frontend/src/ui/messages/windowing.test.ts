import { describe, expect, it } from "vitest";
import { groupMessagesByDay } from "./grouping";
import { message } from "./testMessages";
import { anchorAt, anchoredTop, appendedRows, flattenRows, RowIndex, rowOffsets, visibleRange } from "./windowing";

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

  describe("growing with newer messages", () => {
    const at = (id: string, iso: string, author = "u1") => message(id, { created_at: iso, author_id: author });
    const loaded = [at("a", "2026-12-16T08:00:00Z"), at("b", "2026-12-16T08:01:00Z", "u2")];
    it.each([
      ["the same author's cluster goes on", [at("c", "2026-12-16T08:02:00Z", "u2")]],
      ["another author starts a cluster", [at("c", "2026-12-16T08:02:00Z"), at("d", "2026-12-16T08:03:00Z")]],
      ["a new day gets its heading", [at("c", "2026-12-17T08:00:00Z", "u2"), at("d", "2026-12-17T08:01:00Z", "u2")]],
      ["an unreadable date heads as recent", [at("c", ""), at("d", "2026-12-16T09:00:00Z")]],
    ])("makes the rows a full flattening would: %s", (_, newer) => {
      const rows = rowsOf(loaded);
      const grown = appendedRows(loaded, rows, [...loaded, ...newer])!;
      expect(grown).toEqual(rowsOf([...loaded, ...newer]));
      // The rows already made are the same objects.
      expect(grown.slice(0, rows.length).every((r, i) => r === rows[i])).toBe(true);
    });

    it.each([
      ["an older page above", (l: typeof loaded) => [at("z", "2026-12-16T07:00:00Z"), ...l]],
      ["an edited message", (l: typeof loaded) => [l[0], { ...l[1], content: "edited" }, at("c", "2026-12-16T09:00:00Z")]],
      ["a removed message", (l: typeof loaded) => [l[1], at("c", "2026-12-16T09:00:00Z")]],
      ["nothing new", (l: typeof loaded) => [...l]],
    ])("leaves anything but newer messages to a full flattening: %s", (_, change) => {
      expect(appendedRows(loaded, rowsOf(loaded), change(loaded))).toBeNull();
    });

    it("sums only the rows after the unchanged ones, and indexes only the new rows", () => {
      const before = rowsOf(minutes(0, 100));
      const after = rowsOf(minutes(0, 150));
      const heights = fixed(after, 20);
      heights.set(after[90].key, 55);
      const earlier = rowOffsets(before, fixed(before, 20));
      expect(rowOffsets(after, heights, { offsets: earlier, from: 90 })).toEqual(rowOffsets(after, heights));
      // A stale start past the changed height would be seen.
      expect(rowOffsets(after, heights, { offsets: earlier, from: 95 })).not.toEqual(rowOffsets(after, heights));

      const index = new RowIndex();
      const first = index.update(before, null);
      const grown = index.update(after, before);
      expect(grown).toBe(first);
      expect([...grown]).toEqual(after.map((r, i) => [r.key, i]));
      // Rows built anew are indexed anew.
      const paged = rowsOf(minutes(-50, 200));
      expect([...index.update(paged, null)]).toEqual(paged.map((r, i) => [r.key, i]));
    });
  });
});
