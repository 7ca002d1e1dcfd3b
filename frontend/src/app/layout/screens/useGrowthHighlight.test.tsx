import { act } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, describe, expect, it, vi } from "vitest";

import { useGrowthHighlight } from "./useGrowthHighlight";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

function Mark({ count }: { count: number }) {
  return <b data-on={String(useGrowthHighlight(count, 2200))} />;
}

afterEach(() => vi.useRealTimers());

describe("growth highlight", () => {
  // Counts shown one after another (ms after the previous one), and whether the mark is on then.
  it.each([
    ["one growth goes out after 2200 ms", [[1, 0, true], [1, 2199, true], [1, 1, false]]],
    ["a fall while lit still goes out", [[2, 0, true], [1, 100, true], [1, 2100, false]]],
    ["a second growth restarts the time", [[1, 0, true], [2, 2000, true], [2, 2000, true], [2, 200, false]]],
    ["no growth lights nothing", [[0, 0, false], [0, 3000, false]]],
  ])("%s", (_label, steps) => {
    vi.useFakeTimers();
    const host = document.createElement("div");
    const root = createRoot(host);
    act(() => root.render(<Mark count={0} />));
    for (const [count, wait, on] of steps as [number, number, boolean][]) {
      act(() => vi.advanceTimersByTime(wait));
      act(() => root.render(<Mark count={count} />));
      expect(host.querySelector("b")?.dataset.on, `count ${count} after ${wait} ms`).toBe(String(on));
    }
    act(() => root.unmount());
  });
});
