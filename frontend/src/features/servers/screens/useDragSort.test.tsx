import { act, useRef } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, describe, expect, it, vi } from "vitest";

import { useDragSort } from "./useDragSort";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

function Tree({ onDrop, onClick }: { onDrop: (a: string, b: string) => void; onClick: () => void }) {
  const root = useRef<HTMLDivElement>(null);
  const drag = useDragSort(root, true, (a, b) => a !== b, onDrop);
  return (
    <div ref={root}>
      {["a", "b"].map((id) => (
        <button key={id} type="button" id={id} data-drop-id={id} onClickCapture={drag.clickGuard} onClick={onClick} {...drag.dragProps(id)} />
      ))}
    </div>
  );
}

let root: Root | null = null;
afterEach(() => {
  act(() => root?.unmount());
  root = null;
  document.body.innerHTML = "";
});

function mount() {
  const onDrop = vi.fn();
  const onClick = vi.fn();
  const host = document.createElement("div");
  document.body.append(host);
  root = createRoot(host);
  act(() => root!.render(<Tree onDrop={onDrop} onClick={onClick} />));
  return { onDrop, onClick, row: host.querySelector<HTMLElement>("#a")! };
}

// jsdom has no PointerEvent: a mouse event of the pointer's type stands in.
const pointer = (target: EventTarget, type: string, x: number, y: number) =>
  act(() => {
    target.dispatchEvent(new MouseEvent(type, { bubbles: true, clientX: x, clientY: y, button: 0 }));
  });

describe("dragging a channel row", () => {
  it("drops where the pointer is released", () => {
    const { onDrop, row } = mount();
    pointer(row, "pointerdown", 0, 0);
    pointer(window, "pointermove", 0, 40);
    pointer(window, "pointerup", 0, 40);
    expect(onDrop).toHaveBeenCalledWith("a", "b");
  });

  it.each([
    ["a cancelled pointer", () => pointer(window, "pointercancel", 0, 40)],
    [
      "Escape",
      () => {
        act(() => {
          window.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }));
        });
        pointer(window, "pointerup", 0, 40);
      },
    ],
  ])("ends without a drop after %s, and the release's click is swallowed", async (_label, end) => {
    const { onDrop, onClick, row } = mount();
    pointer(row, "pointerdown", 0, 0);
    pointer(window, "pointermove", 0, 40);
    end();
    act(() => row.click());
    expect(onDrop).not.toHaveBeenCalled();
    expect(onClick).not.toHaveBeenCalled();
    expect(document.body.style.cursor).toBe("");
    // Clicks work again on the next tick.
    await act(() => new Promise((r) => setTimeout(r, 0)));
    act(() => row.click());
    expect(onClick).toHaveBeenCalledTimes(1);
  });
});
