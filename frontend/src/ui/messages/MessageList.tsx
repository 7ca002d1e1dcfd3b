// The scrolling message list shared by the channel chat and the
// direct-message chat: day headings, author clusters and the messages. Only
// the rows near the view are in the document; spacers stand for the rest.
// Whatever arrives or changes height, the view keeps the message it shows in
// place, or stays at the bottom while it is pinned there.
import { useCallback, useImperativeHandle, useLayoutEffect, useMemo, useRef, useState, type ReactNode, type Ref, type RefObject } from "react";

import { groupMessagesByDay } from "./grouping";
import type { Message } from "../../service/messages/records";
import { anchorAt, anchoredTop, appendedRows, flattenRows, RowIndex, rowOffsets, visibleRange, type ListRow, type RowRange, type ViewAnchor } from "./windowing";
import { MessageItem, type MessageActions } from "./MessageItem";

// Rows drawn beyond each edge of the view.
const OVERSCAN_PX = 900;
// Within this distance of the bottom the view counts as pinned there.
const PINNED_WITHIN_PX = 2;
const MAX_RANGE_PASSES = 6;

export type MessageListHandle = {
  // Pins the view to the bottom until the user scrolls away.
  scrollToBottom: () => void;
  // Brings a loaded message to the centre smoothly; false when it is not loaded.
  scrollToMessage: (id: string) => boolean;
};

export function MessageList(props: {
  listRef: RefObject<HTMLDivElement | null>;
  handleRef?: Ref<MessageListHandle>;
  messages: Message[];
  selfId: string;
  variant: "channel" | "dm";
  canManage: boolean;
  canReact: boolean;
  picker: string;
  highlights: ReadonlySet<string>;
  actions: MessageActions;
  togglePicker: (id: string) => void;
  onScroll: () => void;
  // Shown above the messages (loading, the start of a conversation).
  note: string;
}) {
  const { listRef } = props;
  // Newer messages after the loaded ones only add their own rows, offsets
  // and index entries: a flood costs what arrives, not the whole list. Any
  // other change (an older page above, an edit, a removal) builds anew.
  const built = useRef<{ messages: readonly Message[]; rows: ListRow[]; base: ListRow[] | null } | null>(null);
  const rows = useMemo(() => {
    const last = built.current;
    if (last && last.messages === props.messages) return last.rows;
    const grown = last ? appendedRows(last.messages, last.rows, props.messages) : null;
    const next = grown ?? flattenRows(groupMessagesByDay(props.messages));
    built.current = { messages: props.messages, rows: next, base: grown ? last!.rows : null };
    return next;
  }, [props.messages]);
  const heights = useRef(new Map<string, number>());
  // The first row whose height changed since the offsets were last summed.
  const remeasuredFrom = useRef(Number.POSITIVE_INFINITY);
  const [measured, setMeasured] = useState(0);
  const laidOut = useRef<{ rows: readonly ListRow[]; offsets: Float64Array } | null>(null);
  const offsets = useMemo(() => {
    const last = laidOut.current;
    let from = 0;
    if (last && (last.rows === rows || (built.current?.rows === rows && built.current.base === last.rows))) from = last.rows.length;
    from = Math.min(from, remeasuredFrom.current);
    const next = rowOffsets(rows, heights.current, last ? { offsets: last.offsets, from } : undefined);
    laidOut.current = { rows, offsets: next };
    remeasuredFrom.current = Number.POSITIVE_INFINITY;
    return next;
  }, [rows, measured]); // eslint-disable-line react-hooks/exhaustive-deps
  const [range, setRange] = useState<RowRange>({ start: 0, end: 0 });
  const anchor = useRef<ViewAnchor | null>(null);
  const anchorInset = useRef<number | null>(null);
  const pinned = useRef(true);
  // The offset the list itself last scrolled to: the scroll event that
  // follows keeps the anchor (a row drawn only now has a guessed height, and
  // anchoring on it would let the message in view move once it is measured).
  const placedTop = useRef<number | null>(null);
  const topSpacer = useRef<HTMLDivElement | null>(null);
  // The list's own height as last observed (0 before): read from the
  // observer, never from the box in the middle of a change.
  const viewHeight = useRef(0);
  const state = useRef({ rows, offsets });
  state.current = { rows, offsets };

  // The list's own top padding and note sit above the rows.
  const rowsTop = () => topSpacer.current?.offsetTop ?? 0;
  // Where a drawn message starts within its row: the gap above the first
  // message of a cluster goes when an older message of its author arrives
  // above it, and the message itself is what must not move.
  const insetOf = (key: string): number | null => {
    const row = listRef.current?.querySelector<HTMLElement>(`[data-row-key="${CSS.escape(key)}"]`);
    const content = row?.firstElementChild as HTMLElement | null | undefined;
    return row && content ? content.offsetTop - row.offsetTop : null;
  };
  const anchorHere = (el: HTMLElement) => {
    const found = anchorAt(state.current.rows, state.current.offsets, el.scrollTop - rowsTop());
    anchor.current = found;
    anchorInset.current = found ? insetOf(found.key) : null;
  };

  const updateRange = useCallback(() => {
    const el = listRef.current;
    if (!el) return;
    const { offsets: o } = state.current;
    const view = viewHeight.current || el.clientHeight || 800;
    // At the bottom the range is the last rows by the stored heights. Read
    // back from the offset it scrolled to, it would follow the drawn rows'
    // real heights (stale after the width changed): more rows drawn, a lower
    // offset, fewer rows, and back again without end.
    const top = pinned.current ? Math.max(0, o[o.length - 1] - view) : el.scrollTop - rowsTop();
    const next = visibleRange(o, top, view, OVERSCAN_PX);
    setRange((r) => (r.start === next.start && r.end === next.end ? r : next));
  }, [listRef]);

  const onScroll = () => {
    const el = listRef.current;
    if (el) {
      const ours = placedTop.current !== null && Math.abs(el.scrollTop - placedTop.current) < 1;
      // The list's own move to the bottom leaves it pinned there.
      if (!ours || !pinned.current) {
        pinned.current = el.scrollHeight - el.scrollTop - el.clientHeight <= PINNED_WITHIN_PX;
        if (!ours || !anchor.current) anchorHere(el);
      }
      placedTop.current = null;
    }
    updateRange();
    props.onScroll();
  };

  const toBottom = useCallback((el: HTMLElement) => {
    el.scrollTop = el.scrollHeight;
    placedTop.current = el.scrollTop;
  }, []);

  // After every change of rows or heights: back to the bottom, or the
  // anchored message where it was. Pinned to the bottom with an observer,
  // the view goes there once the frame is laid out (the observer hears of
  // every change of the list's height or of what it holds): moved here, it
  // would lay the list out once more for every change.
  const place = useCallback(() => {
    const el = listRef.current;
    if (!el) return;
    const { rows: r, offsets: o } = state.current;
    if (pinned.current) {
      if (!observerRef.current) toBottom(el);
      return;
    }
    const rowTop = anchor.current ? anchoredTop(r, o, anchor.current, indexRef.current) : null;
    if (rowTop === null) {
      // The anchored message is gone: the one now in view takes its place.
      anchorHere(el);
      return;
    }
    const inset = anchorInset.current === null ? null : insetOf(anchor.current!.key);
    const top = rowTop + (inset === null ? 0 : inset - anchorInset.current!);
    if (Math.abs(el.scrollTop - rowsTop() - top) > 0.5) {
      el.scrollTop = top + rowsTop();
      placedTop.current = el.scrollTop;
    }
  }, [listRef, toBottom]);

  // A range that only moves the view to another range settles within a few
  // passes; past them the view waits for the next scroll or measurement
  // rather than going round in the same frame.
  const rangePasses = useRef(0);
  useLayoutEffect(() => {
    rangePasses.current = 0;
  }, [rows, offsets]);
  useLayoutEffect(() => {
    place();
    if (rangePasses.current++ < MAX_RANGE_PASSES) updateRange();
  }, [rows, offsets, range, place, updateRange]);

  // Drawn rows report their heights before the frame is painted: the view
  // moves at once by what changed above the anchored message (or stays at
  // the bottom), and the offsets follow in the next render.
  const indexer = useRef(new RowIndex()).current;
  const rowIndex = useMemo(() => indexer.update(rows, built.current?.rows === rows ? built.current.base : null), [rows, indexer]);
  const indexRef = useRef(rowIndex);
  indexRef.current = rowIndex;
  const observer = useMemo(
    () =>
      typeof ResizeObserver === "undefined"
        ? null
        : new ResizeObserver((entries) => {
            const el = listRef.current;
            const { rows: r } = state.current;
            const anchorAt = anchor.current ? (indexRef.current.get(anchor.current.key) ?? -1) : -1;
            let changed = false;
            let aboveAnchor = 0;
            // Every entry is a box drawn anew or of another size: pinned,
            // the view goes back to the bottom.
            let viewChanged = false;
            for (const entry of entries) {
              const target = entry.target as HTMLElement;
              if (target === el) {
                viewHeight.current = el.clientHeight;
                viewChanged = true;
                continue;
              }
              const key = target.dataset.rowKey;
              const at = key === undefined ? undefined : indexRef.current.get(key);
              if (!key || at === undefined || !target.isConnected) continue;
              // Fractional heights: rounded ones would add up to a drift over many rows.
              const h = entry.borderBoxSize?.[0]?.blockSize ?? target.getBoundingClientRect().height;
              const before = heights.current.get(key) ?? r[at].estimate;
              if (h <= 0 || Math.abs(before - h) <= 0.01) continue;
              heights.current.set(key, h);
              remeasuredFrom.current = Math.min(remeasuredFrom.current, at);
              changed = true;
              if (at < anchorAt) aboveAnchor += h - before;
            }
            // Laid out already: the move costs no layout of its own.
            if (el && pinned.current) toBottom(el);
            if (viewChanged) updateRange();
            if (!changed) return;
            if (el && !pinned.current && aboveAnchor !== 0) {
              el.scrollTop += aboveAnchor;
              placedTop.current = el.scrollTop;
            }
            setMeasured((n) => n + 1);
          }),
    [listRef], // eslint-disable-line react-hooks/exhaustive-deps
  );
  const observerRef = useRef(observer);
  observerRef.current = observer;
  useLayoutEffect(() => {
    const el = listRef.current;
    if (observer && el) observer.observe(el);
    return () => observer?.disconnect();
  }, [observer, listRef]);
  // Rows, spacers and the note, observed while they are drawn.
  const rowRef = useCallback(
    (el: HTMLDivElement | null) => {
      if (!el || !observer) return;
      observer.observe(el);
      return () => observer.unobserve(el);
    },
    [observer],
  );
  const topSpacerRef = useCallback(
    (el: HTMLDivElement | null) => {
      topSpacer.current = el;
      return rowRef(el);
    },
    [rowRef],
  );

  useImperativeHandle(
    props.handleRef,
    () => ({
      scrollToBottom: () => {
        const el = listRef.current;
        // Already pinned, the observer keeps the view there.
        if (el && (!pinned.current || !observerRef.current)) toBottom(el);
        pinned.current = true;
        updateRange();
      },
      scrollToMessage: (id) => {
        const el = listRef.current;
        const { offsets: o } = state.current;
        const at = indexRef.current.get(`m:${id}`) ?? -1;
        if (!el || at < 0) return false;
        pinned.current = false;
        const drawn = el.querySelector(`[data-message-id="${CSS.escape(id)}"]`);
        if (drawn) drawn.scrollIntoView({ behavior: "smooth", block: "center" });
        else {
          el.scrollTop = rowsTop() + o[at] - (el.clientHeight - (o[at + 1] - o[at])) / 2;
          anchor.current = { key: `m:${id}`, delta: el.scrollTop - rowsTop() - o[at] };
          anchorInset.current = null;
          placedTop.current = el.scrollTop;
          updateRange();
        }
        return true;
      },
    }),
    [listRef, toBottom, updateRange],
  );

  const end = Math.min(range.end, rows.length);
  const start = Math.min(range.start, end);
  // The drawn rows in their days' sections.
  const sections: { dayKey: string; rows: ListRow[] }[] = [];
  for (let i = start; i < end; i++) {
    const row = rows[i];
    const last = sections[sections.length - 1];
    if (last && last.dayKey === row.dayKey) last.rows.push(row);
    else sections.push({ dayKey: row.dayKey, rows: [row] });
  }
  const drawRow = (row: ListRow): ReactNode => (
    <div key={row.key} className="vl-chat-row" data-row-key={row.key} ref={rowRef}>
      {row.kind === "day" ? (
        <div className="vl-chat-day-head">{row.heading}</div>
      ) : (
        <MessageItem
          message={row.message}
          variant={props.variant}
          first={row.first}
          mine={row.message.author_id === props.selfId}
          canManage={props.canManage}
          canReact={props.canReact}
          pickerOpen={props.picker === row.message.id}
          highlighted={props.highlights.has(row.message.id)}
          actions={props.actions}
          togglePicker={props.togglePicker}
        />
      )}
    </div>
  );

  return (
    <div className="vl-chat-list" ref={listRef} onScroll={onScroll} data-loaded={props.messages.length} data-drawn={end - start}>
      {props.note ? <div className="vl-chat-note" ref={rowRef}>{props.note}</div> : null}
      <div ref={topSpacerRef} className="vl-chat-spacer" style={{ height: offsets[start] ?? 0 }} />
      {sections.map((section) => (
        <div key={section.dayKey} className="vl-chat-day">
          {section.rows.map(drawRow)}
        </div>
      ))}
      <div ref={rowRef} className="vl-chat-spacer" style={{ height: (offsets[rows.length] ?? 0) - (offsets[end] ?? 0) }} />
    </div>
  );
}

// The editor of one message: its text only, with a note when it has files.
export function MessageEditor(props: {
  text: string;
  hasAttachments: boolean;
  onChange: (text: string) => void;
  onSave: () => void;
  onCancel: () => void;
}) {
  return (
    <div className="vl-chat-editor">
      <textarea name="message-editor" value={props.text} onChange={(e) => props.onChange(e.target.value)} />
      {props.hasAttachments ? (
        <div className="vl-note">
          <div>Вложения сообщения</div>
          <div>Сейчас в редактировании можно менять только текст. Вложения сохраняются как есть.</div>
        </div>
      ) : null}
      <button type="button" onClick={props.onSave}>
        Сохранить
      </button>
      <button type="button" onClick={props.onCancel}>
        Отмена
      </button>
    </div>
  );
}

// The bar over the composer while replying.
export function ReplyBar({ reply, onCancel }: { reply: Message; onCancel: () => void }) {
  return (
    <div className="vl-reply-bar">
      <span>Ответ</span>
      <span>{`${reply.author.nickname}: `}</span>
      <span>{reply.content || reply.attachments[0]?.file_name || "Сообщение"}</span>
      <button type="button" aria-label="Отменить ответ" onClick={onCancel}>
        ×
      </button>
    </div>
  );
}
