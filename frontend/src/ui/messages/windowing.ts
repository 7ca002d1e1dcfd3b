import { dayHeadings, type DayGroup } from "./grouping";
import type { Message } from "../../service/messages/records";

// Windowed rendering of a chat's message list: the day headings and messages
// as one column of rows, each row's height (measured once drawn, estimated
// before), and from them which rows are near the view and where the view
// must sit so that the message it shows does not move when rows above it
// arrive or change height.

// `estimate` is a guess of the row's height until it is drawn and measured.
export type ListRow =
  | { kind: "day"; key: string; dayKey: string; heading: string; estimate: number }
  | { kind: "message"; key: string; dayKey: string; message: Message; first: boolean; estimate: number };

const DAY_ROW_ESTIMATE = 38;

function estimateMessage(m: Message, first: boolean): number {
  const lines = Math.min(12, Math.ceil(Math.min(m.content.length, 1200) / 90) || 1);
  let images = 0;
  let files = 0;
  for (const a of m.attachments) {
    if (a.kind === "image" || a.kind === "gif") images = 228;
    else files += 28;
  }
  return (first ? 30 : 4) + lines * 21 + images + files + (m.reply_to ? 22 : 0) + (m.reactions.length ? 24 : 0);
}

export function flattenRows(groups: readonly DayGroup[]): ListRow[] {
  const rows: ListRow[] = [];
  for (const day of groups) {
    rows.push({ kind: "day", key: `d:${day.key}`, dayKey: day.key, heading: day.heading, estimate: DAY_ROW_ESTIMATE });
    for (const cluster of day.clusters) {
      cluster.messages.forEach((message, i) =>
        rows.push({ kind: "message", key: `m:${message.id}`, dayKey: day.key, message, first: i === 0, estimate: estimateMessage(message, i === 0) }),
      );
    }
  }
  return rows;
}

// The rows of `messages` when they are `before` with newer messages after
// them (the same objects, in the same order): the rows of `before` stay as
// they are and only the new messages' rows are made. Null for any other
// change (an older page, an edit, a removal): the caller flattens anew.
export function appendedRows(before: readonly Message[], rows: readonly ListRow[], messages: readonly Message[]): ListRow[] | null {
  const kept = before.length;
  if (kept === 0 || messages.length <= kept || messages[0] !== before[0] || messages[kept - 1] !== before[kept - 1]) return null;
  for (let i = 1; i < kept - 1; i++) if (messages[i] !== before[i]) return null;
  const next = rows.slice();
  const days = dayHeadings();
  let last = before[kept - 1];
  let dayKey = days.keyOf(last);
  for (let i = kept; i < messages.length; i++) {
    const message = messages[i];
    const key = days.keyOf(message);
    const newDay = key !== dayKey;
    if (newDay) next.push({ kind: "day", key: `d:${key}`, dayKey: key, heading: days.headingOf(message), estimate: DAY_ROW_ESTIMATE });
    const first = newDay || message.author_id !== last.author_id;
    next.push({ kind: "message", key: `m:${message.id}`, dayKey: key, message, first, estimate: estimateMessage(message, first) });
    dayKey = key;
    last = message;
  }
  return next;
}

// offsets[i] is the top of row i; offsets[rows.length] the total height.
// With the offsets of an earlier list whose first `from` rows (and their
// heights) are unchanged, only the rows from there on are summed.
export function rowOffsets(rows: readonly ListRow[], heights: ReadonlyMap<string, number>, earlier?: { offsets: Float64Array; from: number }): Float64Array {
  const offsets = new Float64Array(rows.length + 1);
  let from = 0;
  if (earlier) {
    from = Math.max(0, Math.min(earlier.from, rows.length, earlier.offsets.length - 1));
    offsets.set(earlier.offsets.subarray(0, from + 1));
  }
  for (let i = from; i < rows.length; i++) offsets[i + 1] = offsets[i] + (heights.get(rows[i].key) ?? rows[i].estimate);
  return offsets;
}

// The row that covers the position y (clamped to the rows).
export function rowAt(offsets: Float64Array, y: number): number {
  const count = offsets.length - 1;
  if (count <= 0) return 0;
  let lo = 0;
  let hi = count - 1;
  while (lo < hi) {
    const mid = (lo + hi + 1) >> 1;
    if (offsets[mid] <= y) lo = mid;
    else hi = mid - 1;
  }
  return lo;
}

export interface RowRange {
  start: number;
  end: number;
}

// The rows within `overscan` pixels of the view [top, top + height).
export function visibleRange(offsets: Float64Array, top: number, height: number, overscan: number): RowRange {
  const count = offsets.length - 1;
  if (count <= 0) return { start: 0, end: 0 };
  const start = rowAt(offsets, Math.max(0, top - overscan));
  const end = Math.min(count, rowAt(offsets, top + height + overscan) + 1);
  return { start, end };
}

export interface ViewAnchor {
  key: string;
  // The view's top minus the row's top.
  delta: number;
}

// The first message in view (a day heading can move when older messages of
// its day arrive, a message cannot), with its distance from the view's top.
export function anchorAt(rows: readonly ListRow[], offsets: Float64Array, top: number): ViewAnchor | null {
  for (let i = rowAt(offsets, top); i < rows.length; i++) {
    if (rows[i].kind === "message" && offsets[i + 1] > top) return { key: rows[i].key, delta: top - offsets[i] };
  }
  for (let i = rows.length - 1; i >= 0; i--) if (rows[i].kind === "message") return { key: rows[i].key, delta: top - offsets[i] };
  return null;
}

// Where the view's top goes for the anchor to stay in place, or null when
// the anchored row is gone.
export function anchoredTop(rows: readonly ListRow[], offsets: Float64Array, anchor: ViewAnchor, index?: ReadonlyMap<string, number>): number | null {
  const at = index ? (index.get(anchor.key) ?? -1) : rows.findIndex((r) => r.key === anchor.key);
  return at < 0 ? null : offsets[at] + anchor.delta;
}

// Each row's index by its key, grown in place while rows are only appended.
export class RowIndex {
  private map = new Map<string, number>();
  private rows: readonly ListRow[] = [];

  // The index of `rows`; `base` the rows they grew from by appending, if so.
  update(rows: readonly ListRow[], base: readonly ListRow[] | null): ReadonlyMap<string, number> {
    if (rows === this.rows) return this.map;
    let from = 0;
    if (base !== null && base === this.rows && rows.length >= base.length) from = base.length;
    else this.map = new Map();
    for (let i = from; i < rows.length; i++) this.map.set(rows[i].key, i);
    this.rows = rows;
    return this.map;
  }
}
