// The microphone processing graph for one input track, on the audio context
// the LiveKit client hands over: echo → denoise → gate (raw, decision and
// delayed heard paths) → soft clipper → limiter → processed track.
import { GATE_WORKLET_URL } from "./assets";
import { BackgroundPolicy } from "./backgroundPolicy";
import { createDenoiseStage, type DenoiseLoaders, type DenoiseStage } from "./denoiseStage";
import { createEchoStage, type EchoStage } from "./echoStage";
import { policyForConfig, type DeviceCapabilities, type EngineConfig, type ProcessingPolicy } from "./policy";
import { watchProcessor, type FaultListener } from "./processorFault";
import { getStream as playbackReferenceStream } from "./referenceTap";
import { buildStateRecord, type GateReport, type ProcessorStateRecord } from "./stateRecord";

export type StateListener = (record: ProcessorStateRecord) => void;

export type EngineDeps = {
  capabilities?: DeviceCapabilities;
  denoiseLoaders?: DenoiseLoaders;
  referenceStream?: () => MediaStream | null;
  gateWorkletUrl?: string;
  // A processor that failed while running, after its stage fell back.
  onFault?: FaultListener;
};

export const GATE_FAILED_RUNNING = "gate processor failed, publishing without the gate";

function softClipCurve(): Float32Array<ArrayBuffer> {
  const points = 2048;
  const curve = new Float32Array(new ArrayBuffer(points * 4));
  const norm = Math.tanh(1.4);
  for (let i = 0; i < points; i++) {
    const x = (i / (points - 1)) * 2 - 1;
    curve[i] = Math.tanh(1.4 * x) / norm;
  }
  return curve;
}

export function gateConfigMessage(config: EngineConfig) {
  return {
    type: "config" as const,
    config: {
      profile: config.profile,
      openThreshold: config.openThreshold,
      closeThreshold: config.closeThreshold,
      attackMs: config.attackMs,
      holdMs: config.holdMs,
      releaseMs: config.releaseMs,
      smoothing: config.smoothing,
      gain: config.gain,
      adaptiveGain: config.adaptiveGain,
      noiseFloor: config.noiseFloor,
      noSoundWarningEnabled: config.noSoundWarningEnabled,
      noSoundWarningAfterMs: config.noSoundWarningAfterMs,
      laptopMicPolicyActive: config.laptopMicPolicyActive,
    },
  };
}

export class VoiceInputEngine {
  processedTrack: MediaStreamTrack | null = null;
  private nodes: AudioNode[] = [];
  private gate: AudioWorkletNode | null = null;
  private limiter: DynamicsCompressorNode | null = null;
  // The heard path around a failed gate, at the microphone gain.
  private bypass: GainNode | null = null;
  private unwatchGate = () => {};
  private denoise: DenoiseStage | null = null;
  private echo: EchoStage | null = null;
  private background: BackgroundPolicy | null = null;
  private policy: ProcessingPolicy;

  constructor(
    private config: EngineConfig,
    private readonly listener: StateListener,
    private readonly deps: EngineDeps = {},
  ) {
    this.policy = policyForConfig(config, deps.capabilities);
  }

  async start(track: MediaStreamTrack, context: AudioContext): Promise<MediaStreamTrack> {
    try {
      return await this.build(track, context);
    } catch (err) {
      this.stop();
      throw err;
    }
  }

  private async build(track: MediaStreamTrack, context: AudioContext): Promise<MediaStreamTrack> {
    const source = context.createMediaStreamSource(new MediaStream([track]));
    const delay = context.createDelay(0.3);
    const clipper = context.createWaveShaper();
    clipper.curve = softClipCurve();
    clipper.oversample = "4x";
    const limiter = context.createDynamicsCompressor();
    limiter.threshold.value = -3.5;
    limiter.knee.value = 14;
    limiter.ratio.value = 14;
    limiter.attack.value = 0.001;
    limiter.release.value = 0.08;
    const destination = context.createMediaStreamDestination();
    this.nodes = [source, delay, clipper, limiter, destination];
    this.limiter = limiter;

    this.denoise = await createDenoiseStage(context, this.policy, this.deps.denoiseLoaders, this.deps.onFault);
    const reference = (this.deps.referenceStream ?? safeReferenceStream)();
    this.echo = await createEchoStage(context, this.policy.echoPolicy, reference, undefined, this.deps.onFault);

    await context.audioWorklet.addModule(this.deps.gateWorkletUrl ?? GATE_WORKLET_URL);
    const gate = new AudioWorkletNode(context, "vl-voice-gate-processor", {
      numberOfInputs: 3,
      numberOfOutputs: 1,
      outputChannelCount: [1],
      channelCount: 1,
      channelCountMode: "explicit",
      channelInterpretation: "speakers",
    });
    this.gate = gate;
    this.nodes.push(gate);

    source.connect(this.echo.input);
    this.echo.output.connect(gate, 0, 0);
    this.echo.output.connect(this.denoise.input);
    this.denoise.output.connect(gate, 0, 1);
    this.denoise.output.connect(delay);
    delay.connect(gate, 0, 2);
    gate.connect(clipper);
    clipper.connect(limiter);
    limiter.connect(destination);

    gate.port.onmessage = (event: MessageEvent) => {
      const data = event.data as { type?: string; payload?: GateReport } | null;
      if (data?.type === "state" && data.payload) this.emit(data.payload);
    };
    gate.port.postMessage(gateConfigMessage(this.config));
    this.unwatchGate = watchProcessor(gate, () => {
      // A failed gate outputs silence: the heard path goes around it,
      // ungated, at the microphone gain.
      gate.port.onmessage = null;
      gate.disconnect();
      delay.disconnect();
      const bypass = context.createGain();
      bypass.gain.value = this.config.gain;
      delay.connect(bypass);
      bypass.connect(clipper);
      this.bypass = bypass;
      this.nodes.push(bypass);
      this.deps.onFault?.({ stage: "gate", message: GATE_FAILED_RUNNING });
    });

    this.background = new BackgroundPolicy({
      delayTime: delay.delayTime,
      context,
      postToGate: (message) => gate.port.postMessage(message),
    });
    this.background.install();

    this.processedTrack = destination.stream.getAudioTracks()[0] ?? null;
    if (!this.processedTrack) throw new Error("processed track is unavailable");
    return this.processedTrack;
  }

  private emit(report: GateReport) {
    if (!this.denoise || !this.echo || !this.background) return;
    this.listener(
      buildStateRecord({
        report,
        config: this.config,
        policy: this.policy,
        mode: this.background.mode,
        backgroundState: this.background.backgroundState,
        preRollMs: this.background.preRollMs,
        denoise: this.denoise.runtime,
        echo: this.echo.runtime,
        limiterReductionDb: this.limiter?.reduction ?? 0,
      }),
    );
  }

  // New thresholds, gains and timings reach the running gate; the graph stays.
  updateConfig(config: EngineConfig) {
    this.config = config;
    this.gate?.port.postMessage(gateConfigMessage(config));
    if (this.bypass) this.bypass.gain.value = config.gain;
  }

  stop() {
    this.background?.dispose();
    this.background = null;
    this.unwatchGate();
    this.unwatchGate = () => {};
    this.bypass = null;
    if (this.gate) this.gate.port.onmessage = null;
    for (const node of this.nodes) {
      try {
        node.disconnect();
      } catch {
        // already disconnected
      }
    }
    this.nodes = [];
    this.denoise?.destroy();
    this.echo?.destroy();
    this.denoise = null;
    this.echo = null;
    this.gate = null;
    this.limiter = null;
    this.processedTrack = null;
  }
}

function safeReferenceStream(): MediaStream | null {
  try {
    return playbackReferenceStream();
  } catch {
    return null;
  }
}
