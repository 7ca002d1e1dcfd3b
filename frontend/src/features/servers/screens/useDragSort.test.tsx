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

// A list of three rows 30 px high (its centre is the middle row's) above an
// empty list, laid out by hand since jsdom draws nothing.
function Lists({ onDrop }: { onDrop: (a: string, b: string, after: boolean) => void }) {
  const root = useRef<HTMLDivElement>(null);
  const drag = useDragSort(root, true, (a, b) => a !== b, onDrop);
  return (
    <div ref={root}>
      <ul data-drop-id="cont:root" data-box="0,90">
        {["r0", "r1", "r2"].map((id, i) => (
          <li key={id} id={id} data-drop-id={id} data-box={`${i * 30},30`} {...drag.dragProps(id)} />
        ))}
      </ul>
      <ul data-drop-id="cont:cat:k" data-box="100,12" />
    </div>
  );
}

function mountLists() {
  const onDrop = vi.fn();
  const host = document.createElement("div");
  document.body.append(host);
  root = createRoot(host);
  act(() => root!.render(<Lists onDrop={onDrop} />));
  for (const el of host.querySelectorAll<HTMLElement>("[data-box]")) {
    const [top, height] = el.dataset.box!.split(",").map(Number);
    el.getBoundingClientRect = () => new DOMRect(0, top, 200, height);
  }
  return { onDrop, first: host.querySelector<HTMLElement>("#r0")! };
}

describe("the drop target", () => {
  it.each([
    ["the middle row, where the list's own centre lies", 45, "r1", false],
    ["the lower half of the middle row", 55, "r1", true],
    ["the last row", 80, "r2", true],
    ["the empty list", 108, "cont:cat:k", true],
  ])("is %s", (_label, y, target, after) => {
    const { onDrop, first } = mountLists();
    pointer(first, "pointerdown", 100, 15);
    pointer(window, "pointermove", 100, y);
    expect(document.querySelector(`[data-drop-id="${target}"]`)?.getAttribute("data-drop-over")).toBe(after ? "after" : "before");
    pointer(window, "pointerup", 100, y);
    expect(onDrop).toHaveBeenCalledWith("r0", target, after);
    expect(document.querySelector("[data-drop-over]")).toBeNull();
  });
});

describe("dragging a channel row", () => {
  it("drops where the pointer is released", () => {
    const { onDrop, row } = mount();
    pointer(row, "pointerdown", 0, 0);
    pointer(window, "pointermove", 0, 40);
    pointer(window, "pointerup", 0, 40);
    expect(onDrop).toHaveBeenCalledWith("a", "b", true);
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
