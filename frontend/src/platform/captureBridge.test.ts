import { afterEach, describe, expect, it } from "vitest";

import { browserFallbackHost } from "./browserFallbackHost";
import { desktopBridge, resetDesktopBridge } from "./desktopBridge";
import { resetHostLookup } from "./hostLookup";

type AnyWindow = Record<string, unknown>;
const w = window as unknown as AnyWindow;

afterEach(() => {
  delete w.vlhost;
  resetHostLookup();
  resetDesktopBridge();
});

const SESSION_KEYS = [
  "id", "sourceId", "sourceLabel", "sourceKind", "state", "mode", "adapter", "includeAudio", "startedAt",
  "targetWidth", "targetHeight", "targetFrameRate", "targetBitrateKbps", "contentHint", "bootstrapStage",
  "publisherState", "lastError", "nativeTransportReady", "requiresBrowserFallback",
];

describe("screen capture in the browser fallback", () => {
  it("reports every capture action as unsupported, with the request echoed", async () => {
    const request = { sourceId: "display:1", includeAudio: true, width: 1280, height: 720, frameRate: 30, bitrateKbps: 4000, contentHint: "motion" };
    const started = await desktopBridge.startDesktopScreenCapture(request);
    expect(Object.keys(started)).toEqual(SESSION_KEYS);
    expect(started).toMatchObject({
      id: "",
      sourceId: "display:1",
      includeAudio: true,
      targetWidth: 1280,
      targetBitrateKbps: 4000,
      contentHint: "motion",
      state: "unsupported",
      mode: "browser-system-picker",
      adapter: "browser-fallback",
      bootstrapStage: "browser-fallback",
      publisherState: "not-started",
      lastError: "Native desktop capture is unavailable in browser fallback mode.",
      requiresBrowserFallback: true,
    });
    const idle = await desktopBridge.getDesktopScreenCaptureSession();
    expect(idle).toMatchObject({ state: "idle", bootstrapStage: "idle", publisherState: "idle", targetWidth: 0, lastError: "" });
    expect(await desktopBridge.listDesktopScreenCaptureSources()).toEqual([]);
    expect((await desktopBridge.listScreenShareSources()).map((s) => s.id)).toEqual([
      "browser-native:applications",
      "browser-native:screen",
    ]);
  });

  it("answers the bridge and publisher with the fallback's records", async () => {
    const bound = await desktopBridge.bindDesktopScreenCaptureRoom({ roomName: "r", serverName: "s", connected: true });
    expect(bound).toMatchObject({ state: "unsupported", transport: "browser-fallback", roomBinding: "none", roomName: "r", connected: true, requiresWebFlow: true });
    expect((await desktopBridge.getDesktopScreenCapturePublishBridgeState()).state).toBe("idle");
    const publisher = await desktopBridge.setDesktopScreenCaptureNativePublishContext({ roomName: "r", liveKitUrl: "ws://127.0.0.1:1" });
    expect(publisher).toMatchObject({
      state: "unsupported",
      transportState: "unsupported",
      adapter: "browser-fallback-native-publisher",
      roomName: "r",
      liveKitUrl: "ws://127.0.0.1:1",
      videoProducerState: "idle",
      lastVideoWidth: 0,
      debugAudioPath: "",
      lastError: "Desktop native publisher is unavailable in browser fallback mode.",
      readyToPublish: false,
      requiresNativeFrames: true,
    });
    expect((await desktopBridge.prepareDesktopScreenCaptureNativePublisher()).roomName).toBe("");
    expect((await desktopBridge.getDesktopScreenCaptureNativePublisherState()).lastError).toBe("");
  });
});

describe("screen capture through the host", () => {
  it("passes arguments on and lets rejections reach the caller", async () => {
    const calls: unknown[][] = [];
    const host = {
      Bootstrap: async () => ({}),
      StartDesktopScreenCapture: async (...args: unknown[]) => {
        calls.push(args);
        throw new Error("desktop capture source was not found in native source catalog");
      },
      StopDesktopScreenCapture: async () => undefined,
    };
    w.vlhost = { app: { App: host } };
    await expect(desktopBridge.startDesktopScreenCapture({ sourceId: " 1 " })).rejects.toThrow(
      "desktop capture source was not found in native source catalog",
    );
    expect(calls).toEqual([[{ sourceId: " 1 " }]]);
    await expect(desktopBridge.stopDesktopScreenCapture()).resolves.toBeUndefined();
    // A method this host lacks is served by the fallback.
    expect((await desktopBridge.getDesktopScreenCaptureSession()).adapter).toBe("browser-fallback");
    expect(browserFallbackHost.GetDesktopScreenCaptureSession).toBeTypeOf("function");
  });
});
