import { afterEach, describe, expect, it, vi } from "vitest";

import { resetDesktopBridge } from "./desktopBridge";
import { resetHostLookup } from "./hostLookup";
import { startWindowMonitor } from "./windowState";

type AnyWindow = Record<string, unknown>;
const w = window as unknown as AnyWindow;

function place(x: number, y: number, width: number, height: number) {
  Object.defineProperty(window, "screenX", { value: x, configurable: true });
  Object.defineProperty(window, "screenY", { value: y, configurable: true });
  Object.defineProperty(window, "outerWidth", { value: width, configurable: true });
  Object.defineProperty(window, "outerHeight", { value: height, configurable: true });
}

// A bound host whose window is where place() last put it.
function boundHost() {
  const PersistWindowState = vi.fn(async () => {});
  w.vlhost = { app: { App: { Bootstrap: async () => ({}), PersistWindowState } } };
  w.vlruntime = {
    WindowGetPosition: async () => ({ x: window.screenX, y: window.screenY }),
    WindowGetSize: async () => ({ width: window.outerWidth, height: window.outerHeight }),
    WindowIsMaximised: async () => false,
    WindowIsFullscreen: async () => false,
  };
  return PersistWindowState;
}

let stop: () => void = () => {};
afterEach(() => {
  stop();
  delete (window as { __VL_DESKTOP_WINDOW_STATE_MONITOR__?: boolean }).__VL_DESKTOP_WINDOW_STATE_MONITOR__;
  delete w.vlhost;
  delete w.vlruntime;
  resetHostLookup();
  resetDesktopBridge();
  vi.useRealTimers();
});

describe("window monitor", () => {
  it("saves a burst of resizes once, nothing for a resize back to the saved placement, and a move that fires no resize", async () => {
    vi.useFakeTimers();
    place(100, 80, 1180, 760);
    const persist = boundHost();
    stop = startWindowMonitor();
    await vi.advanceTimersByTimeAsync(300);
    persist.mockClear();

    for (const width of [1000, 1010, 1020]) {
      place(100, 80, width, 640);
      window.dispatchEvent(new Event("resize"));
      await vi.advanceTimersByTimeAsync(100);
    }
    await vi.advanceTimersByTimeAsync(300);
    expect(persist.mock.calls).toEqual([[{ x: 100, y: 80, width: 1020, height: 640, maximised: false, fullscreen: false }]]);

    window.dispatchEvent(new Event("resize"));
    await vi.advanceTimersByTimeAsync(600);
    expect(persist).toHaveBeenCalledTimes(1);

    // Dragged by its title bar: the position changes, the size does not.
    place(210, 140, 1020, 640);
    await vi.advanceTimersByTimeAsync(1500);
    expect(persist).toHaveBeenCalledTimes(2);
    expect(persist).toHaveBeenLastCalledWith({ x: 210, y: 140, width: 1020, height: 640, maximised: false, fullscreen: false });
  });
});
