import { existsSync, readFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { browserFallbackHost, resetBrowserFallbackState } from "./browserFallbackHost";
import { desktopBridge, resetDesktopBridge } from "./desktopBridge";
import { resetHostLookup } from "./hostLookup";
import { HostStorage } from "./hostStorage";
import { liveStreamCount, resetLiveStreamCounter, startLiveStreamCounter } from "./liveStreams";
import { notify, resetNotificationMemory } from "./runtime";
import { SHIPPED_RUNTIME } from "./runtimeDefaults";

type AnyWindow = Record<string, unknown>;
const w = window as unknown as AnyWindow;

afterEach(() => {
  delete w.vlhost;
  delete w.vlruntime;
  delete w.__vlshell__;
  resetHostLookup();
  resetDesktopBridge();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe("host lookup", () => {
  it.each([
    ["no shell sign", false, 600],
    ["a shell sign", true, 8000],
  ])("with %s gives up after %i ms and serves from the fallback", async (_label, sign, limit) => {
    vi.useFakeTimers();
    if (sign) w.vlruntime = {};
    let done = false;
    const record = desktopBridge.bootstrap().then((r) => {
      done = true;
      return r;
    });
    await vi.advanceTimersByTimeAsync(limit - 100);
    expect(done).toBe(false);
    await vi.advanceTimersByTimeAsync(200);
    expect((await record).platform).toBe("browser");
    expect(desktopBridge.mode).toBe("browser");
    expect(desktopBridge.hasBindings).toBe(false);
  });

  it("finds a host that appears while it waits, calls Bootstrap once, and falls back for methods the host lacks", async () => {
    vi.useFakeTimers();
    w.__vlshell__ = {};
    const Bootstrap = vi.fn(async () => ({ platform: "windows", environment: "production" }));
    const record = desktopBridge.bootstrap();
    await vi.advanceTimersByTimeAsync(300);
    w.vlhost = { app: { App: { Bootstrap } } };
    await vi.advanceTimersByTimeAsync(100);
    expect((await record).platform).toBe("windows");
    expect(Bootstrap).toHaveBeenCalledTimes(1);
    expect(desktopBridge.mode).toBe("vlshell");
    expect(desktopBridge.hasBindings).toBe(true);
    // GetLaunchOnStartup is not bound: the fallback answers.
    await expect(desktopBridge.getLaunchOnStartup()).resolves.toBe(false);
  });

  it("does not count a host object without Bootstrap; a host rejection reaches the caller", async () => {
    w.vlhost = { app: { App: { Log: vi.fn() } } };
    expect((await desktopBridge.bootstrap()).platform).toBe("browser");
    w.vlhost = { main: { App: { Bootstrap: async () => ({}), ResolveAppLink: async () => Promise.reject(new Error("bad link")) } } };
    resetHostLookup();
    await expect(desktopBridge.resolveAppLink("x")).rejects.toThrow("bad link");
  });
});

function mirrorHost(hasBindings = true) {
  return {
    hasBindings,
    persistentSetItem: vi.fn(async () => {}),
    persistentRemoveItem: vi.fn(async () => {}),
    persistentClear: vi.fn(async () => {}),
    sessionSetItem: vi.fn(async () => {}),
    sessionRemoveItem: vi.fn(async () => {}),
    sessionClear: vi.fn(async () => {}),
    log: vi.fn(async (_entry: unknown) => {}),
  };
}

describe("HostStorage", () => {
  it("mirrors changes to the host and announces them; voice-interface keys stay in the page", () => {
    const host = mirrorHost();
    const storage = new HostStorage("persistent", { a: "1", "vl:voiceUi": "x" }, host);
    const events: string[] = [];
    const onDesktop = (e: Event) => events.push(`desktop:${(e as CustomEvent).detail.key}`);
    const onStorage = (e: Event) => events.push(`storage:${(e as StorageEvent).key}`);
    window.addEventListener("desktop:storage", onDesktop);
    window.addEventListener("storage", onStorage);
    try {
      expect(storage.getItem("vl:voiceUi")).toBeNull();
      storage.setItem("b", "2");
      storage.setItem("vl:voiceUi", "open");
      storage.removeItem("a");
      expect(storage.toJSON()).toEqual({ b: "2", "vl:voiceUi": "open" });
      expect([storage.length, storage.key(0), storage.key(5)]).toEqual([2, "b", null]);
      storage.clear();
    } finally {
      window.removeEventListener("desktop:storage", onDesktop);
      window.removeEventListener("storage", onStorage);
    }
    expect(host.persistentSetItem.mock.calls).toEqual([["b", "2"]]);
    expect(host.persistentRemoveItem.mock.calls).toEqual([["a"]]);
    expect(host.persistentClear).toHaveBeenCalledTimes(1);
    expect(events).toEqual([
      "desktop:b",
      "storage:b",
      "desktop:vl:voiceUi",
      "desktop:a",
      "storage:a",
      "desktop:null",
      "storage:null",
    ]);
  });

  it("logs whether the refresh token is there, never its value", () => {
    const host = mirrorHost();
    const storage = new HostStorage("persistent", {}, host);
    storage.setItem("vl:refreshToken", "rt-secret");
    storage.getItem("vl:refreshToken");
    storage.removeItem("vl:refreshToken");
    storage.getItem("vl:refreshToken");
    const lines = host.log.mock.calls.map(([entry]) => (entry as { message: string }).message);
    expect(lines).toEqual([
      "refresh token set; present=yes",
      "refresh token get; present=yes",
      "refresh token remove; present=no",
      "refresh token get; present=no",
    ]);
    expect(JSON.stringify(host.log.mock.calls)).not.toContain("rt-secret");
  });

  it("a rejected mirror call is logged at warn and raises no unhandled rejection", async () => {
    const host = mirrorHost();
    host.sessionSetItem.mockRejectedValue(new Error("store is full"));
    const unhandled = vi.fn();
    const onUnhandled = (reason: unknown) => unhandled(reason);
    process.on("unhandledRejection", onUnhandled);
    vi.spyOn(console, "warn").mockImplementation(() => {});
    try {
      new HostStorage("session", {}, host).setItem("k", "v");
      await new Promise((r) => setTimeout(r, 10));
    } finally {
      process.off("unhandledRejection", onUnhandled);
    }
    expect(unhandled).not.toHaveBeenCalled();
    expect(host.log).toHaveBeenCalledWith(expect.objectContaining({ level: "warn" }));
  });
});

describe("browser fallback", () => {
  beforeEach(() => {
    window.localStorage.clear();
    window.sessionStorage.clear();
    resetBrowserFallbackState();
  });

  it("writes storage through to the browser's own storage, so a reload keeps it", async () => {
    await browserFallbackHost.PersistentSetItem!("vl:refreshToken", "rt-1");
    await browserFallbackHost.SessionSetItem!("vl:auth:blocked", "{}");
    expect(window.localStorage.getItem("vl:refreshToken")).toBe("rt-1");
    expect(window.sessionStorage.getItem("vl:auth:blocked")).toBe("{}");
    resetBrowserFallbackState(); // what a reload does
    const record = await browserFallbackHost.Bootstrap!();
    expect(record.persistent).toEqual({ "vl:refreshToken": "rt-1" });
    await browserFallbackHost.PersistentRemoveItem!("vl:refreshToken");
    expect(window.localStorage.getItem("vl:refreshToken")).toBeNull();
  });

  it("opens only http and https links", async () => {
    const open = vi.spyOn(window, "open").mockImplementation(() => null);
    await browserFallbackHost.OpenExternalURL!(" https://velmora.app/terms ");
    await browserFallbackHost.OpenExternalURL!("   ");
    for (const bad of ["javascript:alert(1)", "file:///etc/passwd", "data:text/html,x"]) {
      await expect(browserFallbackHost.OpenExternalURL!(bad)).rejects.toThrow();
    }
    expect(open.mock.calls).toEqual([["https://velmora.app/terms", "_blank", "noopener,noreferrer"]]);
  });

  it.each([
    ["velmora://invite/abc", "/abc"],
    ["velmora:///hub/1", "/hub/1"],
    ["https://velmora.app/x", "https://velmora.app/x"],
    ["not a url", "not a url"],
  ])("resolves the app link %s to %s", async (link, expected) => {
    await expect(browserFallbackHost.ResolveAppLink!(link)).resolves.toBe(expected);
  });

  it("keeps the communication flag in its update state", async () => {
    await browserFallbackHost.SetCommunicationActivity!(true);
    expect((await browserFallbackHost.GetUpdateState!()).communicationBusy).toBe(true);
    expect((await browserFallbackHost.Bootstrap!()).updateState.adapter).toBe("browser-fallback");
  });
});

describe("notifications", () => {
  beforeEach(() => {
    resetNotificationMemory();
    window.localStorage.clear();
  });

  it("shows a notification once within 5 seconds, never when empty or when the user is not to be disturbed", async () => {
    const shown = vi.spyOn(desktopBridge, "showNotification").mockResolvedValue(undefined);
    await notify(" Hi ", "there", "", 1000);
    await notify("Hi", "there", "default", 5000);
    await notify("Hi", "there", "default", 6100);
    await notify(" ", "  ", "default", 7000);
    window.localStorage.setItem("vl:user:preferredStatus", " DND ");
    await notify("Other", "text", "default", 20000);
    expect(shown.mock.calls).toEqual([
      [{ title: "Hi", body: "there", category: "default" }],
      [{ title: "Hi", body: "there", category: "default" }],
    ]);
  });
});

describe("live-stream counter", () => {
  afterEach(() => resetLiveStreamCounter());

  it("counts a stream until its first track ends or all its tracks are stopped by the page", async () => {
    class Track extends EventTarget {
      readyState = "live";
      stop() {
        this.readyState = "ended";
      }
    }
    const make = (n: number) => {
      const tracks = Array.from({ length: n }, () => new Track());
      return { tracks, stream: { getTracks: () => tracks } as unknown as MediaStream };
    };
    const a = make(2);
    const b = make(1);
    const streams = [a.stream, b.stream, make(0).stream];
    const getUserMedia = vi.fn(async () => streams.shift()!);
    Object.defineProperty(navigator, "mediaDevices", { value: { getUserMedia }, configurable: true });
    const busy = vi.spyOn(desktopBridge, "setCommunicationActivity").mockResolvedValue(undefined);
    startLiveStreamCounter();
    await navigator.mediaDevices.getUserMedia({ audio: true });
    await navigator.mediaDevices.getUserMedia({ video: true });
    await navigator.mediaDevices.getUserMedia({ video: true });
    expect(liveStreamCount()).toBe(2);
    a.tracks[0].stop();
    expect(liveStreamCount()).toBe(2);
    a.tracks[1].stop();
    expect(liveStreamCount()).toBe(1);
    b.tracks[0].dispatchEvent(new Event("ended"));
    b.tracks[0].stop();
    expect(liveStreamCount()).toBe(0);
    // The first report, at start, clears what an earlier page left behind.
    expect(busy.mock.calls.map(([v]) => v)).toEqual([false, true, true, true, false]);
  });
});

describe("storage shared with the browser's other pages", () => {
  it("takes over another page's change of the browser's own storage, but not its voice-interface keys", async () => {
    const { installHostStorage } = await import("./hostStorage");
    const browserLocal = window.localStorage;
    const host = mirrorHost(false);
    const { local } = installHostStorage(host, { a: "1" }, {}, browserLocal);
    try {
      const other = (key: string | null, newValue: string | null) =>
        window.dispatchEvent(new StorageEvent("storage", { key, newValue, storageArea: browserLocal }));
      other("vl:refreshToken", "rt-from-other-page");
      other("vl:voiceUi", "x");
      other("a", null);
      expect(local.toJSON()).toEqual({ "vl:refreshToken": "rt-from-other-page" });
      expect(host.persistentSetItem).not.toHaveBeenCalled();
    } finally {
      Object.defineProperty(window, "localStorage", { value: browserLocal, configurable: true, writable: true });
    }
  });
});

describe("built-in defaults", () => {
  // The desktop program's build values, as its CMake file sets them
  // (${NAME} references resolved).
  function buildValues(): Record<string, string> {
    let dir = path.dirname(fileURLToPath(import.meta.url));
    while (!existsSync(path.join(dir, "cmake/BuildValues.cmake"))) {
      const up = path.dirname(dir);
      if (up === dir) throw new Error("cmake/BuildValues.cmake not found above the page's sources");
      dir = up;
    }
    const text = readFileSync(path.join(dir, "cmake/BuildValues.cmake"), "utf8");
    const values: Record<string, string> = {};
    for (const [, name, value] of text.matchAll(/^set\((\w+) "([^"]*)"/gm)) {
      values[name] ??= value.replace(/\$\{(\w+)\}/g, (_, ref: string) => values[ref] ?? "");
    }
    return values;
  }

  it("are the desktop program's build values", () => {
    const b = buildValues();
    expect(SHIPPED_RUNTIME).toEqual({
      appVersion: b.VELMORA_EMBEDDED_APP_VERSION,
      appCommit: b.VELMORA_EMBEDDED_APP_COMMIT,
      appBuildTime: b.VELMORA_EMBEDDED_APP_BUILD_TIME,
      environment: b.VELMORA_EMBEDDED_ENVIRONMENT,
      network: {
        apiBaseUrl: b.VELMORA_EMBEDDED_API_BASE_URL,
        wsBaseUrl: b.VELMORA_EMBEDDED_WS_BASE_URL,
        mediaBaseUrl: b.VELMORA_EMBEDDED_MEDIA_BASE_URL,
        liveKitUrl: b.VELMORA_EMBEDDED_LIVEKIT_URL,
        publicOrigin: b.VELMORA_EMBEDDED_PUBLIC_ORIGIN,
        updaterFeedURL: b.VELMORA_EMBEDDED_UPDATER_FEED_URL,
        smartCaptchaSiteKey: b.VELMORA_EMBEDDED_SMARTCAPTCHA_SITE_KEY,
        smartCaptchaScriptURL: b.VELMORA_EMBEDDED_SMARTCAPTCHA_SCRIPT_URL,
        liveKitCustomICE: b.VELMORA_EMBEDDED_LIVEKIT_CUSTOM_ICE === "1",
      },
    });
    // The site key's shape: the vendor's 5-character prefix and 48 letters and digits.
    expect(SHIPPED_RUNTIME.network.smartCaptchaSiteKey).toMatch(/^.{5}[A-Za-z0-9]{48}$/);
  });
});
