import { act } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";

import { fallbackBootstrapRecord } from "../../platform/browserFallbackHost";
import { resetDesktopBridge } from "../../platform/desktopBridge";
import { resetHostLookup } from "../../platform/hostLookup";
import type { NetworkConfig } from "../../platform/types";
import { repairDevelopmentNetwork } from "./developmentNetwork";
import { mergeBootstrap } from "./mergeBootstrap";
import { startDesktopPage } from "./startup";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const blankNetwork = (fields: Partial<NetworkConfig> = {}): NetworkConfig =>
  ({ apiBaseUrl: "", wsBaseUrl: "", mediaBaseUrl: "", liveKitUrl: "", publicOrigin: "", ...fields }) as NetworkConfig;

describe("start-up record", () => {
  it("merges the host's record over the fallback's", () => {
    const base = fallbackBootstrapRecord();
    const merged = mergeBootstrap(
      { platform: "windows", network: { apiBaseUrl: "https://a.test" } as NetworkConfig, pendingDeepLinks: null },
      base,
    );
    expect(merged.platform).toBe("windows");
    expect(merged.network.apiBaseUrl).toBe("https://a.test");
    expect(merged.network.liveKitUrl).toBe(base.network.liveKitUrl);
    expect(merged.pendingDeepLinks).toEqual([]);
    expect(merged.updateState.adapter).toBe("browser-fallback");
  });

  it.each([
    [
      blankNetwork(),
      {
        apiBaseUrl: "http://127.0.0.1:8080",
        mediaBaseUrl: "http://127.0.0.1:8080",
        wsBaseUrl: "ws://127.0.0.1:8080/ws",
        liveKitUrl: "ws://127.0.0.1:7880",
        publicOrigin: "http://localhost:34115",
      },
    ],
    [
      blankNetwork({
        apiBaseUrl: "http://devbox:5173",
        mediaBaseUrl: "http://devbox:5173",
        wsBaseUrl: "ws://devbox:5173/ws",
        liveKitUrl: "ws://devbox:34115",
        publicOrigin: "http://devbox:34115",
      }),
      {
        apiBaseUrl: "http://devbox:8080",
        mediaBaseUrl: "http://devbox:8080",
        wsBaseUrl: "ws://devbox:8080/ws",
        liveKitUrl: "ws://devbox:7880",
        publicOrigin: "http://devbox:34115",
      },
    ],
    [
      blankNetwork({ apiBaseUrl: "http://127.0.0.1:9000/api", wsBaseUrl: "ws://127.0.0.1:9000/ws" }),
      { apiBaseUrl: "http://127.0.0.1:9000/api", wsBaseUrl: "ws://127.0.0.1:9000/ws" },
    ],
  ])("repairs the development network %#", (input, expected) => {
    expect(repairDevelopmentNetwork(input)).toMatchObject(expected);
  });
});

describe("page start-up", () => {
  afterEach(() => {
    delete (window as unknown as Record<string, unknown>).vlhost;
    resetHostLookup();
    resetDesktopBridge();
    document.body.innerHTML = "";
  });

  it("shows the error screen when the host's start-up call fails", async () => {
    const Log = vi.fn(async () => {});
    (window as unknown as Record<string, unknown>).vlhost = {
      app: { App: { Bootstrap: () => Promise.reject(new Error("store unreadable")), Log } },
    };
    vi.spyOn(console, "error").mockImplementation(() => {});
    const container = document.createElement("div");
    document.body.append(container);
    await act(async () => startDesktopPage(container));
    expect(container.querySelector("#vl-error-screen")?.textContent).toContain("store unreadable");
    expect(window.__VL_DESKTOP_STARTUP_COMPLETE__).toBe(false);
    expect(Log).toHaveBeenCalledWith(expect.objectContaining({ level: "error", context: "startup" }));
    await expect(startDesktopPage(null)).rejects.toThrow("Root element #root was not found");
  });

  it("keeps the engine's resize-observer notices out of the error log and off the error screen", async () => {
    const Log = vi.fn(async () => {});
    (window as unknown as Record<string, unknown>).vlhost = { app: { App: { Bootstrap: () => new Promise(() => {}), Log } } };
    vi.spyOn(console, "error").mockImplementation(() => {});
    const container = document.createElement("div");
    document.body.append(container);
    void startDesktopPage(container);
    for (const message of ["ResizeObserver loop limit exceeded", "ResizeObserver loop completed with undelivered notifications."]) {
      await act(async () => window.dispatchEvent(new ErrorEvent("error", { message })));
    }
    expect(Log).not.toHaveBeenCalled();
    expect(container.querySelector("#vl-error-screen")).toBeNull();
    await act(async () => window.dispatchEvent(new ErrorEvent("error", { message: "ResizeObserver is not defined", error: new ReferenceError("ResizeObserver is not defined") })));
    expect(Log).toHaveBeenCalledWith(expect.objectContaining({ level: "error", message: expect.stringContaining("window error: ReferenceError") }));
  });
});
