// The echo stage of the microphone graph: our canceller with the playback
// reference as its second input, or a pass-through when the browser cancels
// echo or nobody does.
import { ECHO_WORKLET_URL } from "./assets";
import type { EchoPolicy } from "./policy";
import { watchProcessor, type FaultListener } from "./processorFault";

export const ECHO_FAILED_RUNNING = "echo processor failed, echo cancellation left to the browser";

export type EchoRuntime = {
  requestedId: string;
  id: string;
  active: boolean;
  available: boolean;
  referenceAvailable: boolean;
  reason: string;
  residualLevel: number | null;
  suppressionLevel: number;
  latencyMs: number;
  fallbackApplied: boolean;
};

export type EchoStage = { input: AudioNode; output: AudioNode; runtime: EchoRuntime; destroy(): void };

const nodeOptions: AudioWorkletNodeOptions = {
  numberOfInputs: 2,
  numberOfOutputs: 1,
  outputChannelCount: [1],
  channelCount: 1,
  channelCountMode: "explicit",
  channelInterpretation: "speakers",
};

export async function createEchoStage(
  context: BaseAudioContext,
  policy: EchoPolicy,
  referenceStream: MediaStream | null,
  workletUrl = ECHO_WORKLET_URL,
  onFault?: FaultListener,
): Promise<EchoStage> {
  const input = context.createGain();
  const output = context.createGain();
  const runtime: EchoRuntime = {
    requestedId: policy.requestedBackend,
    id: policy.effectiveBackend,
    active: policy.echoCancellationActive,
    available: true,
    referenceAvailable: false,
    reason: policy.echoPolicyReason,
    residualLevel: null,
    suppressionLevel: 0,
    latencyMs: 0,
    fallbackApplied: policy.echoFallbackApplied,
  };
  if (policy.effectiveBackend !== "advanced") {
    input.connect(output);
    return { input, output, runtime, destroy: () => (input.disconnect(), output.disconnect()) };
  }
  await context.audioWorklet.addModule(workletUrl);
  const node = new AudioWorkletNode(context, "vl-voice-echo-processor", nodeOptions);
  node.port.postMessage({ type: "config", enabled: true });
  node.port.onmessage = (event: MessageEvent) => {
    const data = event.data as { type?: string; payload?: Record<string, unknown> } | null;
    if (!data || data.type !== "metrics" || !data.payload) return;
    const p = data.payload;
    if (typeof p.referenceAvailable === "boolean") runtime.referenceAvailable = p.referenceAvailable;
    if (typeof p.residualLevel === "number") runtime.residualLevel = p.residualLevel;
    if (typeof p.suppressionLevel === "number") runtime.suppressionLevel = p.suppressionLevel;
    if (typeof p.latencyMs === "number") runtime.latencyMs = p.latencyMs;
  };
  input.connect(node, 0, 0);
  let reference: MediaStreamAudioSourceNode | null = null;
  if (referenceStream) {
    try {
      reference = (context as AudioContext).createMediaStreamSource(referenceStream);
      reference.connect(node, 0, 1);
      runtime.referenceAvailable = true;
    } catch {
      // cancellation runs on without a reference
      reference = null;
    }
  }
  node.connect(output);
  // A failed canceller outputs silence: the microphone goes around it.
  const unwatch = watchProcessor(node, () => {
    node.port.onmessage = null;
    reference?.disconnect();
    node.disconnect();
    input.disconnect();
    input.connect(output);
    Object.assign(runtime, { active: false, available: false, referenceAvailable: false, reason: ECHO_FAILED_RUNNING, fallbackApplied: true, residualLevel: null, suppressionLevel: 0 });
    onFault?.({ stage: "echo", message: ECHO_FAILED_RUNNING });
  });
  return {
    input,
    output,
    runtime,
    destroy() {
      unwatch();
      node.port.onmessage = null;
      reference?.disconnect();
      node.disconnect();
      input.disconnect();
      output.disconnect();
    },
  };
}
