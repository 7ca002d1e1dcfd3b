// The window's state as the page reads it: the shell's window functions with
// bindings, the browser's own values otherwise, and the watch that keeps the
// page's full-screen classes current and saves the window's placement.
import { browserWindowState } from "./browserFallbackHost";
import { desktopBridge, shellRuntime } from "./desktopBridge";
import type { WindowState } from "./types";
import { finiteNumber } from "../lib/decode";

type Pos = { x?: number; y?: number } | null | undefined;
type Size = { width?: number; height?: number } | null | undefined;

async function shellCall<T>(name: string): Promise<T | undefined> {
  const fn = shellRuntime()?.[name];
  if (typeof fn !== "function") return undefined;
  return (await fn()) as T;
}

export async function readWindowState(): Promise<WindowState> {
  const browser = browserWindowState();
  if (!desktopBridge.hasBindings) return browser;
  try {
    const [pos, size, maximised, fullscreen] = await Promise.all([
      shellCall<Pos>("WindowGetPosition"),
      shellCall<Size>("WindowGetSize"),
      shellCall<boolean>("WindowIsMaximised"),
      shellCall<boolean>("WindowIsFullscreen"),
    ]);
    return {
      x: finiteNumber(pos?.x, browser.x),
      y: finiteNumber(pos?.y, browser.y),
      width: finiteNumber(size?.width, browser.width),
      height: finiteNumber(size?.height, browser.height),
      maximised: typeof maximised === "boolean" ? maximised : browser.maximised,
      fullscreen: typeof fullscreen === "boolean" ? fullscreen : browser.fullscreen,
    };
  } catch {
    return browser;
  }
}

export async function persistWindowState(): Promise<void> {
  const s = await readWindowState();
  await desktopBridge.persistWindowState({
    x: s.x,
    y: s.y,
    width: s.width,
    height: s.height,
    maximised: s.maximised,
    fullscreen: s.fullscreen,
  });
}

const flag = (on: boolean) => (on ? "1" : "0");

let lastFlags: { fullscreen: boolean; maximised: boolean } | null = null;

// The window's full-screen and maximised flags as the watch last read them
// (none before its first read). The shell answers its own queries only
// asynchronously; this is the page's copy for code that must decide at once.
export function lastWindowFlags(): { fullscreen: boolean; maximised: boolean } | null {
  return lastFlags;
}

// Installs the window watch once; returns its stop function.
export function startWindowMonitor(): () => void {
  const w = window as Window & { __VL_DESKTOP_WINDOW_STATE_MONITOR__?: boolean };
  if (w.__VL_DESKTOP_WINDOW_STATE_MONITOR__) return () => {};
  w.__VL_DESKTOP_WINDOW_STATE_MONITOR__ = true;

  const bindings = desktopBridge.hasBindings;
  let lastKey = "";
  let lastPersisted = "";
  let persistTimer: ReturnType<typeof setTimeout> | undefined;

  // One read at a time: the shell's answers can take longer than the
  // interval, and an older read landing after a newer one would put stale
  // flags back.
  let reading = false;
  const readFlags = async () => {
    if (reading) return;
    reading = true;
    try {
      await readFlagsOnce();
    } finally {
      reading = false;
    }
  };
  const readFlagsOnce = async () => {
    let fullscreen = !!document.fullscreenElement;
    let maximised = false;
    if (bindings) {
      try {
        fullscreen = fullscreen || !!(await shellCall<boolean>("WindowIsFullscreen"));
        maximised = !!(await shellCall<boolean>("WindowIsMaximised"));
      } catch {
        // keep the browser's view
      }
    }
    lastFlags = { fullscreen, maximised };
    const key = `${flag(fullscreen)}:${flag(maximised)}`;
    if (key === lastKey) return;
    lastKey = key;
    const root = document.documentElement;
    root.classList.toggle("vl-desktop-fullscreen", fullscreen);
    document.body?.classList.toggle("vl-desktop-fullscreen", fullscreen);
    root.dataset.desktopFullscreen = flag(fullscreen);
    root.dataset.desktopMaximised = flag(maximised);
    window.dispatchEvent(new CustomEvent("desktop:window-state", { detail: { fullscreen, maximised } }));
  };

  const persistSoon = () => {
    if (persistTimer !== undefined) clearTimeout(persistTimer);
    persistTimer = setTimeout(
      () => {
        persistTimer = undefined;
        const key = [
          window.screenX,
          window.screenY,
          window.outerWidth,
          window.outerHeight,
          flag(!!document.fullscreenElement),
        ].join(":");
        if (key === lastPersisted) return;
        lastPersisted = key;
        persistWindowState().catch(() => {});
      },
      bindings ? 260 : 400,
    );
  };

  // A window that is only moved fires no "resize": the watch's own tick sees
  // the new position and saves it like a resize (quitting from the tray
  // unloads no page, so nothing later would).
  let lastPosition = `${window.screenX}:${window.screenY}`;
  const tick = () => {
    void readFlags();
    const position = `${window.screenX}:${window.screenY}`;
    if (position === lastPosition) return;
    lastPosition = position;
    persistSoon();
  };

  void readFlags();
  const interval = setInterval(tick, bindings ? 250 : 1000);
  window.addEventListener("resize", persistSoon);
  document.addEventListener("fullscreenchange", persistSoon);
  window.addEventListener("desktop:window-state", persistSoon);

  const stop = () => {
    clearInterval(interval);
    if (persistTimer !== undefined) clearTimeout(persistTimer);
    window.removeEventListener("resize", persistSoon);
    document.removeEventListener("fullscreenchange", persistSoon);
    window.removeEventListener("desktop:window-state", persistSoon);
    window.removeEventListener("beforeunload", stop);
  };
  window.addEventListener("beforeunload", stop);
  return stop;
}
