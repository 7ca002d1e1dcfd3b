import { act, useState } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, describe, expect, it } from "vitest";

import { useMenuDismiss } from "./useMenuDismiss";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

function Row() {
  const [open, setOpen] = useState(false);
  useMenuDismiss(open ? "row" : "", () => setOpen(false));
  return (
    <div>
      <button type="button" id="toggle" data-menu-owner="row" onClick={() => setOpen((o) => !o)} />
      {open ? (
        <div id="menu" data-menu-owner="row">
          <button type="button" id="item" />
        </div>
      ) : null}
      <p id="elsewhere" />
    </div>
  );
}

let root: Root | null = null;
afterEach(() => {
  act(() => root?.unmount());
  root = null;
  document.body.innerHTML = "";
});

const press = (id: string) =>
  act(() => {
    document.getElementById(id)!.dispatchEvent(new MouseEvent("pointerdown", { bubbles: true }));
  });

describe("a sidebar action menu", () => {
  it.each([
    ["a press outside it", false, () => press("elsewhere")],
    ["Escape", false, () => act(() => void document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape" })))],
    ["a press inside it", true, () => press("item")],
  ])("after %s stays open: %s", (_label, stillOpen, act_) => {
    const host = document.createElement("div");
    document.body.append(host);
    root = createRoot(host);
    act(() => root!.render(<Row />));
    act(() => document.getElementById("toggle")!.click());
    expect(document.getElementById("menu")).not.toBeNull();
    act_();
    expect(document.getElementById("menu") !== null).toBe(stillOpen);
  });

  it("its button still closes it", () => {
    const host = document.createElement("div");
    document.body.append(host);
    root = createRoot(host);
    act(() => root!.render(<Row />));
    const toggle = document.getElementById("toggle")!;
    act(() => toggle.click());
    press("toggle");
    act(() => toggle.click());
    expect(document.getElementById("menu")).toBeNull();
  });
});
