// The denoise stage of the microphone graph: RNNoise, DeepFilterNet 3 (48 kHz
// only, RNNoise when it fails) or a pass-through when the browser or nobody
// suppresses noise.
import { deepFilterAssetBase, RNNOISE_WASM_URL, RNNOISE_WORKLET_URL } from "./assets";
import { cpuHint, type DenoiseRuntime, type ProcessingPolicy } from "./policy";
import { watchProcessor, type FaultListener } from "./processorFault";

export type DenoiseStage = { input: AudioNode; output: AudioNode; runtime: DenoiseRuntime; destroy(): void };

type Backend = { node: AudioNode; destroy(): void };

export type DenoiseLoaders = {
  rnnoise(context: BaseAudioContext): Promise<Backend>;
  deepFilter(context: BaseAudioContext, options: { sampleRate: number; noiseReductionLevel: number; assetBase: string; timeoutMs: number }): Promise<Backend>;
};

const DEEPFILTER_RATE = 48000;
const DEEPFILTER_LEVEL = 58;
const DEEPFILTER_TIMEOUT_MS = 12000;

function messageOf(err: unknown, fallback: string): string {
  if (err instanceof Error && err.message) return err.message;
  if (typeof err === "string" && err) return err;
  return fallback;
}

export function withTimeout<T>(work: Promise<T>, step: string, ms: number): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${step} timed out after ${ms}ms`)), ms);
    work.then(
      (value) => {
        clearTimeout(timer);
        resolve(value);
      },
      (err) => {
        clearTimeout(timer);
        reject(err);
      },
    );
  });
}

// The RNNoise binary is read once per page and handed to each node as bytes.
let rnnoiseBinary: Promise<ArrayBuffer> | null = null;

export const defaultDenoiseLoaders: DenoiseLoaders = {
  async rnnoise(context) {
    const { loadRnnoise, RnnoiseWorkletNode } = await import("@sapphi-red/web-noise-suppressor");
    if (!rnnoiseBinary) {
      rnnoiseBinary = loadRnnoise({ url: RNNOISE_WASM_URL, simdUrl: RNNOISE_WASM_URL });
      rnnoiseBinary.catch(() => {
        rnnoiseBinary = null;
      });
    }
    const wasmBinary = await rnnoiseBinary;
    await context.audioWorklet.addModule(RNNOISE_WORKLET_URL);
    const node = new RnnoiseWorkletNode(context as AudioContext, { maxChannels: 1, wasmBinary });
    return {
      node,
      destroy() {
        node.destroy();
        node.disconnect();
      },
    };
  },
  async deepFilter(context, options) {
    const { DeepFilterNet3Core } = await import("deepfilternet3-noise-filter");
    const core = new DeepFilterNet3Core({
      sampleRate: options.sampleRate,
      noiseReductionLevel: options.noiseReductionLevel,
      assetConfig: { cdnUrl: options.assetBase },
    });
    try {
      await withTimeout(core.initialize(), "DeepFilterNet model load", options.timeoutMs);
      const node = await withTimeout(core.createAudioWorkletNode(context as AudioContext), "DeepFilterNet worklet init", options.timeoutMs);
      return { node, destroy: () => core.destroy() };
    } catch (err) {
      core.destroy();
      throw err;
    }
  },
};

function passThrough(context: BaseAudioContext, runtime: DenoiseRuntime): DenoiseStage {
  const gain = context.createGain();
  return { input: gain, output: gain, runtime, destroy: () => gain.disconnect() };
}

export const DEEPFILTER_FAILED_RUNNING = "DeepFilterNet processor failed, falling back to RNNoise";
export const RNNOISE_FAILED_RUNNING = "RNNoise processor failed, publishing without local denoise";

const rnnoiseRuntime = { id: "rnnoise" as const, active: true, available: true, latencyMs: 10, frameMs: 10, internalBufferMs: 10, modelLoaded: true };

// A running backend between the stage's input and output. When its
// processor fails the stage falls back as set-up does: DeepFilterNet to
// RNNoise, RNNoise to a pass-through; the runtime says what runs now.
function backendStage(context: BaseAudioContext, first: Backend, runtime: DenoiseRuntime, loaders: DenoiseLoaders, onFault?: FaultListener): DenoiseStage {
  const input = context.createGain();
  const output = context.createGain();
  let backend: Backend | null = null;
  let unwatch = () => {};
  let destroyed = false;
  const release = () => {
    unwatch();
    try {
      backend?.destroy();
    } catch {
      // a failed processor may already be gone
    }
    backend = null;
    input.disconnect();
  };
  const bypass = (reason: string, error: string) => {
    Object.assign(runtime, { id: "fallback", active: false, available: false, reason, modelLoadError: error, fallbackApplied: true, latencyMs: 0, frameMs: 0, internalBufferMs: 0, modelLoaded: false });
    onFault?.({ stage: "denoise", message: reason });
  };
  const use = (next: Backend) => {
    backend = next;
    input.connect(next.node);
    next.node.connect(output);
    unwatch = watchProcessor(next.node, () => void failed());
  };
  const failed = async () => {
    const wasDeepFilter = runtime.id === "deepfilternet";
    release();
    // The microphone goes around the failed denoiser, also while RNNoise loads.
    input.connect(output);
    if (!wasDeepFilter) return bypass(RNNOISE_FAILED_RUNNING, RNNOISE_FAILED_RUNNING);
    try {
      const next = await loaders.rnnoise(context);
      if (destroyed) return next.destroy();
      input.disconnect(output);
      use(next);
      Object.assign(runtime, { ...rnnoiseRuntime, reason: DEEPFILTER_FAILED_RUNNING, modelLoadError: DEEPFILTER_FAILED_RUNNING, fallbackApplied: true });
      onFault?.({ stage: "denoise", message: DEEPFILTER_FAILED_RUNNING });
    } catch (err) {
      if (!destroyed) bypass(`${DEEPFILTER_FAILED_RUNNING}; RNNoise fallback failed: ${messageOf(err, "RNNoise init failed")}`, DEEPFILTER_FAILED_RUNNING);
    }
  };
  use(first);
  return {
    input,
    output,
    runtime,
    destroy() {
      destroyed = true;
      release();
      output.disconnect();
    },
  };
}

export async function createDenoiseStage(
  context: BaseAudioContext,
  policy: ProcessingPolicy,
  loaders: DenoiseLoaders = defaultDenoiseLoaders,
  onFault?: FaultListener,
): Promise<DenoiseStage> {
  const caps = policy.capabilities;
  const workletBufferMs = (128 / context.sampleRate) * 1000;
  const base = {
    requestedId: policy.requestedBackend,
    deviceClass: caps.cpuClass,
    cpuHint: cpuHint(caps),
    workletBufferMs: 0,
    latencyMs: 0,
    frameMs: 0,
    internalBufferMs: 0,
    modelLoaded: false,
    modelLoadError: null,
  };
  const effective = policy.effectiveBackend;
  if (effective === "fallback" || effective === "system") {
    return passThrough(context, {
      ...base,
      id: effective,
      active: false,
      available: true,
      reason: policy.dspPolicyReason,
      fallbackApplied: policy.denoiseFallbackApplied,
      performanceRisk: policy.denoisePerformanceRisk,
    });
  }

  const tryRnnoise = async (reason: string, fallbackApplied: boolean, modelLoadError: string | null, risk: string | null) => {
    const backend = await loaders.rnnoise(context);
    return backendStage(
      context,
      backend,
      { ...base, ...rnnoiseRuntime, reason, workletBufferMs, modelLoadError, fallbackApplied, performanceRisk: fallbackApplied ? risk : null },
      loaders,
      onFault,
    );
  };

  if (effective === "deepfilternet") {
    let first: string;
    try {
      if (context.sampleRate !== DEEPFILTER_RATE) {
        throw new Error(`DeepFilterNet requires ${DEEPFILTER_RATE} Hz, current AudioContext is ${context.sampleRate} Hz`);
      }
      const backend = await loaders.deepFilter(context, {
        sampleRate: context.sampleRate,
        noiseReductionLevel: DEEPFILTER_LEVEL,
        assetBase: deepFilterAssetBase(),
        timeoutMs: DEEPFILTER_TIMEOUT_MS,
      });
      return backendStage(
        context,
        backend,
        {
          ...base,
          id: "deepfilternet",
          active: true,
          available: true,
          reason: policy.dspPolicyReason,
          latencyMs: 14,
          frameMs: 10,
          internalBufferMs: 20,
          workletBufferMs,
          modelLoaded: true,
          fallbackApplied: policy.denoiseFallbackApplied,
          performanceRisk: policy.denoisePerformanceRisk,
        },
        loaders,
        onFault,
      );
    } catch (err) {
      first = messageOf(err, "DeepFilterNet init failed");
    }
    try {
      return await tryRnnoise("DeepFilterNet failed to initialize, falling back to RNNoise", true, first, policy.denoisePerformanceRisk);
    } catch (err) {
      const second = messageOf(err, "RNNoise init failed");
      return passThrough(context, {
        ...base,
        id: "fallback",
        active: false,
        available: false,
        reason: `DeepFilterNet failed: ${first}; RNNoise fallback failed: ${second}`,
        modelLoadError: first,
        fallbackApplied: true,
        performanceRisk: null,
      });
    }
  }

  try {
    return await tryRnnoise(policy.dspPolicyReason, policy.denoiseFallbackApplied, null, policy.denoisePerformanceRisk);
  } catch (err) {
    const message = messageOf(err, "RNNoise init failed");
    return passThrough(context, {
      ...base,
      id: "fallback",
      active: false,
      available: false,
      reason: message,
      modelLoadError: message,
      fallbackApplied: true,
      performanceRisk: null,
    });
  }
}
