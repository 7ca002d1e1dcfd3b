import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { cpuClassOf, engineConfig } from "./policy";
import { readVoicePrefs, updateVoicePrefs } from "../../../service/voice/voicePrefs";
import type { ProcessorStateRecord } from "./stateRecord";

vi.mock("../../../platform/livekit/livekitPort", () => import("../../../platform/livekit/livekitPortDouble"));
vi.mock("./assets", () => ({ deepFilterAssetBase: () => "", RNNOISE_WASM_URL: "", RNNOISE_WORKLET_URL: "", ECHO_WORKLET_URL: "echo.js", GATE_WORKLET_URL: "gate.js" }));

// A stand-in audio context whose nodes record their connections by name.
type FakeNode = { name: string; links: string[]; connect(target: FakeNode, out?: number, input?: number): FakeNode; disconnect(): void; port?: FakePort; [key: string]: unknown };
type FakePort = { sent: unknown[]; onmessage: ((e: { data: unknown }) => void) | null; postMessage(m: unknown): void };

function fakeNode(name: string, extra: Record<string, unknown> = {}): FakeNode {
  const node: FakeNode = {
    name,
    links: [],
    connect(target, _out = 0, input = 0) {
      node.links.push(`${target.name}:${input}`);
      return target;
    },
    disconnect: vi.fn(),
    ...extra,
  };
  return node;
}

const param = () => ({ value: 0, cancelScheduledValues: vi.fn(), setTargetAtTime: vi.fn() });

function fakeContext() {
  const made: FakeNode[] = [];
  const add = (n: FakeNode) => (made.push(n), n);
  let gains = 0;
  const ctx = {
    sampleRate: 48000,
    currentTime: 0,
    made,
    audioWorklet: { addModule: vi.fn(async () => {}) },
    createMediaStreamSource: (stream: { id: string }) => add(fakeNode(`source(${stream.id})`)),
    createGain: () => add(fakeNode(`gain${++gains}`, { gain: param() })),
    createDelay: () => add(fakeNode("delay", { delayTime: param() })),
    createWaveShaper: () => add(fakeNode("clipper")),
    createDynamicsCompressor: () => add(fakeNode("limiter", { threshold: param(), knee: param(), ratio: param(), attack: param(), release: param(), reduction: -2 })),
    createMediaStreamDestination: () => add(fakeNode("destination", { stream: { getAudioTracks: () => [{ id: "processed" }] } })),
    resume: vi.fn(async () => {}),
  };
  return ctx;
}

// The worklet nodes the engine made, newest last.
let workletNodes: (EventTarget & { name: string; links: string[] })[] = [];

beforeEach(() => {
  window.localStorage.clear();
  workletNodes = [];
  vi.stubGlobal("MediaStream", class { id = "mic"; constructor(readonly tracks: unknown[]) {} });
  vi.stubGlobal(
    "AudioWorkletNode",
    class extends EventTarget {
      name: string;
      links: string[] = [];
      port: FakePort = { sent: [], onmessage: null, postMessage(m) { this.sent.push(m); } };
      constructor(_ctx: unknown, processorName: string) {
        super();
        this.name = processorName;
        workletNodes.push(this);
      }
      connect(target: FakeNode, _out = 0, input = 0) {
        this.links.push(`${target.name}:${input}`);
        return target;
      }
      disconnect() {
        this.links = [];
      }
    },
  );
});
afterEach(() => vi.unstubAllGlobals());

describe("microphone graph", () => {
  it("wires echo → gate raw, denoise → gate decision and delayed heard path → clipper → limiter, and reports state records", async () => {
    const { VoiceInputEngine } = await import("./inputEngine");
    updateVoicePrefs({ selectedProfile: "custom", denoiseBackend: "system", inputSensitivity: 30 });
    const config = engineConfig(readVoicePrefs(), "Linux");
    const records: ProcessorStateRecord[] = [];
    const ctx = fakeContext();
    const engine = new VoiceInputEngine(config, (r) => records.push(r), {
      capabilities: { supportsAudioWorklet: true, supportsWasm: true, hardwareConcurrency: 8, cpuClass: cpuClassOf(8) },
      referenceStream: () => ({ id: "reference" }) as unknown as MediaStream,
    });
    const processed = await engine.start({} as MediaStreamTrack, ctx as unknown as AudioContext);
    expect(processed).toEqual({ id: "processed" });
    expect((ctx.audioWorklet.addModule.mock.calls as unknown as string[][]).map((c) => c[0])).toEqual(["echo.js", "gate.js"]);

    const byName = (name: string) => ctx.made.find((n) => n.name === name)!;
    const source = byName("source(mic)");
    const echoIn = ctx.made.find((n) => source.links.includes(`${n.name}:0`))!;
    expect(echoIn.links).toEqual(["vl-voice-echo-processor:0"]);
    expect(byName("source(reference)").links).toEqual(["vl-voice-echo-processor:1"]);
    const echoOut = ctx.made.find((n) => n.links.includes("vl-voice-gate-processor:0"))!;
    expect(echoOut.links).toHaveLength(2);
    const denoise = ctx.made.find((n) => echoOut.links.includes(`${n.name}:0`) && n !== echoOut)!;
    expect(denoise.links.sort()).toEqual(["delay:0", "vl-voice-gate-processor:1"]);
    expect(byName("delay").links).toEqual(["vl-voice-gate-processor:2"]);
    expect(byName("clipper").links).toEqual(["limiter:0"]);
    expect(byName("limiter").links).toEqual(["destination:0"]);

    // The gate got its configuration and the foreground policy.
    const gatePort = (engine as unknown as { gate: { port: FakePort; links: string[] } }).gate;
    expect(gatePort.links).toEqual(["clipper:0"]);
    expect(gatePort.port.sent[0]).toMatchObject({ type: "config", config: { openThreshold: 30, closeThreshold: 22, profile: "custom" } });
    expect(gatePort.port.sent[1]).toMatchObject({ type: "policy", mode: "foreground" });

    gatePort.port.onmessage!({ data: { type: "state", payload: { gateState: "open", gateOpen: true, rawLevel: 60, rawEnergyLevel: 60, postDenoiseLevel: 50, decisionEnergy: 50, decisionThreshold: 30, postGainLevel: 50, effectivePublishLevel: 50, gateGain: 1, gainMultiplier: 1, attackPhase: "steady", fastOpenActive: false, limiterHint: false } } });
    expect(records[0]).toMatchObject({ level: 50, peak: 0.6, attenuation: 1, limiterReduction: 2, limiterActive: true, speechProbability: 0.8, denoiseBackend: "system", echoBackendResolved: "advanced", echoReferenceAvailable: true, preRollCurrentMs: 16, estimatedLocalLatencyMs: 24 });

    engine.updateConfig({ ...config, openThreshold: 44 });
    expect(gatePort.port.sent[2]).toMatchObject({ type: "config", config: { openThreshold: 44 } });
    engine.stop();
    expect(engine.processedTrack).toBeNull();
  });
});

describe("a processor that fails while running", () => {
  it("has the heard path go around a failed gate and the microphone around a failed canceller, and says so", async () => {
    const { VoiceInputEngine, GATE_FAILED_RUNNING } = await import("./inputEngine");
    const { ECHO_FAILED_RUNNING } = await import("./echoStage");
    updateVoicePrefs({ selectedProfile: "custom", denoiseBackend: "system", inputSensitivity: 30, micVolume: 39 });
    const config = engineConfig(readVoicePrefs(), "Linux");
    const faults: unknown[] = [];
    const ctx = fakeContext();
    const engine = new VoiceInputEngine(config, () => {}, {
      capabilities: { supportsAudioWorklet: true, supportsWasm: true, hardwareConcurrency: 8, cpuClass: cpuClassOf(8) },
      referenceStream: () => ({ id: "reference" }) as unknown as MediaStream,
      onFault: (f) => faults.push(f),
    });
    await engine.start({} as MediaStreamTrack, ctx as unknown as AudioContext);
    const worklet = (name: string) => workletNodes.find((n) => n.name === name)!;
    const delay = ctx.made.find((n) => n.name === "delay")!;

    const gate = worklet("vl-voice-gate-processor");
    gate.dispatchEvent(new Event("processorerror"));
    gate.dispatchEvent(new Event("processorerror"));
    expect(gate.links).toEqual([]);
    const bypass = ctx.made.find((n) => delay.links.includes(`${n.name}:0`))!;
    expect(bypass.links).toEqual(["clipper:0"]);
    expect((bypass.gain as { value: number }).value).toBeCloseTo(0.5);
    engine.updateConfig({ ...config, gain: 0 });
    expect((bypass.gain as { value: number }).value).toBe(0);

    const source = ctx.made.find((n) => n.name === "source(mic)")!;
    const echoIn = ctx.made.find((n) => source.links.includes(`${n.name}:0`))!;
    const echoOut = ctx.made.find((n) => n.links.includes("vl-voice-gate-processor:0"))!;
    worklet("vl-voice-echo-processor").dispatchEvent(new Event("processorerror"));
    expect(echoIn.disconnect).toHaveBeenCalled();
    expect(echoIn.links).toContain(`${echoOut.name}:0`);
    const echo = (engine as unknown as { echo: { runtime: Record<string, unknown> } }).echo.runtime;
    expect(echo).toMatchObject({ active: false, fallbackApplied: true, reason: ECHO_FAILED_RUNNING });

    expect(faults).toEqual([
      { stage: "gate", message: GATE_FAILED_RUNNING },
      { stage: "echo", message: ECHO_FAILED_RUNNING },
    ]);
    engine.stop();
  });
});

describe("playback reference tap", () => {
  it("copies each element's stream into the reference and leaves the element's own output alone", async () => {
    const ctx = { ...fakeContext(), state: "suspended", createMediaElementSource: vi.fn() };
    vi.stubGlobal("AudioContext", vi.fn(function () { return ctx; }));
    const { syncElement, getStream } = await import("./referenceTap");
    const stream = new (globalThis.MediaStream as unknown as new (t: unknown[]) => MediaStream)([]);
    Object.assign(stream, { id: "remote", getAudioTracks: () => [{}] });
    const element = document.createElement("audio");
    Object.defineProperty(element, "srcObject", { value: stream });
    syncElement(element, { active: true, gain: 3 });
    syncElement(element, { active: false, gain: 1 });
    expect(ctx.createMediaElementSource).not.toHaveBeenCalled();
    const source = ctx.made.find((n) => n.name === "source(remote)")!;
    const gain = ctx.made.find((n) => source.links.includes(`${n.name}:0`))!;
    expect(gain.links).toEqual(["destination:0"]);
    const setTarget = (gain.gain as { setTargetAtTime: ReturnType<typeof vi.fn> }).setTargetAtTime;
    expect(setTarget.mock.calls.map((c) => c[0])).toEqual([2, 0]);
    expect(ctx.resume).toHaveBeenCalled();
    expect(getStream()).toBe(ctx.made.find((n) => n.name === "destination")!.stream);
    const silent = document.createElement("audio");
    expect(() => syncElement(silent, { active: true, gain: 1 })).not.toThrow();
  });

  it("takes a departed participant's element out of the mix, when released and when found off the page", async () => {
    vi.resetModules();
    const ctx = fakeContext();
    vi.stubGlobal("AudioContext", vi.fn(function () { return ctx; }));
    const { syncElement, releaseElement } = await import("./referenceTap");
    const element = (id: string) => {
      const stream = new (globalThis.MediaStream as unknown as new (t: unknown[]) => MediaStream)([]);
      Object.assign(stream, { id, getAudioTracks: () => [{}] });
      const el = document.createElement("audio");
      Object.defineProperty(el, "srcObject", { value: stream });
      document.body.appendChild(el);
      return el;
    };
    const nodesOf = (id: string) => {
      const source = ctx.made.find((n) => n.name === `source(${id})`)!;
      return [source, ctx.made.find((n) => source.links.includes(`${n.name}:0`))!];
    };
    const [a, b, c] = [element("a"), element("b"), element("c")];
    for (const el of [a, b, c]) syncElement(el, { active: true, gain: 1 });
    releaseElement(a);
    b.remove();
    syncElement(c, { active: true, gain: 1 });
    for (const node of [...nodesOf("a"), ...nodesOf("b")]) expect(node.disconnect).toHaveBeenCalled();
    for (const node of nodesOf("c")) expect(node.disconnect).not.toHaveBeenCalled();
    c.remove();
  });
});
