import { beforeEach, describe, expect, it, vi } from "vitest";
import { cpuClassOf, type EngineConfig } from "../engine/policy";
import type { FaultListener } from "../engine/processorFault";
import type { ProcessorStateRecord } from "../engine/stateRecord";
import { createRoomDouble, type RoomDouble } from "../../../platform/livekit/livekitPortDouble";
import { readVoiceDiagnostics, writeVoiceDiagnostics } from "../records/diagnostics";
import { readVoicePrefs, saveVoiceCalibration, updateVoicePrefs, type VoicePrefs, type VoicePrefsPatch } from "../../../service/voice/voicePrefs";
import { MicPublicationController, type ReconcileInput } from "./micPublication";

vi.mock("../../../platform/livekit/livekitPort", () => import("../../../platform/livekit/livekitPortDouble"));
vi.mock("../engine/assets", () => ({ deepFilterAssetBase: () => "", RNNOISE_WASM_URL: "", RNNOISE_WORKLET_URL: "", ECHO_WORKLET_URL: "", GATE_WORKLET_URL: "" }));

type FakeProcessor = { name: string; config: EngineConfig; updateConfig: ReturnType<typeof vi.fn<(config: EngineConfig) => void>>; emit: (r: Partial<ProcessorStateRecord>) => void; fail: FaultListener };

function setup() {
  const room = createRoomDouble();
  const processors: FakeProcessor[] = [];
  let clock = 1_000_000;
  const saveCalibration = vi.fn();
  const controller = new MicPublicationController(room, {
    now: () => clock,
    capabilities: { supportsAudioWorklet: true, supportsWasm: true, hardwareConcurrency: 8, cpuClass: cpuClassOf(8) },
    userAgent: "Linux",
    supportedConstraints: () => ({ noiseSuppression: true, echoCancellation: true, autoGainControl: true }),
    setSinkIdSupported: () => true,
    saveCalibration,
    createProcessor: (config: EngineConfig, onState, onFault) => {
      const p: FakeProcessor = {
        name: "vl-voice-input-pipeline",
        config,
        updateConfig: vi.fn<(config: EngineConfig) => void>(),
        emit: (r) => onState({ gateOpen: true, level: 40, gainMultiplier: 1, noiseFloor: 20, adaptiveThreshold: 38, ...r } as ProcessorStateRecord),
        fail: onFault,
      };
      processors.push(p);
      return p;
    },
  });
  const prefs = (patch: VoicePrefsPatch = {}): VoicePrefs => updateVoicePrefs(patch);
  const input = (over: Partial<ReconcileInput> = {}): ReconcileInput => ({ prefs: readVoicePrefs(), connectionState: "connected", serverMuted: false, pttActive: false, reason: "prefs-or-connection-sync", ...over });
  const advance = (ms: number) => (clock += ms);
  return { room, controller, processors, prefs, input, saveCalibration, advance };
}

const micCalls = (room: RoomDouble) => room.calls.filter((c) => c.startsWith("mic:")).map((c) => c.split(":").slice(0, 2).join(":"));

beforeEach(() => window.localStorage.clear());

describe("microphone publication", () => {
  it.each([
    { name: "muted", prefs: { micMuted: true }, over: {}, mic: ["mic:on", "mic:off"] },
    { name: "muted but holding push-to-talk", prefs: { micMuted: true }, over: { pttActive: true }, mic: ["mic:on"] },
    { name: "deafened while holding push-to-talk", prefs: { deafened: true }, over: { pttActive: true }, mic: ["mic:on", "mic:off"] },
    { name: "muted by the server", prefs: {}, over: { serverMuted: true }, mic: ["mic:on", "mic:off"] },
    { name: "not connected", prefs: {}, over: { connectionState: "reconnecting" }, mic: ["mic:on", "mic:off"] },
  ])("$name", async (c) => {
    const { room, controller, prefs, input } = setup();
    await controller.reconcile(input());
    prefs(c.prefs);
    await controller.reconcile(input(c.over));
    expect(micCalls(room)).toEqual(c.mic);
  });

  it("unmuting publishes the muted publication again and keeps the processor", async () => {
    const { room, controller, prefs, input, processors } = setup();
    await controller.reconcile(input());
    prefs({ micMuted: true });
    await controller.reconcile(input());
    prefs({ micMuted: false });
    await controller.reconcile(input());
    expect(micCalls(room)).toEqual(["mic:on", "mic:off", "mic:on"]);
    expect(processors).toHaveLength(2);
    expect(controller.getSnapshot()).toMatchObject({ publicationReady: true, processorAttached: true, deviceState: "ready", currentPublicationId: "PUB_1", currentTrackId: "track-1" });
  });

  // A change made while the microphone is off must be live once it is on
  // again: unmuting alone keeps the old capture.
  it.each([
    { name: "muted", off: { prefs: { micMuted: true } }, on: { prefs: { micMuted: false } } },
    { name: "deafened", off: { prefs: { deafened: true, micMuted: true } }, on: { prefs: { deafened: false, micMuted: false } } },
    { name: "muted by the server", off: { over: { serverMuted: true } }, on: { over: {} } },
  ])("a microphone chosen while $name is captured after unmute", async ({ off, on }) => {
    const { room, controller, prefs, input } = setup();
    await controller.reconcile(input());
    expect(room.capturedDevice()).toBe("default");
    prefs(off.prefs ?? {});
    await controller.reconcile(input(off.over ?? {}));
    prefs({ microphoneId: "usb-2" });
    await controller.reconcile(input(off.over ?? {}));
    prefs(on.prefs ?? {});
    await controller.reconcile(input(on.over ?? {}));
    expect(room.capturedDevice()).toBe("usb-2");
    expect(controller.getSnapshot()).toMatchObject({ publicationReady: true, deviceState: "ready", selectedInputDevice: "usb-2", processorAttached: true });
    // The diagnostics name the capture's device, not the processor's output that is published.
    expect(readVoiceDiagnostics()).toMatchObject({ applied: { deviceId: "usb-2" }, constraints: { deviceId: "usb-2" } });
    // Nothing left to apply: the next pass neither restarts nor republishes.
    const before = room.calls.length;
    await controller.reconcile(input(on.over ?? {}));
    expect(room.calls.slice(before).filter((c) => c.startsWith("restart:"))).toEqual([]);
  });

  it("a processing switch changed while muted restarts the capture on unmute", async () => {
    const { room, controller, prefs, input } = setup();
    prefs({ selectedProfile: "custom", denoiseBackend: "system" });
    await controller.reconcile(input());
    prefs({ micMuted: true });
    await controller.reconcile(input());
    prefs({ noiseSuppression: false });
    await controller.reconcile(input());
    expect(room.calls.filter((c) => c.startsWith("restart:"))).toEqual([]);
    prefs({ micMuted: false });
    await controller.reconcile(input());
    expect(room.calls.filter((c) => c.startsWith("restart:"))).toHaveLength(1);
  });

  it("falls back to the default microphone when the chosen one is gone, and takes it again once it is back", async () => {
    const { room, controller, prefs, input } = setup();
    room.devices = new Set(["default", "usb-1"]);
    prefs({ microphoneId: "usb-2" });
    await controller.reconcile(input());
    expect(room.capturedDevice()).toBe("default");
    expect(controller.getSnapshot()).toMatchObject({ publicationReady: true, deviceState: "ready", publishErrorState: null, selectedInputDevice: "default" });
    expect(readVoicePrefs().microphoneId).toBe("usb-2");
    // Muting and unmuting keep the fallback (and do not ask for the missing device again).
    prefs({ micMuted: true });
    await controller.reconcile(input());
    prefs({ micMuted: false });
    await controller.reconcile(input());
    expect(room.calls.filter((c) => c.startsWith("restart:"))).toEqual([]);
    expect(controller.getSnapshot()).toMatchObject({ selectedInputDevice: "default" });

    room.devices.add("usb-2");
    await controller.reconcile(input({ reason: "media-device-change" }));
    expect(room.capturedDevice()).toBe("usb-2");
    expect(controller.getSnapshot()).toMatchObject({ selectedInputDevice: "usb-2", lastRebuildReason: "media-device-change", processorAttached: true });
  });

  it("a media-device change restarts a live capture, and one whose device was unplugged lands on the default", async () => {
    const { room, controller, prefs, input } = setup();
    prefs({ microphoneId: "usb-1" });
    await controller.reconcile(input());
    await controller.reconcile(input());
    expect(room.calls.filter((c) => c.startsWith("restart:"))).toEqual([]);
    await controller.reconcile(input({ reason: "media-device-change" }));
    expect(room.calls.filter((c) => c.startsWith("restart:"))).toEqual(['restart:{"exact":"usb-1"}']);

    room.devices = new Set(["default"]);
    (room.track.mediaStreamTrack as unknown as { readyState: string }).readyState = "ended";
    await controller.reconcile(input({ reason: "media-device-change" }));
    expect(room.capturedDevice()).toBe("default");
    expect(controller.getSnapshot()).toMatchObject({ publicationReady: true, deviceState: "ready", selectedInputDevice: "default" });
  });

  it("updates the running processor for thresholds and volume, rebuilds it for a backend, restarts capture for a microphone", async () => {
    const { room, controller, prefs, input, processors } = setup();
    prefs({ selectedProfile: "custom", inputSensitivity: 30 });
    await controller.reconcile(input());
    prefs({ inputSensitivity: 45, micVolume: 100, gateCloseThreshold: 20 });
    await controller.reconcile(input());
    expect(processors).toHaveLength(1);
    expect(processors[0].updateConfig).toHaveBeenCalledWith(expect.objectContaining({ openThreshold: 45, closeThreshold: 20, gain: 100 / 78 }));

    prefs({ denoiseBackend: "deepfilternet" });
    await controller.reconcile(input());
    expect(processors).toHaveLength(2);
    expect(room.calls.slice(-2)).toEqual(["stopProcessor", "setProcessor:vl-voice-input-pipeline"]);

    prefs({ microphoneId: "usb-2" });
    await controller.reconcile(input({ reason: "media-device-change" }));
    expect(room.calls).toContain('restart:{"exact":"usb-2"}');
    expect(processors).toHaveLength(3);
    expect(controller.getSnapshot()).toMatchObject({ lastRebuildReason: "media-device-change", selectedInputDevice: "usb-2" });
  });

  it.each([
    { name: "studio", patch: { selectedProfile: "studio" as const }, studio: true },
    { name: "custom at sensitivity 0, volume 78, no adaptive gain, system denoise", patch: { selectedProfile: "custom" as const, inputSensitivity: 0, micVolume: 78, adaptiveGain: false, denoiseBackend: "system" as const }, studio: false },
  ])("publishes the raw track with no processor: $name", async ({ patch, studio }) => {
    const { room, controller, prefs, input, processors } = setup();
    prefs(patch);
    await controller.reconcile(input());
    expect(processors).toHaveLength(0);
    expect(room.calls.some((c) => c.startsWith("setProcessor"))).toBe(false);
    expect(controller.getSnapshot()).toMatchObject({ processorReady: true, processorAttached: false, studioBypassActive: studio });
    const diagnostics = readVoiceDiagnostics() as { runtime: Record<string, unknown>; connected: boolean };
    expect(diagnostics.connected).toBe(true);
    expect(diagnostics.runtime).toMatchObject({ processor: null, browserProcessingOnly: true, studioBypassActive: studio });
    if (studio) expect(diagnostics.runtime.studioRawReason).toBe("raw path requested and applied flags look clean");
  });

  it("records a missing processor API, and a failing processor leaves the raw track published", async () => {
    const first = setup();
    first.room.withoutProcessorApi();
    await first.controller.reconcile(first.input());
    expect(first.controller.getSnapshot()).toMatchObject({ publicationReady: true, processorAttached: false, processorErrorState: "LiveKit track processor API is unavailable" });

    const second = setup();
    second.room.failProcessor = new Error("gate worklet failed to load");
    await second.controller.reconcile(second.input());
    expect(second.controller.getSnapshot()).toMatchObject({ publicationReady: true, processorAttached: false, lastProcessorError: "gate worklet failed to load" });
    expect(micCalls(second.room)).toEqual(["mic:on"]);
  });

  it("records a stage that failed while running; a failed gate no longer reports, so it reads as open", async () => {
    const { room, controller, input, processors } = setup();
    await controller.reconcile(input());
    processors[0].emit({ gateOpen: false });
    processors[0].fail({ stage: "gate", message: "gate processor failed, publishing without the gate" });
    expect(room.calls.filter((c) => c.startsWith("attr:"))).toEqual(["attr:1", "attr:0"]);
    expect(controller.getSnapshot()).toMatchObject({ processorErrorState: "gate processor failed, publishing without the gate", gateOpen: true, processorAttached: true });
    const diagnostics = readVoiceDiagnostics() as { runtime: Record<string, unknown> };
    expect(diagnostics.runtime.lastProcessorError).toBe("gate processor failed, publishing without the gate");
  });

  it("carries the stored microphone label over without reading the stored snapshot for every gate report", async () => {
    writeVoiceDiagnostics({ microphoneLabel: "USB Mic" });
    const read = vi.spyOn(Storage.prototype, "getItem");
    const { controller, input, processors } = setup();
    await controller.reconcile(input());
    for (let i = 0; i < 20; i++) processors[0].emit({});
    expect(read.mock.calls.filter(([key]) => key === "vl:voiceAudioDiagnostics")).toHaveLength(1);
    expect(readVoiceDiagnostics()).toMatchObject({ microphoneLabel: "USB Mic" });
    read.mockRestore();
  });

  it("passes a publication failure to the caller and keeps the queue going", async () => {
    const { room, controller, input } = setup();
    const enable = room.localParticipant.setMicrophoneEnabled;
    const denied = () => new Error("NotAllowedError: Permission denied");
    room.localParticipant.setMicrophoneEnabled = vi.fn(enable).mockRejectedValueOnce(denied());
    await expect(controller.reconcile(input())).rejects.toThrow("Permission denied");
    expect(controller.getSnapshot()).toMatchObject({ deviceState: "error", lastPublishError: "NotAllowedError: Permission denied", publicationReady: false });

    room.localParticipant.setMicrophoneEnabled = vi.fn(enable).mockRejectedValueOnce(denied());
    const failing = controller.reconcile(input());
    const next = controller.reconcile(input());
    await expect(failing).rejects.toThrow("Permission denied");
    await next;
    expect(controller.getSnapshot()).toMatchObject({ deviceState: "ready", publishErrorState: null });
  });

  it("a reconcile overtaken by a newer one skips its processor step", async () => {
    const { room, controller, prefs, input, processors } = setup();
    const first = controller.reconcile(input());
    prefs({ selectedProfile: "custom", denoiseBackend: "deepfilternet" });
    await Promise.all([first, controller.reconcile(input())]);
    // Only the newer pass attaches, with its own backend.
    expect(room.calls.filter((c) => c.startsWith("setProcessor"))).toHaveLength(1);
    expect(processors.map((p) => p.config.denoiseBackend)).toEqual(["deepfilternet"]);
  });

  it("a live capture that fails to restart has the microphone turned on anew", async () => {
    const { room, controller, prefs, input } = setup();
    await controller.reconcile(input());
    room.track.restartTrack = vi.fn(async () => {
      throw new Error("Could not start audio source");
    });
    prefs({ microphoneId: "usb-1" });
    await controller.reconcile(input());
    expect(micCalls(room)).toEqual(["mic:on", "mic:on"]);
    expect(controller.getSnapshot()).toMatchObject({ deviceState: "ready", publishErrorState: null, publicationReady: true, processorAttached: true });
  });

  it.each([
    { name: "auto", patch: {}, backend: "rnnoise" },
    { name: "custom with DeepFilterNet", patch: { selectedProfile: "custom" as const, denoiseBackend: "deepfilternet" as const }, backend: "deepfilternet" },
  ])("a processor just attached ($name) reads as the backend it runs before its first report", async ({ patch, backend }) => {
    const { controller, prefs, input } = setup();
    prefs(patch);
    await controller.reconcile(input());
    const denoise = { denoiseBackend: backend, denoiseBackendRequested: backend, denoiseBackendResolved: backend, denoiseActive: true };
    expect(controller.getSnapshot()).toMatchObject({ processorAttached: true, ...denoise });
    expect((readVoiceDiagnostics() as { runtime: unknown }).runtime).toMatchObject(denoise);
  });

  // Whatever the processor does on its way out, what follows its detach runs.
  it.each([
    {
      name: "muting still turns the microphone off and resets the gate",
      start: {},
      act: async ({ controller, prefs, input }: ReturnType<typeof setup>) => {
        prefs({ micMuted: true });
        await controller.reconcile(input());
      },
      check: ({ room, controller }: ReturnType<typeof setup>) => {
        expect(micCalls(room)).toEqual(["mic:on", "mic:off"]);
        expect(room.calls.filter((c) => c.startsWith("attr:"))).toEqual(["attr:1", "attr:0"]);
        expect(controller.getSnapshot()).toMatchObject({ publicationReady: false, deviceState: "idle", gateOpen: true });
      },
    },
    {
      name: "turning processing off keeps the raw track published",
      start: { selectedProfile: "custom" as const, denoiseBackend: "rnnoise" as const, inputSensitivity: 0, micVolume: 78, adaptiveGain: false },
      act: async ({ controller, prefs, input }: ReturnType<typeof setup>) => {
        prefs({ denoiseBackend: "system" });
        await controller.reconcile(input());
      },
      check: ({ controller }: ReturnType<typeof setup>) => expect(controller.getSnapshot()).toMatchObject({ publicationReady: true, deviceState: "ready" }),
    },
    {
      name: "leaving still resets and writes the record",
      start: {},
      act: ({ controller }: ReturnType<typeof setup>) => controller.cleanup(),
      check: ({ controller }: ReturnType<typeof setup>) => {
        expect(controller.getSnapshot()).toMatchObject({ connectionState: "disconnected", lastRebuildReason: "cleanup" });
        expect((readVoiceDiagnostics() as { connected: boolean }).connected).toBe(false);
      },
    },
  ])("a processor that fails to stop is recorded: $name", async ({ start, act, check }) => {
    const t = setup();
    t.prefs(start);
    await t.controller.reconcile(t.input());
    t.processors[0].emit({ gateOpen: false });
    t.room.track.stopProcessor = vi.fn(async () => {
      throw new Error("processor stop failed");
    });
    await act(t);
    expect(t.controller.getSnapshot()).toMatchObject({ processorErrorState: "processor stop failed", lastProcessorError: "processor stop failed" });
    check(t);
  });
});

describe("gate attribute, calibration and cleanup", () => {
  it("announces a closed gate as 1, returns to 0 on every reset and sends only changes", async () => {
    const { room, controller, input, processors, prefs } = setup();
    await controller.reconcile(input());
    processors[0].emit({ gateOpen: false });
    processors[0].emit({ gateOpen: false });
    expect(room.calls.filter((c) => c.startsWith("attr:"))).toEqual(["attr:1"]);
    prefs({ micMuted: true });
    await controller.reconcile(input());
    expect(room.calls.filter((c) => c.startsWith("attr:"))).toEqual(["attr:1", "attr:0"]);
    processors[0].emit({ gateOpen: false });
    await controller.cleanup();
    expect(room.calls.filter((c) => c.startsWith("attr:"))).toEqual(["attr:1", "attr:0", "attr:1", "attr:0"]);
    expect(controller.getSnapshot()).toMatchObject({ connectionState: "disconnected", lastRebuildReason: "cleanup", gateState: "open", processorAttached: false });
    await controller.reconcile(input());
    expect(micCalls(room)).toEqual(["mic:on", "mic:off"]);
  });

  it("sends the gate value again after a failed send", async () => {
    const { room, controller, input, processors } = setup();
    await controller.reconcile(input());
    const send = vi.spyOn(room.localParticipant, "setAttributes").mockRejectedValueOnce(new Error("signal closed"));
    processors[0].emit({ gateOpen: false });
    await vi.waitFor(() => expect(send).toHaveBeenCalledTimes(1));
    await Promise.resolve();
    processors[0].emit({ gateOpen: false });
    processors[0].emit({ gateOpen: false });
    expect(send.mock.calls).toEqual([[{ vl_voice_gate: "1" }], [{ vl_voice_gate: "1" }]]);
  });

  it("leaving writes a record that says the call is over", async () => {
    const { controller, input, processors } = setup();
    await controller.reconcile(input());
    processors[0].emit({ gateOpen: true });
    expect(readVoiceDiagnostics()).toMatchObject({ connected: true, runtime: { connectionState: "connected", processorAttached: true } });
    await controller.cleanup();
    expect(readVoiceDiagnostics()).toMatchObject({ connected: false, runtime: { connectionState: "disconnected", processorAttached: false, processor: null } });
  });

  it("saves the auto calibration from 4000 ms after the processor attaches, then at most every 4000 ms", async () => {
    const { controller, input, processors, saveCalibration, advance } = setup();
    await controller.reconcile(input());
    for (let t = 0; t <= 4100; t += 21) {
      processors[0].emit({ noiseFloor: t < 1000 ? 0 : 30, adaptiveThreshold: 48 });
      advance(21);
    }
    // Not the unsettled floor of the first reports: one save, of the settled one.
    expect(saveCalibration).toHaveBeenCalledTimes(1);
    expect(saveCalibration).toHaveBeenLastCalledWith("auto", { noiseFloor: 30, adaptiveThreshold: 46, calibratedAt: expect.any(String) });
    expect(controller.getSnapshot()).toMatchObject({ gateLevel: 40, processorAttached: true, noiseFloor: 30 });
  });

  it("a calibration-only change updates the running processor and leaves the gate as it is", async () => {
    const { room, controller, input, processors } = setup();
    await controller.reconcile(input());
    processors[0].emit({ gateOpen: false });
    saveVoiceCalibration("auto", { noiseFloor: 30, adaptiveThreshold: 46 });
    await controller.reconcile(input());
    expect(room.calls.filter((c) => c.startsWith("attr:"))).toEqual(["attr:1"]);
    expect(processors).toHaveLength(1);
    expect(processors[0].updateConfig).toHaveBeenLastCalledWith(expect.objectContaining({ openThreshold: 46, noiseFloor: 30 }));
    expect(controller.getSnapshot()).toMatchObject({ gateOpen: false });
  });
});
