import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, expect, test } from "vitest";

import { StartScreen } from "./StartScreen";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root | undefined;

afterEach(() => {
  act(() => root?.unmount());
  root = undefined;
  document.body.innerHTML = "";
});

test("start screen shows the name and the loading line", () => {
  const container = document.createElement("div");
  document.body.append(container);
  root = createRoot(container);
  act(() => root!.render(<StartScreen />));

  const screen = document.getElementById("vl-start-screen");
  expect(screen).not.toBeNull();
  expect(screen!.querySelector("h1")?.textContent).toBe("Velmora");
  expect(screen!.textContent).toContain("Загрузка…");
});
