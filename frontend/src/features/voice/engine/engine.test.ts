import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { BackgroundPolicy } from "./backgroundPolicy";
import { createDenoiseStage, DEEPFILTER_FAILED_RUNNING, RNNOISE_FAILED_RUNNING, type DenoiseLoaders } from "./denoiseStage";
import { cpuClassOf, processingPolicy, type PolicyInput } from "./policy";

vi.mock("../../../platform/livekit/livekitPort", () => ({ AudioPresets: { speech: {} } }));
vi.mock("./assets", () => ({ deepFilterAssetBase: () => "http://127.0.0.1/deepfilternet3", RNNOISE_WASM_URL: "", RNNOISE_WORKLET_URL: "", ECHO_WORKLET_URL: "", GATE_WORKLET_URL: "" }));

describe("background policy", () => {
  let hidden = false;
  let focused = true;
  const doc = new EventTarget() as EventTarget & { hidden: boolean; hasFocus(): boolean };
  Object.defineProperty(doc, "hidden", { get: () => hidden });
  doc.hasFocus = () => focused;
  const win = new EventTarget();

  beforeEach(() => {
    vi.useFakeTimers();
    hidden = false;
    focused = true;
  });
  afterEach(() => vi.useRealTimers());

  function setup() {
    const delay = { value: 0, target: [] as number[], cancelScheduledValues: vi.fn(), setTargetAtTime: vi.fn((v: number) => delay.target.push(Math.round(v * 1000))) };
    const messages: unknown[] = [];
    const resume = vi.fn(() => Promise.resolve());
    const policy = new BackgroundPolicy({
      delayTime: delay as unknown as AudioParam,
      context: { currentTime: 0, resume },
      postToGate: (m) => messages.push(m),
      doc: doc as unknown as Document,
      win: win as unknown as Window,
    });
    policy.install();
    return { policy, delay, messages, resume };
  }

  it("moves the pre-roll 16 → 30 when hidden, 22 when back, 16 after 1.2 s", () => {
    const { policy, delay, messages, resume } = setup();
    hidden = true;
    doc.dispatchEvent(new Event("visibilitychange"));
    hidden = false;
    doc.dispatchEvent(new Event("visibilitychange"));
    expect(resume).toHaveBeenCalled();
    vi.advanceTimersByTime(1199);
    expect(delay.target).toEqual([16, 30, 22]);
    vi.advanceTimersByTime(1);
    expect(delay.target).toEqual([16, 30, 22, 16]);
    expect(messages).toEqual([
      { type: "policy", mode: "foreground", backgroundStateType: "foreground" },
      { type: "policy", mode: "background-active", backgroundStateType: "hidden-tab" },
      { type: "policy", mode: "resume-recovery", backgroundStateType: "foreground" },
      { type: "policy", mode: "foreground", backgroundStateType: "foreground" },
    ]);
    policy.dispose();
  });

  it("hiding again during recovery cancels it; blur goes background-active; the delay is set directly when scheduling fails", () => {
    const { policy, delay } = setup();
    hidden = true;
    doc.dispatchEvent(new Event("visibilitychange"));
    hidden = false;
    doc.dispatchEvent(new Event("visibilitychange"));
    hidden = true;
    doc.dispatchEvent(new Event("visibilitychange"));
    vi.advanceTimersByTime(5000);
    expect(policy.mode).toBe("background-active");
    hidden = false;
    focused = false;
    delay.setTargetAtTime.mockImplementation(() => {
      throw new Error("no scheduling");
    });
    win.dispatchEvent(new Event("blur"));
    expect(policy).toMatchObject({ mode: "background-active", backgroundState: "unfocused-window" });
    expect(delay.value).toBeCloseTo(0.03);
    policy.dispose();
  });

  it("a page that starts hidden gets the background policy at once", () => {
    hidden = true;
    const { policy, delay, messages } = setup();
    expect(policy).toMatchObject({ mode: "background-active", backgroundState: "hidden-tab", preRollMs: 30 });
    expect(delay.target).toEqual([30]);
    expect(messages).toEqual([{ type: "policy", mode: "background-active", backgroundStateType: "hidden-tab" }]);
    policy.dispose();
  });

  it("recovery ends also when the page came back visible but unfocused", () => {
    const { policy, delay } = setup();
    hidden = true;
    doc.dispatchEvent(new Event("visibilitychange"));
    hidden = false;
    focused = false;
    doc.dispatchEvent(new Event("visibilitychange"));
    expect(policy.mode).toBe("resume-recovery");
    vi.advanceTimersByTime(1200);
    expect(policy).toMatchObject({ mode: "background-active", backgroundState: "unfocused-window" });
    expect(delay.target).toEqual([16, 30, 22, 30]);
    focused = true;
    win.dispatchEvent(new Event("focus"));
    vi.advanceTimersByTime(1200);
    expect(policy).toMatchObject({ mode: "foreground", backgroundState: "foreground", preRollMs: 16 });
    policy.dispose();
  });
});

describe("denoise stage", () => {
  const node = () => ({ connect: vi.fn(), disconnect: vi.fn() });
  const context = (sampleRate: number) => ({ sampleRate, createGain: () => node() }) as unknown as BaseAudioContext;
  const policyFor = (over: Partial<PolicyInput>, cores = 8) =>
    processingPolicy(
      { selectedProfile: "custom", microphoneId: "usb", denoiseBackend: "deepfilternet", standardProcessing: false, noiseSuppression: false, echoCancellation: true, autoGainControl: false, ...over },
      { supportsAudioWorklet: true, supportsWasm: true, hardwareConcurrency: cores, cpuClass: cpuClassOf(cores) },
      "Linux",
    );
  const loaders = (dfn: () => Promise<never> | Promise<{ node: AudioNode; destroy(): void }>, rnn: () => Promise<never> | Promise<{ node: AudioNode; destroy(): void }>): DenoiseLoaders => ({
    deepFilter: vi.fn(dfn),
    rnnoise: vi.fn(rnn),
  });
  const ok = () => Promise.resolve({ node: node() as unknown as AudioNode, destroy: vi.fn() });

  it.each([
    {
      name: "DeepFilterNet without its files falls back to RNNoise",
      rate: 48000,
      loaders: loaders(() => Promise.reject(new Error("Failed to fetch asset: Not Found")), ok),
      runtime: { id: "rnnoise", active: true, reason: "DeepFilterNet failed to initialize, falling back to RNNoise", modelLoadError: "Failed to fetch asset: Not Found", fallbackApplied: true, latencyMs: 10 },
    },
    {
      name: "DeepFilterNet needs 48 kHz",
      rate: 44100,
      loaders: loaders(ok, ok),
      runtime: { id: "rnnoise", modelLoadError: "DeepFilterNet requires 48000 Hz, current AudioContext is 44100 Hz" },
    },
    {
      name: "both failing leave a pass-through",
      rate: 48000,
      loaders: loaders(() => Promise.reject(new Error("DeepFilterNet model load timed out after 12000ms")), () => Promise.reject(new Error("no wasm"))),
      runtime: { id: "fallback", active: false, available: false, reason: "DeepFilterNet failed: DeepFilterNet model load timed out after 12000ms; RNNoise fallback failed: no wasm" },
    },
    {
      name: "DeepFilterNet running",
      rate: 48000,
      loaders: loaders(ok, ok),
      runtime: { id: "deepfilternet", active: true, latencyMs: 14, internalBufferMs: 20, modelLoaded: true, modelLoadError: null },
    },
  ])("$name", async (c) => {
    const stage = await createDenoiseStage(context(c.rate), policyFor({}), c.loaders);
    expect(stage.runtime).toMatchObject(c.runtime);
  });

  it("a backend whose processor fails while running falls back as set-up does: DeepFilterNet to RNNoise, RNNoise to a pass-through", async () => {
    // Backend nodes that can fail, and a context whose gains record links.
    const failing = () => Object.assign(new EventTarget(), { connect: vi.fn(), disconnect: vi.fn() });
    const made: { connect: ReturnType<typeof vi.fn> }[] = [];
    const ctx = { sampleRate: 48000, createGain: () => (made.push(node()), made[made.length - 1]) } as unknown as BaseAudioContext;
    const dfn = failing();
    const rnn = failing();
    const dfnDestroy = vi.fn();
    const faults: unknown[] = [];
    const stage = await createDenoiseStage(
      ctx,
      policyFor({}),
      loaders(() => Promise.resolve({ node: dfn as unknown as AudioNode, destroy: dfnDestroy }), () => Promise.resolve({ node: rnn as unknown as AudioNode, destroy: vi.fn() })),
      (f) => faults.push(f),
    );
    expect(stage.runtime.id).toBe("deepfilternet");
    dfn.dispatchEvent(new Event("processorerror"));
    await vi.waitFor(() => expect(stage.runtime).toMatchObject({ id: "rnnoise", active: true, fallbackApplied: true, reason: DEEPFILTER_FAILED_RUNNING }));
    expect(dfnDestroy).toHaveBeenCalled();
    expect(stage.input.connect).toHaveBeenLastCalledWith(rnn);
    rnn.dispatchEvent(new Event("processorerror"));
    await vi.waitFor(() => expect(stage.runtime).toMatchObject({ id: "fallback", active: false, reason: RNNOISE_FAILED_RUNNING }));
    expect(stage.input.connect).toHaveBeenLastCalledWith(stage.output);
    expect(faults).toEqual([
      { stage: "denoise", message: DEEPFILTER_FAILED_RUNNING },
      { stage: "denoise", message: RNNOISE_FAILED_RUNNING },
    ]);
  });

  it("after DeepFilterNet fails while running the microphone passes through until RNNoise is ready", async () => {
    const dfn = Object.assign(new EventTarget(), { connect: vi.fn(), disconnect: vi.fn() });
    const rnn = node();
    let ready: (backend: { node: AudioNode; destroy(): void }) => void = () => {};
    const rnnoise = () => new Promise<{ node: AudioNode; destroy(): void }>((resolve) => (ready = resolve));
    const stage = await createDenoiseStage(context(48000), policyFor({}), loaders(() => Promise.resolve({ node: dfn as unknown as AudioNode, destroy: vi.fn() }), rnnoise));
    const input = stage.input as unknown as ReturnType<typeof node>;
    dfn.dispatchEvent(new Event("processorerror"));
    await vi.waitFor(() => expect(input.connect).toHaveBeenLastCalledWith(stage.output));
    ready({ node: rnn as unknown as AudioNode, destroy: vi.fn() });
    await vi.waitFor(() => expect(stage.runtime.id).toBe("rnnoise"));
    expect(input.disconnect).toHaveBeenLastCalledWith(stage.output);
    expect(input.connect).toHaveBeenLastCalledWith(rnn);
  });

  it("an RNNoise failure leaves a pass-through carrying its message", async () => {
    const stage = await createDenoiseStage(context(48000), policyFor({ denoiseBackend: "rnnoise" }), loaders(ok, () => Promise.reject(new Error(""))));
    expect(stage.runtime).toMatchObject({ id: "fallback", available: false, reason: "RNNoise init failed", modelLoadError: "RNNoise init failed", fallbackApplied: true });
    expect(stage.input).toBe(stage.output);
  });
});
