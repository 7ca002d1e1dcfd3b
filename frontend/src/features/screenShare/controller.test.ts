import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { resetDesktopBridge } from "../../platform/desktopBridge";
import { resetHostLookup } from "../../platform/hostLookup";
import { desktopCapturePort } from "./capturePort";
import type { RouteCall, RouteCaller } from "../../service/api/client";
import { ROUTES, type RouteName } from "../../service/contract";
import { routePath } from "../../service/routes";
import { NativeScreenShareController, OVERTAKEN_START_WAIT_MS, POLICY_POLL_MS, PUBLISHER_ROUND_MS, ROOM_LOSS_GRACE_MS } from "./controller";
import { FakeHost, HOST_NOT_READY, READY_PUBLISHER, answer, fakeSource, notReadyThenReady, publisherRecord, reject, run } from "./fakeHost";
import { SourceCache } from "./sources";
import { pageEventNames } from "../../service/pageEvents";

const TOKEN = "native-room-token-7f3a";
const BOOTSTRAP = { identity: "user-1#screen#abc", secret_hint: "sender-bootstrap-5c1d" };
const TOKEN_PATH = "/servers/s1/channels/c1/livekit-token";

type VoiceFields = Record<string, unknown>;
const VOICE: VoiceFields = {
  active: true,
  status: "connected",
  scope: "server",
  serverPlan: "pro",
  routePath: "/hub/s1/channel/c1",
  serverName: "Штаб",
  channelName: "Общий",
  roomName: "voice-room",
  liveKitUrl: "wss://voice.example",
  liveKitToken: "voice-token",
  participantCount: 3,
};

function writeVoice(fields: VoiceFields) {
  localStorage.setItem("vl:voiceUi", JSON.stringify({ ...storedVoice(), ...fields }));
  window.dispatchEvent(new CustomEvent(pageEventNames.voiceUi));
}

function storedVoice(): VoiceFields {
  return JSON.parse(localStorage.getItem("vl:voiceUi") ?? "{}");
}

let host: FakeHost;
let panel: NativeScreenShareController;
let unmount: () => void;
let tokenAnswer: (name: RouteName, request: RouteCall) => unknown;
let policyTarget: string | undefined;
let raised: Array<{ name: string; detail: unknown }>;
const RAISED = ["start", "publish-bridge", "publisher", "room-bound", "session", "stop", "error"].map(
  (name) => `desktop:native-screen-capture:${name}`,
);
const noteRaised = (event: Event) => raised.push({ name: event.type, detail: (event as CustomEvent).detail });

// The method and path a request goes out with.
const sent = (name: RouteName, request: RouteCall = {}) => ({
  method: ROUTES[name].method,
  path: routePath(name, request.params, request.query),
  body: request.body,
});

const service = vi.fn<RouteCaller>(async (name, request = {}) => {
  const { method, path, body } = sent(name, request);
  host.note(`${method} ${path}`, body);
  if (host.latencyMs > 0) await new Promise((resolve) => setTimeout(resolve, host.latencyMs));
  if (path.startsWith("/livekit/policy")) {
    return policyTarget ? { sources: { screen: { server_target: policyTarget } } } : { sources: {} };
  }
  return tokenAnswer(name, request);
});

async function settle(ms = 0) {
  await vi.advanceTimersByTimeAsync(ms);
}

function mountPanel(options: { screenHeight?: number } = {}) {
  panel = new NativeScreenShareController({
    host: desktopCapturePort(),
    service,
    local: localStorage,
    session: sessionStorage,
    events: window,
    pageHidden: () => false,
    pageProtocol: () => "vlshell:",
    runtimeLiveKitUrl: () => host.liveKitUrl,
    screenHeights: () => ({ available: options.screenHeight ?? 1080, inner: 700 }),
    sourceCache: new SourceCache(),
  });
  unmount = panel.mount();
}

// Starts a share and lets it run to its end.
async function startShare(ms = 0) {
  const done = panel.start();
  await settle(ms);
  await done;
}

beforeEach(() => {
  vi.useFakeTimers();
  localStorage.clear();
  sessionStorage.clear();
  host = new FakeHost();
  host.install();
  service.mockClear();
  policyTarget = undefined;
  tokenAnswer = () => ({ url: "https://lk.example/rtc", token: TOKEN, room: "screen-room", desktop_sender: BOOTSTRAP });
  raised = [];
  for (const name of RAISED) window.addEventListener(name, noteRaised);
  writeVoice(VOICE);
});

afterEach(() => {
  unmount?.();
  for (const name of RAISED) window.removeEventListener(name, noteRaised);
  delete (window as unknown as { vlhost?: unknown }).vlhost;
  resetHostLookup();
  resetDesktopBridge();
  vi.useRealTimers();
});

const sinceStart = (from: number) => host.methods().slice(from);
const last = <T,>(items: T[]): T => items[items.length - 1];

describe("start sequence", () => {
  it("captures, prepares the bridge, fetches and hands over the context, binds the room and waits for the publisher", async () => {
    mountPanel();
    await settle();
    expect(panel.state.selectedSourceId).toBe("window:1");
    const from = host.calls.length;
    await startShare();

    expect(sinceStart(from).filter((m) => !m.startsWith("GET /livekit/policy"))).toEqual([
      "GetDesktopScreenCaptureSession",
      "StartDesktopScreenCapture",
      "PrepareDesktopScreenCapturePublishBridge",
      `POST ${TOKEN_PATH}`,
      "SetDesktopScreenCaptureNativePublishContext",
      "BindDesktopScreenCaptureRoom",
      "PrepareDesktopScreenCaptureNativePublisher",
    ]);
    expect(host.callsOf("StartDesktopScreenCapture")[0].args[0]).toEqual({
      sourceId: "window:1",
      includeAudio: true,
      width: 1920,
      height: 1080,
      frameRate: 15,
      bitrateKbps: 12500,
      contentHint: "detail",
    });
    expect(host.callsOf(`POST ${TOKEN_PATH}`)[0].args[0]).toEqual({ native_screen_publish: true });
    expect(host.callsOf("SetDesktopScreenCaptureNativePublishContext")[0].args[0]).toEqual({
      liveKitUrl: "wss://voice.example",
      token: TOKEN,
      roomName: "screen-room",
      serverId: "s1",
      channelId: "c1",
      serverName: "Штаб",
      channelName: "Общий",
      desktopSenderBootstrapJson: JSON.stringify(BOOTSTRAP),
    });
    expect(host.callsOf("BindDesktopScreenCaptureRoom")[0].args[0]).toEqual({
      roomName: "screen-room",
      serverName: "Штаб",
      channelName: "Общий",
      connected: true,
    });
    expect(raised.filter((e) => e.name !== "desktop:native-screen-capture:session").map((e) => e.name)).toEqual([
      "desktop:native-screen-capture:start",
      "desktop:native-screen-capture:publish-bridge",
      "desktop:native-screen-capture:publisher",
    ]);
    expect(panel.state).toMatchObject({ starting: false, error: "", pickerOpen: false });
    expect(storedVoice()).toMatchObject({
      roomName: "voice-room",
      screenEnabled: true,
      nativeScreenAudioEnabled: true,
      transportLabel: "Нативная демонстрация экрана",
      screenPresetLabel: "Демонстрация — 1080p | 15 fps",
    });
    expect(storedVoice()).not.toHaveProperty("participantCount");
  });

  it.each([
    ["a bridge without a room is bound", "", 1],
    ["a bridge that already names its room is not", "bridge-room", 0],
  ])("%s", async (_name, bridgeRoom, binds) => {
    host.replay(
      "PrepareDesktopScreenCapturePublishBridge",
      run((h: FakeHost) => ({ ...h.bridge, state: "bridge-ready", roomName: bridgeRoom })),
    );
    mountPanel();
    await settle();
    await startShare();
    expect(host.callsOf("BindDesktopScreenCaptureRoom")).toHaveLength(binds);
    expect(panel.state.publisher.readyToPublish).toBe(true);
  });

  it("reads the state when a prepare is refused and finishes once the publisher is ready", async () => {
    host.replay("PrepareDesktopScreenCaptureNativePublisher", ...notReadyThenReady(3));
    mountPanel();
    await settle();
    const done = panel.start();
    await settle(1499);
    expect(panel.state.starting).toBe(true);
    await settle(1);
    await done;
    expect(host.callsOf("PrepareDesktopScreenCaptureNativePublisher")).toHaveLength(4);
    expect(host.callsOf("GetDesktopScreenCaptureNativePublisherState").length).toBeGreaterThanOrEqual(3);
    expect(panel.state.publisher.readyToPublish).toBe(true);
    expect(host.callsOf("StopDesktopScreenCapture")).toHaveLength(0);
  });

  it.each([
    ["waiting-room-binding transport", { transportState: "waiting-room-binding" }, 1],
    ["waiting-room-binding state", { state: "waiting-room-binding" }, 1],
    ["an error about the room binding", { lastError: "Publisher waits for Room Binding" }, 1],
    ["a room already bound", { transportState: "waiting-room-binding", roomBound: true }, 0],
    ["a context not yet bound", { transportState: "waiting-room-binding", contextBound: false }, 0],
  ])("binds the room again in the loop on %s", async (_name, waiting, rebinds) => {
    const waitingState = publisherRecord({ contextBound: true, roomBound: false, state: "connecting", ...waiting });
    host.replay(
      "PrepareDesktopScreenCapturePublishBridge",
      run((h: FakeHost) => ({ ...h.bridge, state: "bridge-ready", roomName: "screen-room" })),
    );
    host.replay("PrepareDesktopScreenCaptureNativePublisher", answer(waitingState), answer(waitingState), answer(publisherRecord(READY_PUBLISHER)));
    mountPanel();
    await settle();
    const from = host.calls.length;
    await startShare(1000);
    const loop = sinceStart(from).filter((m) => m === "PrepareDesktopScreenCaptureNativePublisher" || m === "BindDesktopScreenCaptureRoom");
    expect(loop).toEqual(
      rebinds
        ? ["PrepareDesktopScreenCaptureNativePublisher", "PrepareDesktopScreenCaptureNativePublisher", "BindDesktopScreenCaptureRoom", "PrepareDesktopScreenCaptureNativePublisher"]
        : ["PrepareDesktopScreenCaptureNativePublisher", "PrepareDesktopScreenCaptureNativePublisher", "PrepareDesktopScreenCaptureNativePublisher"],
    );
    expect(panel.state.publisher.readyToPublish).toBe(true);
  });

  it("stops the capture with the diagnostics after 36 rounds without a ready publisher", async () => {
    mountPanel();
    await settle();
    host.replay("PrepareDesktopScreenCaptureNativePublisher", reject(HOST_NOT_READY.publisher));
    // Frame counts and formats seen once are kept when later answers lack them.
    host.replay(
      "GetDesktopScreenCaptureNativePublisherState",
      run((h: FakeHost) => h.setPublisherState({ state: "connecting", transportState: "connected", observedVideoFrames: 12, lastVideoFormat: "nv12" })),
      run((h: FakeHost) => h.setPublisherState({ observedVideoFrames: 0, lastVideoFormat: "" })),
    );
    const done = panel.start();
    await settle(36 * 500 - 1);
    expect(host.callsOf("StopDesktopScreenCapture")).toHaveLength(0);
    await settle(1);
    await done;
    expect(host.callsOf("PrepareDesktopScreenCaptureNativePublisher")).toHaveLength(37);
    expect(host.callsOf("StopDesktopScreenCapture")).toHaveLength(1);
    expect(panel.state.error).toBe(
      "Нативный desktop publisher ещё не готов. state=connecting, transport=connected, adapter=-, runtimeReady=no, " +
        "videoReady=no, audioReady=no, video=nv12, audio=-, frames=12/0.",
    );
    expect(panel.state.session.state).toBe("idle");
    expect(panel.hasContext()).toBe(false);
    expect(storedVoice()).toMatchObject({ screenEnabled: false, nativeScreenAudioEnabled: false });
    expect(storedVoice()).not.toHaveProperty("screenPresetLabel");
    expect(raised.some((e) => e.name === "desktop:native-screen-capture:stop")).toBe(true);
  });

  it.each([
    ["without room", { url: "wss://lk.example", token: TOKEN }],
    ["without token", { url: "wss://lk.example", room: "r" }],
    ["not an object", "oops"],
  ])("fails an incomplete context answer (%s) and stops the started capture", async (_name, reply) => {
    tokenAnswer = () => reply;
    host.liveKitUrl = "";
    mountPanel();
    await settle();
    await startShare();
    expect(panel.state.error).toBe("native publish context response is incomplete");
    expect(host.callsOf("SetDesktopScreenCaptureNativePublishContext")).toHaveLength(0);
    expect(host.callsOf("StopDesktopScreenCapture")).toHaveLength(1);
    expect(raised.find((e) => e.name === "desktop:native-screen-capture:error")?.detail).toEqual({
      message: "native publish context response is incomplete",
    });
    expect(storedVoice().screenEnabled).toBe(false);
  });

  it("shows a refused capture in friendly words without stopping anything", async () => {
    host.replay("StartDesktopScreenCapture", reject("capture failed\nWINDOWS-ENCODE-PATH-MARKER"));
    mountPanel();
    await settle();
    await startShare();
    expect(panel.state.error).toBe(
      "Нативный screen share завершился с ошибкой на этапе запуска медиа-потока. Остановите демонстрацию и попробуйте снова.",
    );
    expect(host.callsOf("StopDesktopScreenCapture")).toHaveLength(0);
    expect(storedVoice().screenEnabled).toBe(false);
  });

  it("does nothing while the host reports an active session, and clears a stale one before starting", async () => {
    mountPanel();
    await settle();
    host.session = { ...host.session, id: "desktop-capture:other", state: "bootstrapped" };
    await startShare();
    expect(host.callsOf("StartDesktopScreenCapture")).toHaveLength(0);

    host.session = { ...host.session, id: "", state: "idle" };
    await startShare();
    expect(panel.state.session.id).toBe("desktop-capture:1");
    // The host lost the share (a restart of the capture service): the next
    // start begins from fresh records instead of the stale ones.
    host.object.StopDesktopScreenCapture!();
    await settle();
    await startShare();
    expect(panel.state.session.id).toBe("desktop-capture:2");
    expect(host.callsOf("StartDesktopScreenCapture")).toHaveLength(2);
  });

  it("keeps its calls from overlapping each other and the panel's background rounds", async () => {
    host.latencyMs = 400;
    host.replay("PrepareDesktopScreenCaptureNativePublisher", ...notReadyThenReady(8));
    mountPanel();
    await settle(5000);
    // The picker readies the context in the background; the start waits for it.
    panel.openPicker();
    host.maxInFlight = 0;
    let duringStart = -1;
    const done = panel.start().then(() => void (duringStart = host.maxInFlight));
    await settle(20000);
    await done;
    expect(panel.state.publisher.readyToPublish).toBe(true);
    expect(duringStart).toBe(1);
  });

  it("logs, stores and announces neither the room token nor the sender bootstrap", async () => {
    const printed: string[] = [];
    const spies = (["log", "info", "warn", "error", "debug"] as const).map((level) =>
      vi.spyOn(console, level).mockImplementation((...args: unknown[]) => void printed.push(args.map(String).join(" "))),
    );
    host.replay("PrepareDesktopScreenCaptureNativePublisher", ...notReadyThenReady(2));
    mountPanel();
    await settle();
    panel.openPicker();
    await settle();
    await startShare(2000);
    await panel.stopByCommand();
    await settle(3000);
    spies.forEach((spy) => spy.mockRestore());
    const everything = JSON.stringify({
      printed,
      hostLog: host.callsOf("Log"),
      raised,
      local: { ...localStorage },
      session: { ...sessionStorage },
      state: panel.state,
    });
    expect(everything).not.toContain(TOKEN);
    expect(everything).not.toContain("sender-bootstrap-5c1d");
  });
});

describe("publish context", () => {
  it.each([
    ["the same room reuses the kept context", VOICE, 0],
    ["another channel fetches a new one", { ...VOICE, routePath: "/hub/s1/channel/c2" }, 1],
    ["another server fetches a new one", { ...VOICE, routePath: "/hub/s2/channel/c1" }, 1],
    ["a kept token that is the voice room's is not reused", { ...VOICE, liveKitToken: TOKEN }, 1],
  ])("%s", async (_name, voice, fetches) => {
    mountPanel();
    await settle();
    await panel.preparePublishContext();
    expect(service).toHaveBeenCalledTimes(1);
    writeVoice(voice);
    await startShare();
    const posts = service.mock.calls.map(([name, request]) => sent(name, request)).filter((request) => request.method === "POST");
    expect(posts).toHaveLength(1 + fetches);
    const route = /\/hub\/(\w+)\/channel\/(\w+)/.exec(String(voice.routePath))!;
    expect(posts[posts.length - 1].path).toBe(`/servers/${route[1]}/channels/${route[2]}/livekit-token`);
    expect(panel.state.publisher.readyToPublish).toBe(true);
  });

  it("takes the address from the voice room, then the answer, then the runtime", async () => {
    mountPanel();
    await settle();
    const handed = () => (last(host.callsOf("SetDesktopScreenCaptureNativePublishContext")).args[0] as { liveKitUrl: string }).liveKitUrl;
    writeVoice({ ...VOICE, liveKitUrl: "ws://voice.example:7880/x" });
    await panel.preparePublishContext();
    expect(handed()).toBe("ws://voice.example:7880");
    writeVoice({ ...VOICE, liveKitUrl: "", routePath: "/hub/s1/channel/c2" });
    await panel.preparePublishContext();
    expect(handed()).toBe("wss://lk.example");
    tokenAnswer = () => ({ token: "t2", room: "r2" });
    writeVoice({ ...VOICE, liveKitUrl: "", routePath: "/hub/s1/channel/c3" });
    await panel.preparePublishContext();
    expect(handed()).toBe("ws://127.0.0.1:7880");
  });
});

describe("picker and sources", () => {
  it.each([
    ["only system-picker sources with a catalog error", [fakeSource({ id: "system-picker:screen", kind: "screen" })], "access denied", "Нативные desktop-источники сейчас недоступны: access denied"],
    ["only hidden sources", [fakeSource({ id: "browser-native:screen", kind: "screen" })], "", "Нативные desktop-источники сейчас недоступны. Обнови список источников или перезапусти приложение."],
    ["no sources", [], "", "Нативные desktop-источники пока недоступны для этого адаптера."],
  ])("leaves the picker empty with %s", async (_name, sources, catalogError, shown) => {
    host.sources = sources;
    host.capabilities = { ...host.capabilities, sourceCatalogError: catalogError };
    mountPanel();
    await settle();
    panel.openPicker();
    await settle();
    expect(panel.state).toMatchObject({ pickerOpen: true, sources: [], selectedSourceId: "", error: shown });
  });

  it("selects within the tab, serves a fresh listing from the cache and refreshes every 8 s while open", async () => {
    mountPanel();
    await settle();
    const listings = () => host.callsOf("ListDesktopScreenCaptureSources").length;
    expect(listings()).toBe(1);
    panel.openPicker();
    await settle();
    expect(listings()).toBe(1);
    expect(panel.state.audioSwitch).toBe(true);
    panel.setTab("screen");
    expect(panel.state.selectedSourceId).toBe("display:1");
    panel.setTab("devices");
    expect(panel.state.selectedSourceId).toBe("");
    await settle(8000);
    expect(listings()).toBe(2);
    expect(panel.state.loading).toBe(false);
    panel.closePicker();
    await settle(16000);
    expect(listings()).toBe(2);
  });

  it("shows a failed listing and empties the list", async () => {
    mountPanel();
    await settle();
    host.replay("ListDesktopScreenCaptureSources", reject("catalog offline"));
    panel.openPicker();
    await panel.loadSources();
    expect(panel.state).toMatchObject({ sources: [], error: "catalog offline", loading: false });
  });

  it.each([
    ["a blocked account", () => sessionStorage.setItem("vl:auth:blocked", JSON.stringify({ reason: "спам" })), "спам"],
    [
      "a server blocked by the platform",
      () => localStorage.setItem("vl:hub-ban-layout", JSON.stringify({ hubId: "s1", banned: false, platformBlocked: true })),
      "Сервер заблокирован платформой. Демонстрация экрана недоступна.",
    ],
    [
      "a server gone",
      () => localStorage.setItem("vl:hub-empty-layout", JSON.stringify({ hubId: "s1", empty: true })),
      "Сервер больше недоступен. Демонстрация экрана остановлена.",
    ],
    ["another server blocked", () => localStorage.setItem("vl:hub-ban-layout", JSON.stringify({ hubId: "s9", platformBlocked: true })), ""],
  ])("keeps the picker closed for %s", async (_name, block, reason) => {
    mountPanel();
    await settle();
    block();
    panel.openPicker();
    expect(panel.state).toMatchObject({ pickerOpen: !reason, error: reason });
  });
});

describe("the voice room's commands", () => {
  it("takes open and stop in the capture phase only while the native transport is ready", async () => {
    const others = vi.fn();
    window.addEventListener(pageEventNames.voiceScreenOpen, others);
    window.addEventListener(pageEventNames.voiceScreen, others);
    try {
      mountPanel();
      await settle();
      window.dispatchEvent(new CustomEvent(pageEventNames.voiceScreen));
      expect(others).toHaveBeenCalledTimes(1);
      window.dispatchEvent(new CustomEvent(pageEventNames.voiceScreenOpen));
      expect(panel.state.pickerOpen).toBe(true);
      await startShare();
      window.dispatchEvent(new CustomEvent(pageEventNames.voiceScreen));
      await settle();
      expect(others).toHaveBeenCalledTimes(1);
      expect(host.callsOf("StopDesktopScreenCapture")).toHaveLength(1);
      expect(panel.state).toMatchObject({ pickerOpen: false, selectedSourceId: "", error: "" });
      expect(raised.find((e) => e.name === "desktop:native-screen-capture:stop")?.detail).toEqual({ sessionId: "desktop-capture:1" });

      host.capabilities = { ...host.capabilities, nativeTransportReady: false };
      await settle(3000);
      panel.closePicker();
      window.dispatchEvent(new CustomEvent(pageEventNames.voiceScreenOpen));
      expect(others).toHaveBeenCalledTimes(2);
      expect(panel.state.pickerOpen).toBe(false);
    } finally {
      window.removeEventListener(pageEventNames.voiceScreenOpen, others);
      window.removeEventListener(pageEventNames.voiceScreen, others);
    }
  });

  it.each([
    ["leaving the call", pageEventNames.voiceLeave, {}, ""],
    ["a blocked session", pageEventNames.sessionBlocked, { reason: "нарушение правил" }, "нарушение правил"],
    ["a blocked session without reason", pageEventNames.sessionBlocked, {}, "account blocked by platform administration"],
    ["the server blocked", pageEventNames.serverUnavailable, { serverId: "s1", reason: "platform_blocked" }, "Сервер заблокирован платформой. Демонстрация экрана остановлена."],
    ["the server deleted", pageEventNames.serverUnavailable, { serverId: "s1", reason: "deleted" }, "Сервер больше недоступен. Демонстрация экрана остановлена."],
    ["the server's own message", pageEventNames.serverUnavailable, { serverId: "s1", reason: "deleted", message: "удалён" }, "удалён"],
    ["another server", pageEventNames.serverUnavailable, { serverId: "s2", reason: "deleted" }, null],
  ])("stops the share on %s", async (_name, event, detail, reason) => {
    mountPanel();
    await settle();
    await startShare();
    window.dispatchEvent(new CustomEvent(event, { detail }));
    await settle();
    if (reason === null) {
      expect(host.callsOf("StopDesktopScreenCapture")).toHaveLength(0);
      expect(storedVoice().screenEnabled).toBe(true);
      return;
    }
    expect(host.callsOf("StopDesktopScreenCapture")).toHaveLength(1);
    expect(panel.state.error).toBe(reason);
    expect(storedVoice().screenEnabled).toBe(false);
  });

  it("stops on a layout flag that blocks the voice room's server", async () => {
    mountPanel();
    await settle();
    await startShare();
    localStorage.setItem("vl:hub-ban-layout", JSON.stringify({ hubId: "s1", banned: false, platformBlocked: true }));
    window.dispatchEvent(new CustomEvent(pageEventNames.hubBanLayout, { detail: { hubId: "s1", platformBlocked: true } }));
    await settle();
    expect(host.callsOf("StopDesktopScreenCapture")).toHaveLength(1);
    expect(panel.state.error).toBe("Сервер заблокирован платформой. Демонстрация экрана недоступна.");
  });

  it("keeps the share through a token gap under 2 s and stops it after a longer one", async () => {
    mountPanel();
    await settle();
    await startShare();
    writeVoice({ ...VOICE, liveKitToken: "" });
    await settle(1900);
    writeVoice(VOICE);
    await settle(1000);
    expect(host.callsOf("StopDesktopScreenCapture")).toHaveLength(0);
    expect(storedVoice().screenEnabled).toBe(true);

    writeVoice({ ...VOICE, liveKitToken: "" });
    await settle(2100);
    expect(host.callsOf("StopDesktopScreenCapture")).toHaveLength(1);
    expect(storedVoice().screenEnabled).toBe(false);
  });

  // The share publishes into the room of the channel it started in; the
  // voice record then naming another room means the user went elsewhere.
  const CHANNEL_B = { routePath: "/hub/s1/channel/c2", channelName: "Второй", roomName: "voice-room-2", liveKitToken: "voice-token-2" };
  const CALL = { scope: "dm", routePath: "/dm/u2", serverName: "Личный звонок", channelName: "Боб", roomName: "call-room", liveKitToken: "call-token" };
  it.each([
    ["to another voice channel", [CHANNEL_B]],
    ["to another channel through the join's empty record", [{ roomName: "", liveKitToken: "" }, CHANNEL_B]],
    ["to a direct-message call", [{ roomName: "", liveKitToken: "" }, CALL]],
    ["to another server's channel", [{ routePath: "/hub/s2/channel/c9", roomName: "voice-room-9", liveKitToken: "voice-token-9" }]],
  ])("stops the share within the grace period when the user moves %s", async (_name, steps) => {
    mountPanel();
    await settle();
    await startShare();
    for (const step of steps) {
      writeVoice({ ...VOICE, ...step });
      await settle(300);
    }
    await settle(ROOM_LOSS_GRACE_MS - 300 * steps.length);
    expect(host.callsOf("StopDesktopScreenCapture")).toHaveLength(1);
    expect(storedVoice().screenEnabled).toBe(false);
    // Nothing goes on naming the old channel.
    policyTarget = "low";
    const calls = service.mock.calls.length;
    await settle(POLICY_POLL_MS);
    expect(service.mock.calls.slice(calls)).toEqual([]);
  });

  // The connection announces the leave of the old channel as the switch
  // begins, while the record still names the old room: only the share's own
  // channel counts, and only its leave.
  it.each([
    ["the share's channel left", { action: "leave", serverId: "s1", channelId: "c1" }, 1],
    ["another channel left", { action: "leave", serverId: "s1", channelId: "c2" }, 0],
    ["the same channel of another server left", { action: "leave", serverId: "s2", channelId: "c1" }, 0],
    ["the share's channel updated", { action: "update", serverId: "s1", channelId: "c1", selfMuted: true }, 0],
  ])("ends the share at once on the user's own presence: %s", async (_name, detail, stops) => {
    mountPanel();
    await settle();
    await startShare();
    window.dispatchEvent(new CustomEvent(pageEventNames.voicePresenceLocal, { detail }));
    await settle();
    expect(host.callsOf("StopDesktopScreenCapture")).toHaveLength(stops);
    expect(storedVoice().screenEnabled).toBe(stops === 0);
    // A late record of the new room finds nothing left to stop.
    writeVoice({ ...VOICE, ...CHANNEL_B });
    await settle(ROOM_LOSS_GRACE_MS * 2);
    expect(host.callsOf("StopDesktopScreenCapture")).toHaveLength(1);
  });

  it("refuses at once in a direct-message call, which has no native sender room", async () => {
    writeVoice({ ...VOICE, ...CALL });
    mountPanel();
    await settle();
    window.dispatchEvent(new CustomEvent(pageEventNames.voiceScreenOpen));
    expect(panel.state).toMatchObject({ pickerOpen: false, error: "Нативная демонстрация экрана доступна только в голосовых каналах серверов." });
    // A picker opened in a channel, then a call joined before the press.
    writeVoice(VOICE);
    panel.openPicker();
    await settle();
    writeVoice({ ...VOICE, ...CALL });
    await startShare();
    expect(host.callsOf("StartDesktopScreenCapture")).toHaveLength(0);
    expect(panel.state).toMatchObject({ starting: false, pickerOpen: false, error: "Нативная демонстрация экрана доступна только в голосовых каналах серверов." });
  });

  it("keeps the share through a rejoin of the same channel", async () => {
    mountPanel();
    await settle();
    await startShare();
    writeVoice({ ...VOICE, roomName: "", liveKitToken: "" });
    await settle(500);
    writeVoice({ ...VOICE, liveKitToken: "voice-token-renewed" });
    await settle(ROOM_LOSS_GRACE_MS * 2);
    expect(host.callsOf("StopDesktopScreenCapture")).toHaveLength(0);
    expect(storedVoice().screenEnabled).toBe(true);
  });

  it("ends a start that the user leaves the call during, without further calls or a not-ready text", async () => {
    host.replay("PrepareDesktopScreenCaptureNativePublisher", reject(HOST_NOT_READY.publisher));
    mountPanel();
    await settle();
    const done = panel.start();
    await settle(2000);
    window.dispatchEvent(new CustomEvent(pageEventNames.voiceLeave));
    const calls = host.calls.length;
    await settle(20000);
    await done;
    expect(host.methods().slice(calls).filter((m) => m.startsWith("Prepare") || m === "BindDesktopScreenCaptureRoom")).toEqual([]);
    expect(host.callsOf("StopDesktopScreenCapture")).toHaveLength(1);
    expect(panel.state).toMatchObject({ starting: false, error: "" });
  });
  // The stop reaches the panel while the host is still starting the
  // capture: the capture that start brings back is stopped at once.
  it.each([
    ["the stop command", pageEventNames.voiceScreen, {}, ""],
    ["leaving the call", pageEventNames.voiceLeave, {}, ""],
    ["a blocked session", pageEventNames.sessionBlocked, { reason: "нарушение правил" }, "нарушение правил"],
  ])("ends a start that %s overtakes while the capture is starting", async (_name, event, detail, reason) => {
    const others = vi.fn();
    window.addEventListener(pageEventNames.voiceScreen, others);
    try {
      mountPanel();
      await settle();
      const release = host.hold("StartDesktopScreenCapture");
      const done = panel.start();
      await settle();
      expect(host.callsOf("StartDesktopScreenCapture")).toHaveLength(1);
      window.dispatchEvent(new CustomEvent(event, { detail }));
      await settle();
      release();
      await settle(20000);
      await done;
      expect(others).not.toHaveBeenCalled();
      expect(host.session.id).toBe("");
      expect(host.callsOf("StopDesktopScreenCapture")).toHaveLength(1);
      expect(host.methods().filter((m) => m.startsWith("Prepare") || m.startsWith("POST"))).toEqual([]);
      expect(panel.state).toMatchObject({ starting: false, error: reason, session: { id: "", state: "idle" } });
      expect(panel.ownSession).toBe("");
      expect(storedVoice().screenEnabled).toBe(false);
      // The next start runs as usual.
      panel.openPicker();
      await settle();
      await startShare();
      expect(storedVoice().screenEnabled).toBe(true);
    } finally {
      window.removeEventListener(pageEventNames.voiceScreen, others);
    }
  });
  // The helper died while the start waited for its publisher: the stop ends
  // the start, whose last host call may still be out. The control bar then
  // offers the share again, and one press of it must open the picker.
  it("leaves the next press to the voice room once a stop overtook a start still waiting on the host", async () => {
    const others = vi.fn();
    window.addEventListener(pageEventNames.voiceScreen, others);
    try {
      mountPanel();
      await settle();
      panel.openPicker();
      await settle();
      host.replay("PrepareDesktopScreenCaptureNativePublisher", reject(HOST_NOT_READY.publisher));
      const overtaken = panel.start();
      await settle(1000);
      const release = host.hold("PrepareDesktopScreenCaptureNativePublisher");
      await settle(PUBLISHER_ROUND_MS);
      const held = host.callsOf("PrepareDesktopScreenCaptureNativePublisher").length;
      window.dispatchEvent(new CustomEvent(pageEventNames.voiceScreen));
      await settle();
      expect(host.callsOf("StopDesktopScreenCapture")).toHaveLength(1);
      expect(others).not.toHaveBeenCalled();
      expect(storedVoice().screenEnabled).toBe(false);

      window.dispatchEvent(new CustomEvent(pageEventNames.voiceScreen));
      expect(others).toHaveBeenCalledTimes(1);
      window.dispatchEvent(new CustomEvent(pageEventNames.voiceScreenOpen));
      await settle();
      expect(panel.state).toMatchObject({ pickerOpen: true, starting: false });

      // A start pressed meanwhile shows as starting and runs once the
      // overtaken one has ended.
      host.replay("PrepareDesktopScreenCaptureNativePublisher", run((h: FakeHost) => h.setPublisherState(READY_PUBLISHER)));
      const next = panel.start();
      await settle();
      expect(panel.state.starting).toBe(true);
      expect(host.callsOf("StartDesktopScreenCapture")).toHaveLength(1);
      expect(host.callsOf("PrepareDesktopScreenCaptureNativePublisher")).toHaveLength(held);
      release();
      await settle(20000);
      await Promise.all([overtaken, next]);
      expect(host.callsOf("StartDesktopScreenCapture")).toHaveLength(2);
      expect(panel.state).toMatchObject({ starting: false, pickerOpen: false, error: "", session: { state: "bootstrapped" } });
      expect(storedVoice().screenEnabled).toBe(true);
    } finally {
      window.removeEventListener(pageEventNames.voiceScreen, others);
    }
  });

  // The overtaken start's host call never answers, or the user closes the
  // picker while waiting: the press waiting behind it ends, never starting a
  // share the user no longer asked for.
  it.each([
    ["the overtaken start never ends", false, { starting: false, pickerOpen: true, error: "Не удалось запустить нативный захват" }],
    ["the picker is closed while waiting", true, { starting: false, pickerOpen: false }],
  ] as const)("a press behind an overtaken start ends when %s", async (_what, cancel, want) => {
    mountPanel();
    await settle();
    panel.openPicker();
    await settle();
    host.replay("PrepareDesktopScreenCaptureNativePublisher", reject(HOST_NOT_READY.publisher));
    void panel.start();
    await settle(1000);
    const release = host.hold("PrepareDesktopScreenCaptureNativePublisher");
    await settle(PUBLISHER_ROUND_MS);
    window.dispatchEvent(new CustomEvent(pageEventNames.voiceScreen));
    await settle();
    window.dispatchEvent(new CustomEvent(pageEventNames.voiceScreenOpen));
    await settle();
    const next = panel.start();
    await settle();
    expect(panel.state.starting).toBe(true);
    if (cancel) {
      panel.closePicker();
      release();
    }
    await settle(OVERTAKEN_START_WAIT_MS + 1000);
    await next;
    expect(panel.state).toMatchObject(want);
    expect(host.callsOf("StartDesktopScreenCapture")).toHaveLength(1);
    if (!cancel) release();
  });
});

describe("outside requests", () => {
  it("binds a room and hands over a context asked for elsewhere in the page", async () => {
    mountPanel();
    await settle();
    window.dispatchEvent(
      new CustomEvent("desktop:native-screen-publish-room", { detail: { roomName: "r1", serverName: "S", channelName: "C", connected: false } }),
    );
    await settle();
    expect(host.callsOf("BindDesktopScreenCaptureRoom")[0].args[0]).toEqual({ roomName: "r1", serverName: "S", channelName: "C", connected: false });
    expect(raised.find((e) => e.name === "desktop:native-screen-capture:room-bound")?.detail).toMatchObject({ roomName: "r1" });

    window.dispatchEvent(
      new CustomEvent("desktop:native-screen-publish-context", {
        detail: { liveKitUrl: "wss://lk", token: "t", roomName: "r2", serverId: "s1", channelId: "c1", desktopSenderBootstrapJson: "{}" },
      }),
    );
    await settle();
    expect(host.callsOf("SetDesktopScreenCaptureNativePublishContext")[0].args[0]).toMatchObject({ roomName: "r2", desktopSenderBootstrapJson: "" });
    // The bridge already names a room, so none is bound for the context.
    expect(host.callsOf("BindDesktopScreenCaptureRoom")).toHaveLength(1);
    expect(raised.find((e) => e.name === "desktop:native-screen-capture:publisher")?.detail).toMatchObject({ contextBound: true });

    host.replay("BindDesktopScreenCaptureRoom", reject(""));
    window.dispatchEvent(new CustomEvent("desktop:native-screen-publish-room", { detail: { roomName: "r3" } }));
    await settle();
    expect(panel.state.error).toBe("Не удалось привязать контекст комнаты");
  });
});

describe("quality policy", () => {
  it("lowers a 1080p60 share to 720p at 15 fps on a low target, prepares again, and leaves it on high", async () => {
    policyTarget = "low";
    mountPanel();
    await settle();
    panel.setTab("screen");
    panel.setPreset("game");
    await startShare();
    expect(host.callsOf("StartDesktopScreenCapture")[0].args[0]).toMatchObject({ width: 1920, height: 1080, frameRate: 60 });
    expect(host.callsOf("UpdateDesktopScreenCaptureProfile")[0].args[0]).toEqual({
      sourceId: "display:1",
      includeAudio: true,
      width: 1280,
      height: 720,
      frameRate: 15,
      bitrateKbps: 6000,
      contentHint: "motion-premium",
    });
    const afterUpdate = host.methods().slice(host.methods().indexOf("UpdateDesktopScreenCaptureProfile"));
    expect(afterUpdate[1]).toBe("PrepareDesktopScreenCaptureNativePublisher");
    expect(panel.state.session).toMatchObject({ targetWidth: 1280, targetHeight: 720, targetFrameRate: 15 });

    // Unchanged: the next round 15 s later changes nothing.
    const policyReads = () => host.methods().filter((m) => m.startsWith("GET /livekit/policy")).length;
    await settle(15000);
    expect(policyReads()).toBe(2);
    expect(host.callsOf("UpdateDesktopScreenCaptureProfile")).toHaveLength(1);

    // Back to high: the chosen profile again.
    policyTarget = "high";
    await settle(15000);
    expect(host.callsOf("UpdateDesktopScreenCaptureProfile")).toHaveLength(2);
    expect(host.callsOf("UpdateDesktopScreenCaptureProfile")[1].args[0]).toMatchObject({ width: 1920, height: 1080, frameRate: 60 });
    await settle(15000);
    expect(host.callsOf("UpdateDesktopScreenCaptureProfile")).toHaveLength(2);
    expect(policyReads()).toBe(4);
  });

  it("applies a new choice at once, during the share", async () => {
    mountPanel();
    await settle();
    await startShare();
    const reads = host.methods().filter((m) => m.startsWith("GET /livekit/policy")).length;
    panel.setPreset("custom");
    panel.setCustomHeight(720);
    await settle();
    expect(host.methods().filter((m) => m.startsWith("GET /livekit/policy")).length).toBeGreaterThan(reads);
    expect(last(host.callsOf("UpdateDesktopScreenCaptureProfile")).args[0]).toMatchObject({ height: 720, frameRate: 30 });
  });
});

describe("captures the panel did not start", () => {
  // What the panel may do to a capture: everything but reading it.
  const ACTING = [
    "StopDesktopScreenCapture",
    "UpdateDesktopScreenCaptureProfile",
    "BindDesktopScreenCaptureRoom",
    "SetDesktopScreenCaptureNativePublishContext",
    "PrepareDesktopScreenCapturePublishBridge",
    "PrepareDesktopScreenCaptureNativePublisher",
    "StartDesktopScreenCapture",
  ];
  const acted = (from = 0) => sinceStart(from).filter((m) => ACTING.includes(m));

  // Another caller on the page starts a capture straight through the host.
  async function foreignCapture() {
    await host.object.StartDesktopScreenCapture!({ sourceId: "display:1", includeAudio: true, width: 1280, height: 720 });
    host.calls.length = 0;
  }

  it("leaves another caller's capture alone through polls, commands, room loss and stop triggers", async () => {
    policyTarget = "low";
    const others = vi.fn();
    window.addEventListener(pageEventNames.voiceScreen, others);
    try {
      mountPanel();
      await settle();
      await foreignCapture();
      const before = localStorage.getItem("vl:voiceUi");
      await settle(10000);
      writeVoice({ ...VOICE, liveKitToken: "" });
      await settle(3000);
      window.dispatchEvent(new CustomEvent(pageEventNames.voiceScreen));
      localStorage.setItem("vl:hub-ban-layout", JSON.stringify({ hubId: "s1", platformBlocked: true }));
      window.dispatchEvent(new CustomEvent(pageEventNames.hubBanLayout));
      window.dispatchEvent(new CustomEvent(pageEventNames.voiceLeave));
      localStorage.removeItem("vl:hub-ban-layout");
      // The picker opens, but readies no context for the running capture,
      // and a start is refused while it runs.
      panel.openPicker();
      await settle();
      await startShare();
      await settle(20000);

      expect(acted()).toEqual([]);
      expect(others).toHaveBeenCalledTimes(1);
      expect(host.callsOf("GetDesktopScreenCaptureNativePublisherState")).toEqual([]);
      expect(service.mock.calls.map(([name, request]) => sent(name, request).path)).toEqual([]);
      expect(panel.state.session.id).toBe("");
      expect(host.session).toMatchObject({ id: "desktop-capture:1", state: "bootstrapped", targetHeight: 720 });
      const stored = JSON.parse(localStorage.getItem("vl:voiceUi")!);
      expect(stored).not.toHaveProperty("screenEnabled");
      expect(stored).not.toHaveProperty("transportLabel");
      expect(before).not.toContain("screenEnabled");
    } finally {
      window.removeEventListener(pageEventNames.voiceScreen, others);
    }
  });

  it("drops its own share once the host runs another caller's capture, and then stops nothing", async () => {
    mountPanel();
    await settle();
    await startShare();
    expect(panel.ownSession).toBe("desktop-capture:1");
    // Someone else stops the panel's capture and starts their own.
    await host.object.StopDesktopScreenCapture!();
    await foreignCapture();

    // A stop before the panel's next status round sees the change.
    window.dispatchEvent(new CustomEvent(pageEventNames.voiceLeave));
    await settle();
    expect(acted()).toEqual([]);
    expect(storedVoice()).toMatchObject({ screenEnabled: false, nativeScreenAudioEnabled: false });

    await settle(3000);
    expect(panel.state.session.id).toBe("");
    expect(panel.ownSession).toBe("");
    writeVoice({ ...VOICE, liveKitToken: "" });
    await settle(20000);
    expect(acted()).toEqual([]);
    expect(host.session.id).toBe("desktop-capture:2");
  });

  it("forgets a share the host ended and clears only its own mark in the voice record", async () => {
    mountPanel();
    await settle();
    await startShare();
    // The voice room's own publish puts its connection label in the field.
    writeVoice({ transportLabel: "UDP" });
    window.dispatchEvent(new CustomEvent(pageEventNames.voiceScreen));
    await settle();
    expect(storedVoice()).toMatchObject({ screenEnabled: false, nativeScreenAudioEnabled: false });
    await startShare();
    await host.object.StopDesktopScreenCapture!();
    await settle(3000);
    expect(panel.state.session.state).toBe("idle");
    expect(storedVoice()).toMatchObject({ screenEnabled: false });
    expect(storedVoice()).not.toHaveProperty("transportLabel");

    // A share mark that is not the panel's (the browser's own share) stays.
    writeVoice({ screenEnabled: true, screenPresetLabel: "720p / 30 FPS" });
    const browserShare = localStorage.getItem("vl:voiceUi");
    await settle(9000);
    window.dispatchEvent(new CustomEvent(pageEventNames.voiceLeave));
    await settle();
    expect(localStorage.getItem("vl:voiceUi")).toBe(browserShare);
  });

  it("asks a host that keeps to the browser picker for its capabilities only and writes nothing", async () => {
    host.capabilities = { ...host.capabilities, ownPickerRecommended: false };
    mountPanel();
    const before = localStorage.getItem("vl:voiceUi");
    await settle(10000);
    for (const name of [pageEventNames.voiceScreenOpen, pageEventNames.voiceScreen, pageEventNames.voiceLeave, "desktop:native-screen-capture:open"]) {
      window.dispatchEvent(new CustomEvent(name));
    }
    await settle(10000);
    expect(new Set(host.methods())).toEqual(new Set(["GetDesktopScreenCaptureCapabilities"]));
    expect(localStorage.getItem("vl:voiceUi")).toBe(before);
  });
});
