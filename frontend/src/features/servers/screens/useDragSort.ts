// Pointer drag and drop of the channel tree: a drag starts after 10 px, the
// target is the accepting drop area whose centre is closest to the pointer,
// the page cursor reads "grabbing" meanwhile, and clicks during a drag are
// swallowed until the tick after the drop. A cancelled pointer or Escape
// ends a drag without a drop.
//
// A drop area that holds accepting drop areas of its own (a list with rows)
// is a target only while it holds none: its centre lies among its rows, and
// a drop there would otherwise go to the list instead of the row under the
// pointer. The drop also tells whether the pointer was below the target's
// middle.
import { useCallback, useEffect, useRef, useState } from "react";

export const DRAG_START_PX = 10;

type Accept = (activeId: string, overId: string) => boolean;

export type DropTarget = { id: string; after: boolean };
const NO_TARGET: DropTarget = { id: "", after: false };

export function useDragSort(
  root: React.RefObject<HTMLElement | null>,
  enabled: boolean,
  accept: Accept,
  onDrop: (activeId: string, overId: string, after: boolean) => void,
) {
  const [dragging, setDragging] = useState("");
  const [over, setOver] = useState<DropTarget>(NO_TARGET);
  const swallow = useRef(false);
  const dragActive = useRef(false);
  const cancelled = useRef(false);
  const start = useRef<{ id: string; x: number; y: number; pointerId: number } | null>(null);
  const handlers = useRef({ accept, onDrop });
  handlers.current = { accept, onDrop };

  const closest = useCallback(
    (activeId: string, x: number, y: number): DropTarget => {
      const areas = [...(root.current?.querySelectorAll<HTMLElement>("[data-drop-id]") ?? [])].filter((el) =>
        handlers.current.accept(activeId, el.dataset.dropId!),
      );
      let best = NO_TARGET;
      let bestDistance = Number.POSITIVE_INFINITY;
      for (const el of areas) {
        if (areas.some((other) => other !== el && el.contains(other))) continue;
        const r = el.getBoundingClientRect();
        const middle = r.top + r.height / 2;
        const d = Math.hypot(r.left + r.width / 2 - x, middle - y);
        if (d < bestDistance) {
          bestDistance = d;
          best = { id: el.dataset.dropId!, after: y > middle };
        }
      }
      return best;
    },
    [root],
  );

  useEffect(() => {
    if (!enabled) return;
    const move = (e: PointerEvent) => {
      const s = start.current;
      if (!s || e.pointerId !== s.pointerId) return;
      if (!dragActive.current) {
        if (Math.hypot(e.clientX - s.x, e.clientY - s.y) < DRAG_START_PX) return;
        dragActive.current = true;
        swallow.current = true;
        document.body.style.cursor = "grabbing";
        setDragging(s.id);
      }
      const next = closest(s.id, e.clientX, e.clientY);
      setOver((shown) => (shown.id === next.id && shown.after === next.after ? shown : next));
    };
    const finish = () => {
      dragActive.current = false;
      document.body.style.cursor = "";
      setDragging("");
      setOver(NO_TARGET);
    };
    const releaseClicks = () =>
      setTimeout(() => {
        swallow.current = false;
      }, 0);
    const up = (e: PointerEvent) => {
      if (cancelled.current) {
        // The press that a cancelled drag began ends here; its click is swallowed too.
        cancelled.current = false;
        releaseClicks();
        return;
      }
      const s = start.current;
      if (!s || e.pointerId !== s.pointerId) return;
      start.current = null;
      if (dragActive.current) {
        const target = closest(s.id, e.clientX, e.clientY);
        finish();
        if (target.id) handlers.current.onDrop(s.id, target.id, target.after);
        releaseClicks();
      }
    };
    // A cancelled pointer (the system took it) or Escape ends the drag where
    // it began: nothing moves and nothing is sent.
    const cancel = (e: PointerEvent) => {
      const s = start.current;
      if (!s || e.pointerId !== s.pointerId) return;
      start.current = null;
      if (!dragActive.current) return;
      finish();
      releaseClicks();
    };
    const key = (e: KeyboardEvent) => {
      if (e.key !== "Escape" || !start.current) return;
      const wasDragging = dragActive.current;
      start.current = null;
      if (!wasDragging) return;
      e.preventDefault();
      finish();
      cancelled.current = true;
    };
    window.addEventListener("pointermove", move);
    window.addEventListener("pointerup", up);
    window.addEventListener("pointercancel", cancel);
    window.addEventListener("keydown", key);
    return () => {
      window.removeEventListener("pointermove", move);
      window.removeEventListener("pointerup", up);
      window.removeEventListener("pointercancel", cancel);
      window.removeEventListener("keydown", key);
      document.body.style.cursor = "";
    };
  }, [enabled, closest]);

  // What is dragged, and the target under the pointer ("before" or "after"
  // its middle), are marked for the eye.
  useEffect(() => {
    if (!dragging) return;
    const el = [...(root.current?.querySelectorAll<HTMLElement>("[data-drag-id]") ?? [])].find((e) => e.dataset.dragId === dragging);
    if (!el) return;
    el.dataset.dragSource = "true";
    return () => {
      delete el.dataset.dragSource;
    };
  }, [root, dragging]);
  useEffect(() => {
    if (!over.id) return;
    const el = [...(root.current?.querySelectorAll<HTMLElement>("[data-drop-id]") ?? [])].find((e) => e.dataset.dropId === over.id);
    if (!el) return;
    el.dataset.dropOver = over.after ? "after" : "before";
    return () => {
      delete el.dataset.dropOver;
    };
  }, [root, over]);

  const dragProps = (id: string) =>
    enabled
      ? {
          "data-drag-id": id,
          onPointerDown: (e: React.PointerEvent) => {
            if (e.button !== 0) return;
            start.current = { id, x: e.clientX, y: e.clientY, pointerId: e.pointerId };
          },
        }
      : {};

  // Clicks that end a drag do nothing.
  const clickGuard = (e: React.MouseEvent) => {
    if (swallow.current) {
      e.preventDefault();
      e.stopPropagation();
    }
  };

  return { dragging, over, dragProps, clickGuard };
}
