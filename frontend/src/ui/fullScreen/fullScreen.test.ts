import { describe, expect, it, vi } from "vitest";
import type { ShellWindow } from "../../platform/shellWindow";
import { FullScreenController, isFullScreenActive } from "./fullScreen";

describe("window full screen", () => {
  function shell(state: { full: boolean; max: boolean }, calls: string[]): ShellWindow {
    return {
      isFullScreen: () => state.full,
      enterFullScreen: () => (calls.push("enter"), (state.full = true)),
      leaveFullScreen: () => (calls.push("leave"), (state.full = false)),
      isMaximised: () => state.max,
      maximise: () => (calls.push("maximise"), (state.max = true)),
      restore: () => (calls.push("restore"), (state.max = false)),
    };
  }

  it("on Windows in window mode maximises and restores only what it changed", () => {
    const calls: string[] = [];
    const state = { full: false, max: false };
    const env = { shell: shell(state, calls), doc: { fullscreenElement: null } };
    const fs = new FullScreenController(env);
    fs.setFullScreenState(true, null, true, "windows");
    expect(isFullScreenActive(env, "windows")).toBe(true);
    expect(isFullScreenActive(env, "linux")).toBe(false);
    fs.setFullScreenState(false, null, true, "windows");
    expect(calls).toEqual(["maximise", "restore"]);

    calls.length = 0;
    state.max = true;
    fs.setFullScreenState(true, null, true, "win32");
    fs.setFullScreenState(false, null, true, "win32");
    expect(calls).toEqual([]);
  });

  it("restores the window when a later room view leaves the full screen an earlier one entered", () => {
    const calls: string[] = [];
    const state = { full: false, max: false };
    const env = { shell: shell(state, calls), doc: { fullscreenElement: null } };
    new FullScreenController(env).setFullScreenState(true, null, true, "windows");
    new FullScreenController(env).setFullScreenState(false, null, true, "windows");
    expect(calls).toEqual(["maximise", "restore"]);
  });

  it("restores what it maximised even before the page has read the window maximised, and a second enter changes nothing", () => {
    const calls: string[] = [];
    // The page's copy of the flags lags behind the window.
    const seen = { full: false, max: false };
    const env = { shell: { ...shell({ full: false, max: false }, calls), isFullScreen: () => seen.full, isMaximised: () => seen.max }, doc: { fullscreenElement: null } };
    const fs = new FullScreenController(env);
    fs.setFullScreenState(true, null, true, "windows");
    fs.setFullScreenState(false, null, true, "windows");
    expect(calls).toEqual(["maximise", "restore"]);

    calls.length = 0;
    fs.setFullScreenState(true, null, true, "windows");
    seen.max = true;
    fs.setFullScreenState(true, null, true, "windows");
    fs.setFullScreenState(false, null, true, "windows");
    expect(calls).toEqual(["maximise", "restore"]);
  });

  it("falls through failing steps: element full screen, then the shell", () => {
    const calls: string[] = [];
    const state = { full: false, max: false };
    const element = { requestFullscreen: () => calls.push("element") } as unknown as Element;
    const exitFullscreen = vi.fn(async () => {});
    const doc = { fullscreenElement: null as Element | null, exitFullscreen };
    const fs = new FullScreenController({ shell: shell(state, calls), doc });
    fs.setFullScreenState(true, null, true, "linux");
    expect(calls).toEqual(["enter"]);
    calls.length = 0;
    state.full = false;
    fs.setFullScreenState(true, element, false, "linux");
    expect(calls).toEqual(["element"]);
    doc.fullscreenElement = element;
    fs.toggleFullScreenState(element, "linux");
    expect(exitFullscreen).toHaveBeenCalledOnce();
    const broken = { ...shell(state, calls), isMaximised: () => {
      throw new Error("gone");
    } };
    calls.length = 0;
    new FullScreenController({ shell: broken, doc: { fullscreenElement: null } }).setFullScreenState(true, null, true, "windows");
    expect(calls).toEqual(["enter"]);
  });
});
