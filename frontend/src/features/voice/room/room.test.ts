import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { RouteCaller } from "../../../service/api/client";
import { IDLE_STATE, type VoiceState } from "../connection/voiceConnection";
import { cpuClassOf } from "../engine/policy";
import { MicPublicationController } from "../publication/micPublication";
import { updateParticipantPrefs } from "../records/participantPrefs";
import { readVoicePrefs, updateVoicePrefs, type VoicePrefsPatch } from "../../../service/voice/voicePrefs";
import { patchVoiceUi, type VoiceUiLive, type VoiceUiRecord } from "../../../service/voice/voiceUi";
import { debugIncrementFor, voiceDebug } from "../../../service/voice/debugCounters";
import { PresenceFeed } from "../presence/presenceFeed";
import { VoiceRealtimeStore } from "../presence/realtimeStore";
import { bindControllerEvents } from "./bindings";
import { VoiceRoomController, type MediaControllerDeps } from "./mediaController";
import { OwnPresenceReporter } from "./ownPresence";
import { callerByPath, type PathCaller } from "../../../service/sentPaths";
import { ProtectedMode } from "./protectedMode";
import { transportLabelFromStats } from "./transportLabel";
import { createControllerRoomDouble, remotePublication, type ControllerRoomDouble } from "./roomDouble";
import type { RoomPublication } from "./roomSurface";
import { pageEventNames } from "../../../service/pageEvents";

vi.mock("../../../platform/livekit/livekitPort", () => import("../../../platform/livekit/livekitPortDouble"));
vi.mock("../engine/assets", () => ({ deepFilterAssetBase: () => "", RNNOISE_WASM_URL: "", RNNOISE_WORKLET_URL: "", ECHO_WORKLET_URL: "", GATE_WORKLET_URL: "" }));

const connected: VoiceState = { ...IDLE_STATE, status: "connected", kind: "server", serverId: "s1", channelId: "c1", serverName: "S", channelName: "C", token: "T" };

function setup(
  prefs: VoicePrefsPatch = {},
  call: RouteCaller = async () => ({}),
  tapElement?: (el: HTMLMediaElement, o: { active: boolean; gain: number }) => void,
  stored?: { record: VoiceUiRecord | null },
  extra: Partial<MediaControllerDeps> = {},
) {
  updateVoicePrefs(prefs);
  const room = createControllerRoomDouble();
  const mic = new MicPublicationController(room as never, {
    capabilities: { supportsAudioWorklet: true, supportsWasm: true, hardwareConcurrency: 8, cpuClass: cpuClassOf(8) },
    userAgent: "Linux",
    supportedConstraints: () => ({}),
    setSinkIdSupported: () => false,
    createProcessor: () => ({ name: "vl-voice-input-pipeline", updateConfig: () => {} }),
  });
  const records: (VoiceUiRecord & VoiceUiLive)[] = [];
  const announced: [string, unknown][] = [];
  const playJoinTone = vi.fn();
  const controller = new VoiceRoomController({
    room,
    connection: () => connected,
    call,
    selfUserId: "me",
    mic,
    publishRecord: (r) => {
      records.push(r);
      if (stored) stored.record = r;
    },
    clearRecord: () => {
      if (stored) stored.record = null;
    },
    readRecord: stored ? () => stored.record ?? ({} as VoiceUiRecord) : undefined,
    announce: (n, d) => announced.push([n, d]),
    playJoinTone,
    tapElement,
    frame: (fn) => fn(),
    ...extra,
  });
  const last = () => records[records.length - 1];
  return { room, controller, records, last, announced, playJoinTone };
}

// The room's own events, for the window bindings (none fire in these tests).
const quietRoom = { on: () => {}, off: () => {} };
const hide = (hidden: boolean) => Object.defineProperty(document, "visibilityState", { value: hidden ? "hidden" : "visible", configurable: true });

const micCalls = (room: ControllerRoomDouble) => room.calls.filter((c) => c.startsWith("mic:")).map((c) => c.split(":").slice(0, 2).join(":"));
const key = (type: "keydown" | "keyup", extra: Partial<KeyboardEventInit> = {}, target?: EventTarget) => {
  const event = new KeyboardEvent(type, { code: "KeyV", ...extra });
  if (target) Object.defineProperty(event, "target", { value: target });
  return event;
};

beforeEach(() => {
  window.localStorage.clear();
  vi.useFakeTimers();
});
afterEach(() => vi.useRealTimers());

describe("microphone, sound and push-to-talk", () => {
  it.each([
    { name: "toggling an open microphone mutes it", prefs: {}, act: (c: VoiceRoomController) => c.toggleMic(), mic: ["mic:on", "mic:off"], shown: { micMuted: true, deafened: false }, stored: { micMuted: true } },
    { name: "a server mute keeps the microphone muted on toggle", prefs: {}, orders: { serverMuted: true }, act: (c: VoiceRoomController) => c.toggleMic(), mic: ["mic:on", "mic:off"], shown: { micMuted: true, serverMuted: true }, stored: { micMuted: false } },
    { name: "deafening mutes the microphone too", prefs: {}, act: (c: VoiceRoomController) => c.toggleDeafen(), mic: ["mic:on", "mic:off"], shown: { micMuted: true, deafened: true }, stored: { micMuted: true, deafened: true } },
    { name: "undeafening leaves the microphone muted", prefs: { deafened: true }, act: (c: VoiceRoomController) => c.toggleDeafen(), mic: [], shown: { micMuted: true, deafened: false }, stored: { micMuted: true, deafened: false } },
    { name: "a server deafen ignores the sound toggle", prefs: {}, orders: { serverDeafened: true }, act: (c: VoiceRoomController) => c.toggleDeafen(), mic: ["mic:on"], shown: { deafened: true, serverDeafened: true }, stored: { deafened: false } },
  ])("$name", async (c) => {
    const { room, controller, last } = setup(c.prefs);
    await controller.prefsPass(true);
    if (c.orders) controller.onServerModeration(c.orders);
    await c.act(controller);
    await vi.advanceTimersByTimeAsync(0);
    expect(micCalls(room)).toEqual(c.mic);
    expect(last()).toMatchObject(c.shown);
    expect(readVoicePrefs()).toMatchObject(c.stored);
  });

  it.each([
    { name: "holding V while muted unmutes until release", prefs: { micMuted: true }, during: ["mic:on"], after: ["mic:on", "mic:off"], ptt: true },
    { name: "holding V while unmuted does nothing", prefs: {}, during: ["mic:on"], after: ["mic:on"], ptt: false },
    { name: "V while deafened does nothing", prefs: { deafened: true }, during: [], after: [], ptt: false },
    { name: "V typed into a field does nothing", prefs: { micMuted: true }, target: "input", during: [], after: [], ptt: false },
    { name: "a repeated V does not start it", prefs: { micMuted: true }, repeat: true, during: [], after: [], ptt: false },
    { name: "the window losing focus while V is held ends it", prefs: { micMuted: true }, during: ["mic:on"], after: ["mic:on", "mic:off"], ptt: true, release: "blur" },
    { name: "the page hidden while V is held ends it", prefs: { micMuted: true }, during: ["mic:on"], after: ["mic:on", "mic:off"], ptt: true, release: "hidden" },
  ])("$name", async (c) => {
    const { room, controller, last } = setup(c.prefs);
    const unbind = bindControllerEvents(controller, quietRoom);
    await controller.prefsPass(true);
    const target = c.target ? document.createElement(c.target) : undefined;
    controller.onKeyDown(key("keydown", { repeat: c.repeat }, target));
    await vi.advanceTimersByTimeAsync(0);
    expect(controller.pushToTalkActive).toBe(c.ptt);
    expect(micCalls(room)).toEqual(c.during);
    if (c.ptt) expect(last()).toMatchObject({ pttActive: true, micMuted: false });
    if (c.release === "blur") window.dispatchEvent(new Event("blur"));
    else if (c.release === "hidden") {
      hide(true);
      document.dispatchEvent(new Event("visibilitychange"));
      hide(false);
    } else controller.onKeyUp(key("keyup"));
    await vi.advanceTimersByTimeAsync(0);
    expect(micCalls(room)).toEqual(c.after);
    expect(controller.pushToTalkActive).toBe(false);
    unbind();
  });
});

describe("media-device change", () => {
  it("captures the microphone anew when a device is plugged in or out, and not after unbinding", async () => {
    const { room, controller } = setup({ microphoneId: "usb-1" });
    const devices = new EventTarget();
    const unbind = bindControllerEvents(controller, { on: () => {}, off: () => {} }, new EventTarget(), devices);
    await controller.prefsPass(true);
    const restarts = () => room.calls.filter((c) => c.startsWith("restart:"));
    expect(restarts()).toEqual([]);
    devices.dispatchEvent(new Event("devicechange"));
    await vi.advanceTimersByTimeAsync(0);
    expect(restarts()).toEqual(['restart:{"exact":"usb-1"}']);
    unbind();
    devices.dispatchEvent(new Event("devicechange"));
    await vi.advanceTimersByTimeAsync(0);
    expect(restarts()).toHaveLength(1);
  });
});

describe("media-device change and the preference pass", () => {
  // An unforced pass with nothing changed is skipped; a device change
  // forgets what the last pass saw, so the next one runs.
  it("runs the next unforced pass after a device change", async () => {
    const reasons: string[] = [];
    const mic = { reconcile: async (input: { reason: string }) => void reasons.push(input.reason), cleanup: async () => {} };
    const { controller } = setup({}, undefined, undefined, undefined, { mic: mic as never });
    await controller.prefsPass(true);
    await controller.prefsPass(false);
    expect(reasons).toEqual(["prefs-or-connection-sync"]);
    controller.onMediaDeviceChange();
    await controller.prefsPass(false);
    expect(reasons).toEqual(["prefs-or-connection-sync", "media-device-change", "prefs-or-connection-sync"]);
  });
});

describe("server orders and remote audio", () => {
  function withRemote(room: ControllerRoomDouble) {
    const mic = remotePublication("microphone", "audio");
    const screenAudio = remotePublication("screen_share_audio", "audio");
    const p = room.addRemote({ identity: "u1" });
    p.trackPublications.set(mic.trackSid!, mic);
    p.trackPublications.set(screenAudio.trackSid!, screenAudio);
    return { mic: mic as RoomPublication & { subscribed?: boolean; track: { volume: number } }, screenAudio: screenAudio as RoomPublication & { subscribed?: boolean } };
  }

  // Each order or record change arrives as the page sends it, through the
  // window; native screen audio turning off gives the sound back.
  it.each([
    { name: "a server deafen", orders: { serverDeafened: true }, native: false, shown: { deafened: true, serverDeafened: true }, subscribed: false },
    { name: "a server mute", orders: { serverMuted: true }, native: false, shown: { micMuted: true, serverMuted: true, deafened: false }, subscribed: true },
    { name: "native screen audio", orders: null, native: true, shown: { deafened: true, serverDeafened: false }, subscribed: false },
  ])("$name", async (c) => {
    const { room, controller, records } = setup();
    const { mic, screenAudio } = withRemote(room);
    controller.start();
    const unbind = bindControllerEvents(controller, quietRoom);
    if (c.native) patchVoiceUi({ nativeScreenAudioEnabled: true });
    if (c.orders) window.dispatchEvent(new CustomEvent(pageEventNames.voiceServerModeration, { detail: c.orders }));
    await vi.advanceTimersByTimeAsync(0);
    expect(records.find((r) => Object.entries(c.shown).every(([k, v]) => (r as Record<string, unknown>)[k] === v))).toBeTruthy();
    expect(mic.subscribed).toBe(c.subscribed);
    expect(screenAudio.subscribed).toBe(c.subscribed);
    expect(mic.track.volume > 0).toBe(c.subscribed);
    if (c.native) {
      patchVoiceUi({ nativeScreenAudioEnabled: false });
      await vi.advanceTimersByTimeAsync(0);
      expect([mic.subscribed, screenAudio.subscribed, mic.track.volume > 0]).toEqual([true, true, true]);
    }
    unbind();
    await controller.dispose();
  });

  // Native screen audio silences the room: the record keeps showing that
  // through later syncs, and the service keeps hearing the user's own
  // flags, which the share does not change.
  it("keeps the user shown deafened through a native share with audio and reports his own flags only", async () => {
    const bodies: unknown[] = [];
    const call = callerByPath(async (_method, path, body) => {
      if (path === "/servers/s1/voice-presence/self") bodies.push(body);
      return {};
    });
    const stored = { record: null as VoiceUiRecord | null };
    const { controller, records } = setup({}, call, undefined, stored);
    controller.start();
    await vi.advanceTimersByTimeAsync(200);
    stored.record = { ...stored.record, nativeScreenAudioEnabled: true } as VoiceUiRecord;
    controller.onRecordChanged();
    for (let i = 0; i < 3; i++) {
      controller.syncRoomState(false);
      controller.publish({});
      await vi.advanceTimersByTimeAsync(200);
    }
    const since = records.findIndex((r) => r.deafened === true);
    expect(since).toBeGreaterThanOrEqual(0);
    expect(records.slice(since).map((r) => r.deafened)).not.toContain(false);
    expect(bodies.map((b) => (b as { self_deafened: boolean }).self_deafened)).not.toContain(true);
    await controller.dispose();
  });

  it("sends every remote audio track to the chosen speaker, also one that subscribes later", () => {
    const sinks: string[] = [];
    const { room, controller } = setup({ speakerId: "spk-2" }, undefined, undefined, undefined, { outputSelectable: () => true });
    const withSink = (identity: string) => {
      const pub = remotePublication("microphone", "audio");
      Object.assign(pub.track!, { setSinkId: async (id: string) => void sinks.push(`${identity}:${id}`) });
      room.addRemote({ identity }).trackPublications.set(pub.trackSid!, pub);
    };
    withSink("u1");
    controller.applyRemoteAudio();
    withSink("u2");
    controller.applyRemoteAudio();
    expect(sinks).toEqual(["u1:spk-2", "u2:spk-2"]);
  });

  it("routes a participant at 150 % through the playback context and a hidden one stays silent", () => {
    const { room, controller } = setup({ speakerVolume: 100, speakerBoost: 100 });
    withRemote(room);
    updateParticipantPrefs("u1", { volume: 150 });
    expect(controller.audioPlan().find((p) => p.source === "microphone")).toMatchObject({ gain: 1.5, routed: true, muted: false });
    updateParticipantPrefs("u1", { muted: true });
    expect(controller.audioPlan().every((p) => p.muted && p.gain === 0 && !p.routed)).toBe(true);
  });

  it.each([
    { name: "plain", volume: 100, muted: false, deafened: false, want: { active: true, gain: 1 } },
    { name: "routed above 100 %", volume: 150, muted: false, deafened: false, want: { active: true, gain: 1.5 } },
    { name: "hidden", volume: 100, muted: true, deafened: false, want: { active: false, gain: 0 } },
    { name: "deafened", volume: 100, muted: false, deafened: true, want: { active: false, gain: 0 } },
  ])("hands each remote element to the echo reference with its gain: $name", (c) => {
    const tapped: [HTMLMediaElement, { active: boolean; gain: number }][] = [];
    const { room, controller } = setup({ speakerVolume: 100, speakerBoost: 100, deafened: c.deafened }, undefined, (el, o) => tapped.push([el, o]));
    const { mic } = withRemote(room);
    const element = document.createElement("audio");
    (mic.track as unknown as { attachedElements: HTMLMediaElement[] }).attachedElements = [element];
    updateParticipantPrefs("u1", { volume: c.volume, muted: c.muted });
    controller.applyRemoteAudio();
    expect(tapped[tapped.length - 1]).toEqual([element, c.want]);
    // The element itself is muted while routed or silent, but the reference still follows it.
    expect(element.muted).toBe(c.volume > 100 || c.muted || c.deafened);
  });

  it("takes its own record along when the room ends, and leaves one another room wrote", () => {
    for (const otherRoomWrote of [false, true]) {
      const stored: { record: VoiceUiRecord | null } = { record: null };
      const { controller } = setup({}, undefined, undefined, stored);
      const before = { ...connected };
      Object.assign(connected, { roomName: "voice_s1_c1" });
      try {
        controller.start();
        controller.syncRoomState(true);
        vi.runOnlyPendingTimers();
        expect(stored.record).toMatchObject({ roomName: "voice_s1_c1" });
        if (otherRoomWrote) stored.record = { ...stored.record!, roomName: "voice_s1_c2" };
        void controller.dispose();
        expect(stored.record === null).toBe(!otherRoomWrote);
      } finally {
        Object.assign(connected, before);
      }
    }
  });

  it("plays the join tone only after 1400 ms, and never for a screen sender or the user himself", () => {
    const { room, controller, playJoinTone } = setup({ voiceJoinSoundEnabled: true });
    controller.start();
    controller.onParticipantConnected(room.addRemote({ identity: "u1" }));
    vi.advanceTimersByTime(1400);
    controller.onParticipantConnected(room.addRemote({ identity: "u2#screen#1" }));
    controller.onParticipantConnected(room.addRemote({ identity: "me" }));
    expect(playJoinTone).not.toHaveBeenCalled();
    controller.onParticipantConnected(room.addRemote({ identity: "u3" }));
    expect(playJoinTone).toHaveBeenCalledOnce();
    void controller.dispose();
  });

  it("counts a participant whose own metadata claims the screen sender role", () => {
    const { room, controller, last } = setup();
    room.addRemote({ identity: "u1", attributes: { native_screen_publish: "1", user_id: "me" }, metadata: '{"user_id":"me"}' });
    room.addRemote({ identity: "me#screen#desk" });
    controller.syncRoomState(true);
    expect(last()).toMatchObject({ participantCount: 2 });
    expect(Object.keys(last().participantStates ?? {}).sort()).toEqual(["me", "u1"]);
  });
});

describe("own presence and protected mode", () => {
  it("retries a failed presence report after 500 ms doubling to 30 s and starts again at 500 ms after a success", async () => {
    let failing = true;
    const call = vi.fn<PathCaller>(async () => {
      if (failing) throw new Error("down");
      return {};
    });
    const reporter = new OwnPresenceReporter(callerByPath(call), { setTimeout: (f, ms) => setTimeout(f, ms), clearTimeout: (h) => clearTimeout(h as number) });
    reporter.report({ serverId: "s1", channelId: "c1", selfMuted: true, selfDeafened: false });
    await vi.advanceTimersByTimeAsync(0);
    const gaps = [500, 1000, 2000, 4000, 8000, 16000, 30000, 30000];
    for (const gap of gaps) {
      const before = call.mock.calls.length;
      await vi.advanceTimersByTimeAsync(gap - 1);
      expect(call.mock.calls.length).toBe(before);
      await vi.advanceTimersByTimeAsync(1);
      expect(call.mock.calls.length).toBe(before + 1);
    }
    failing = false;
    await vi.advanceTimersByTimeAsync(30000);
    expect(call).toHaveBeenLastCalledWith("PATCH", "/servers/s1/voice-presence/self", { channel_id: "c1", self_muted: true, self_deafened: false });
    const sent = call.mock.calls.length;
    reporter.report({ serverId: "s1", channelId: "c1", selfMuted: true, selfDeafened: false });
    await vi.advanceTimersByTimeAsync(0);
    expect(call.mock.calls.length).toBe(sent);
    failing = true;
    reporter.report({ serverId: "s1", channelId: "c1", selfMuted: false, selfDeafened: false });
    await vi.advanceTimersByTimeAsync(500);
    expect(call.mock.calls.length).toBe(sent + 2);
    reporter.dispose();
  });

  it("switches to protected after 4000 ms of a poor connection and back after 5000 ms of a good one", () => {
    const changes: string[] = [];
    const mode = new ProtectedMode({ setTimeout: (f, ms) => setTimeout(f, ms), clearTimeout: (h) => clearTimeout(h as number) }, (m) => changes.push(m));
    mode.report("poor", true);
    vi.advanceTimersByTime(3000);
    mode.report("good", true);
    mode.report("lost", true);
    vi.advanceTimersByTime(3999);
    expect(mode.mode).toBe("normal");
    vi.advanceTimersByTime(1);
    expect(mode.mode).toBe("protected");
    mode.report("excellent", true);
    vi.advanceTimersByTime(4999);
    expect(mode.mode).toBe("protected");
    vi.advanceTimersByTime(1);
    expect(changes).toEqual(["protected", "normal"]);
    mode.report("poor", true);
    mode.report("poor", false);
    vi.advanceTimersByTime(10000);
    expect(mode.mode).toBe("normal");
  });

  it("lowers local video layers and shows the protected mode in the record", async () => {
    const { room, controller, last } = setup();
    const setPublishingQuality = vi.fn();
    room.localParticipant.trackPublications.set("v", { source: "camera", kind: "video", isMuted: false, track: { setPublishingQuality } });
    controller.onLocalQuality("poor");
    vi.advanceTimersByTime(4000);
    expect(setPublishingQuality).toHaveBeenCalledWith(0);
    expect(last()).toMatchObject({ voicePriorityMode: "protected" });
  });
});

describe("transport label", () => {
  // As the browser's statistics report: a map from id to statistic.
  const report = (stats: Record<string, unknown>[]) => new Map(stats.map((s) => [s.id as string, s]));
  const pair = (local: Record<string, unknown>, viaTransport = true) =>
    report([
      ...(viaTransport ? [{ id: "T", type: "transport", selectedCandidatePairId: "P" }] : []),
      { id: "P", type: "candidate-pair", selected: !viaTransport, localCandidateId: "L", remoteCandidateId: "R" },
      { id: "L", type: "local-candidate", ...local },
      { id: "R", type: "remote-candidate", protocol: "udp" },
    ]);
  it.each([
    [pair({ candidateType: "relay", protocol: "udp", relayProtocol: "tls" }), "TURN/TLS"],
    [pair({ candidateType: "relay", protocol: "tcp" }), "TURN/TCP"],
    [pair({ candidateType: "relay", protocol: "udp", relayProtocol: "udp" }, false), "TURN/UDP"],
    [pair({ candidateType: "srflx", protocol: "udp" }), "UDP"],
    [pair({ candidateType: "host", protocol: "TCP" }), "TCP"],
    [pair({ candidateType: "prflx", protocol: "" }), "UDP"],
    [report([{ id: "T", type: "transport" }]), null],
  ])("case %#", (stats, label) => {
    expect(transportLabelFromStats(stats)).toBe(label);
  });
});

describe("the presence feed and the room of the open server together", () => {
  it("ten quiet seconds in the channel: the orders pass once and the own presence is reported once", async () => {
    const self = { server_id: "s1", channel_id: "c1", user_id: "me", nickname: "Me", self_muted: false, self_deafened: false, server_muted: false, server_deafened: false };
    const reports: unknown[] = [];
    const call = callerByPath(async (_method, path, body) => {
      if (path === "/servers/s1/voice-presence") return [self];
      if (path === "/servers/s1/voice-presence/self") reports.push(body);
      return {};
    });
    const { controller, room } = setup({}, call);
    // Orders and presence events go through the window, as in the page.
    const orders = vi.fn();
    window.addEventListener(pageEventNames.voiceServerModeration, orders);
    const reconciles = vi.spyOn(MicPublicationController.prototype, "reconcile");
    const feed = new PresenceFeed({
      call,
      subscribe: () => ({ readyState: 1, send: () => {}, close: () => {} }),
      store: new VoiceRealtimeStore(() => Date.now()),
      me: () => ({ id: "me", nickname: "Me", avatarUrl: null }),
      members: () => ({}),
      isConnectedTo: () => true,
      onList: () => {},
    });
    const unbind = bindControllerEvents(controller, quietRoom);
    room.state = "connected";
    controller.start();
    feed.start("s1");
    window.dispatchEvent(new CustomEvent(pageEventNames.voicePresenceLocal, { detail: { action: "join", serverId: "s1", channelId: "c1" } }));
    await vi.advanceTimersByTimeAsync(1000);
    orders.mockClear();
    reconciles.mockClear();
    reports.length = 0;

    await vi.advanceTimersByTimeAsync(10000);
    expect(orders.mock.calls.length).toBeLessThanOrEqual(1);
    expect(reconciles.mock.calls.length).toBeLessThanOrEqual(1);
    expect(reports.length).toBeLessThanOrEqual(1);

    // A server mute still reaches the room, once.
    feed.applyEvent({ action: "update", server_id: "s1", channel_id: "c1", user_id: "me", server_muted: true });
    await vi.advanceTimersByTimeAsync(1000);
    expect(orders).toHaveBeenCalledTimes(1);
    expect((orders.mock.calls[0][0] as CustomEvent).detail).toEqual({ serverMuted: true, serverDeafened: false });
    expect(controller.effective().serverMuted).toBe(true);
    feed.stop();
    unbind();
    window.removeEventListener(pageEventNames.voiceServerModeration, orders);
    reconciles.mockRestore();
    await controller.dispose();
  });
});

describe("speakers and the page's voice media", () => {
  type Listener = (...args: unknown[]) => void;
  function emitter() {
    const handlers = new Map<string, Set<Listener>>();
    return {
      on: (name: string, fn: Listener) => void (handlers.get(name) ?? handlers.set(name, new Set()).get(name)!).add(fn),
      off: (name: string, fn: Listener) => void handlers.get(name)?.delete(fn),
      emit: (name: string, ...args: unknown[]) => [...(handlers.get(name) ?? [])].forEach((fn) => fn(...args)),
    };
  }

  // A participant's speaking change is his own event, not the room's: it
  // marks him speaking at once, also for one who joined after the start,
  // and nothing after he left or the bindings went.
  it("marks a participant speaking from his own event, while he is in the room", async () => {
    const { room, controller, last } = setup();
    const events = emitter();
    // As the client does: the room's speaker list changes with his flag.
    const speak = (p: ReturnType<typeof room.addRemote> & ReturnType<typeof emitter>, on: boolean) => {
      room.activeSpeakers = on ? [...room.activeSpeakers, p] : room.activeSpeakers.filter((x) => x !== p);
      p.emit("isSpeakingChanged", on);
    };
    const u1 = Object.assign(room.addRemote({ identity: "u1" }), emitter());
    const unbind = bindControllerEvents(controller, Object.assign(room, events) as never);
    speak(u1, true);
    expect(last()?.speakingUserIds).toEqual(["u1"]);
    const u2 = Object.assign(room.addRemote({ identity: "u2" }), emitter());
    events.emit("participantConnected", u2);
    speak(u2, true);
    expect(last()?.speakingUserIds).toEqual(["u1", "u2"]);
    // One already in the room as it connects comes with no join event.
    const u0 = Object.assign(room.addRemote({ identity: "u0" }), emitter());
    events.emit("connectionStateChanged", "connected");
    speak(u0, true);
    expect(last()?.speakingUserIds).toEqual(["u0", "u1", "u2"]);
    speak(u0, false);
    speak(u1, false);
    expect(last()?.speakingUserIds).toEqual(["u2"]);
    events.emit("participantDisconnected", u2);
    const count = voiceDebug().isSpeakingChangedCount;
    u2.emit("isSpeakingChanged", false);
    unbind();
    u1.emit("isSpeakingChanged", true);
    expect(voiceDebug().isSpeakingChangedCount).toBe(count);
    await controller.dispose();
  });

  // Only the room's marked elements follow the sound: one of a participant
  // without a plan is silenced by a deafen too, a chat's own player is not.
  it("silences every marked voice element when deafened and leaves the page's other players alone", () => {
    const root = document.createElement("div");
    const stray = document.createElement("audio");
    stray.dataset.vlVoiceMedia = "1";
    const chat = document.createElement("audio");
    const tile = document.createElement("video");
    tile.muted = true;
    tile.dataset.vlVoiceMedia = "1";
    root.append(stray, chat, tile);
    const { controller } = setup({ speakerVolume: 100, speakerBoost: 100 }, undefined, undefined, undefined, { mediaRoot: root });
    controller.applyRemoteAudio();
    expect([stray.muted, stray.volume, chat.muted, chat.volume, tile.muted]).toEqual([false, 1, false, 1, true]);
    updateVoicePrefs({ deafened: true });
    controller.applyRemoteAudio();
    expect([stray.muted, stray.volume, chat.muted, chat.volume]).toEqual([true, 0, false, 1]);
  });
});

describe("debug counters", () => {
  const debug = () => voiceDebug() as Record<string, unknown>;
  // Each counter the room controller keeps moves when its work runs.
  it.each([
    { counter: "scheduleSyncRoomStateCount", act: (c: VoiceRoomController) => c.scheduleSync(true), want: 1 },
    { counter: "roomStateSyncCount", act: (c: VoiceRoomController) => c.syncRoomState(false), want: 1 },
    { counter: "syncRoomStateLastDuration", act: (c: VoiceRoomController) => c.syncRoomState(false), want: "duration" },
    { counter: "publishVoiceUiCount", act: (c: VoiceRoomController) => c.publish({ immediate: true }), want: 1 },
    { counter: "publishVoiceUiLastDuration", act: (c: VoiceRoomController) => c.publish({ immediate: true }), want: "duration" },
    { counter: "applyParticipantAudioPrefsLastDuration", act: (c: VoiceRoomController) => c.applyRemoteAudio(), want: "duration" },
    { counter: "domMediaScanCount", act: (c: VoiceRoomController) => c.applyRemoteAudio(), want: 1 },
    { counter: "domMediaScanLastDuration", act: (c: VoiceRoomController) => c.applyRemoteAudio(), want: "duration" },
    { counter: "activeSpeakersChangedCount", act: (c: VoiceRoomController) => c.onActiveSpeakersChanged(), want: 1 },
    { counter: "isSpeakingChangedCount", act: (c: VoiceRoomController) => c.onSpeakingChanged({ sid: "PA_u1", identity: "u1", trackPublications: new Map() }, true), want: 1 },
  ])("$counter", (c) => {
    let clock = 0;
    const { controller } = setup({}, undefined, undefined, undefined, { now: () => (clock += 5), mediaRoot: document.createElement("div") });
    voiceDebug().reset();
    c.act(controller);
    if (c.want === "duration") expect(debug()[c.counter]).toBeGreaterThan(0);
    else expect(debug()[c.counter]).toBe(c.want);
  });

  it("counts renders per user, blank ids under unknown", () => {
    voiceDebug().reset();
    for (const id of ["u1", "u1", " ", "u2"]) debugIncrementFor("voiceGridCardRenderCountByUser", id);
    expect(debug().voiceGridCardRenderCountByUser).toEqual({ u1: 2, unknown: 1, u2: 1 });
    expect(voiceDebug().reset().voiceGridCardRenderCountByUser).toEqual({});
  });
});
