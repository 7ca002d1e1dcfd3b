// What the microphone path does: which denoise and echo stages run locally,
// what the browser itself is asked for, the gate's configuration, the
// capture constraints and the publish options of the microphone track.
import { AudioPresets } from "../../../platform/livekit/livekitPort";
import type { DenoiseBackend, ProcessingProfile, ProfileName, VoicePrefs } from "../../../service/voice/voicePrefs";
import { finiteNumber } from "../../../lib/decode";

export type CpuClass = "high" | "mid" | "low";

export type DeviceCapabilities = {
  supportsAudioWorklet: boolean;
  supportsWasm: boolean;
  hardwareConcurrency: number;
  cpuClass: CpuClass;
};

export function cpuClassOf(cores: number): CpuClass {
  return cores >= 8 ? "high" : cores >= 4 ? "mid" : "low";
}

export function cpuHint(capabilities: DeviceCapabilities): string {
  return `${capabilities.hardwareConcurrency} logical cores (${capabilities.cpuClass})`;
}

export function deviceCapabilities(): DeviceCapabilities {
  const cores = typeof navigator !== "undefined" && navigator.hardwareConcurrency > 0 ? navigator.hardwareConcurrency : 4;
  return {
    supportsAudioWorklet: typeof AudioWorkletNode !== "undefined",
    supportsWasm: typeof WebAssembly === "object" && WebAssembly !== null,
    hardwareConcurrency: cores,
    cpuClass: cpuClassOf(cores),
  };
}

export type EchoBackend = "none" | "advanced" | "system";

export type EchoPolicy = {
  requestedBackend: EchoBackend;
  effectiveBackend: EchoBackend;
  browserEchoCancellation: boolean;
  echoCancellationActive: boolean;
  echoReferenceAvailable: boolean;
  echoPolicyReason: string;
  echoFallbackApplied: boolean;
};

export type ProcessingPolicy = {
  requestedBackend: DenoiseBackend;
  effectiveBackend: DenoiseBackend;
  browserNoiseSuppression: boolean;
  browserAutoGainControl: boolean;
  browserEchoCancellation: boolean;
  dspConflictResolved: boolean;
  dspPolicyReason: string;
  denoiseFallbackApplied: boolean;
  denoisePerformanceRisk: string | null;
  denoiseCpuHint: string;
  useSystemEchoCancellation: boolean;
  preferLocalLimiter: boolean;
  capabilities: DeviceCapabilities;
  echoPolicy: EchoPolicy;
};

export type PolicyInput = {
  selectedProfile: ProfileName;
  microphoneId: string;
  denoiseBackend: DenoiseBackend;
  standardProcessing: boolean;
  noiseSuppression: boolean;
  echoCancellation: boolean;
  autoGainControl: boolean;
};

function userAgentText(): string {
  return typeof navigator !== "undefined" ? navigator.userAgent : "";
}

export function isMacBuiltInMicPath(microphoneId: string, userAgent = userAgentText()): boolean {
  return /mac/i.test(userAgent) && microphoneId === "default";
}

export function isLaptopMicPath(microphoneId: string, userAgent = userAgentText()): boolean {
  return /mac|windows/i.test(userAgent) && microphoneId === "default";
}

export function isLocalBackend(backend: DenoiseBackend): boolean {
  return backend === "rnnoise" || backend === "deepfilternet";
}

function requestedBackendOf(input: Pick<PolicyInput, "selectedProfile" | "denoiseBackend">): DenoiseBackend {
  if (input.selectedProfile === "studio") return "fallback";
  if (input.selectedProfile === "auto") return "rnnoise";
  return input.denoiseBackend;
}

export function echoPolicyFor(
  input: Pick<PolicyInput, "echoCancellation" | "microphoneId">,
  capabilities: DeviceCapabilities,
  effectiveDenoise: DenoiseBackend,
  userAgent = userAgentText(),
): EchoPolicy {
  const base = { echoReferenceAvailable: false };
  if (!input.echoCancellation) {
    return { ...base, requestedBackend: "none", effectiveBackend: "none", browserEchoCancellation: false, echoCancellationActive: false, echoPolicyReason: "echo cancellation disabled", echoFallbackApplied: false };
  }
  if (isMacBuiltInMicPath(input.microphoneId, userAgent)) {
    return {
      ...base,
      requestedBackend: "advanced",
      effectiveBackend: "system",
      browserEchoCancellation: true,
      echoCancellationActive: true,
      echoPolicyReason: "Mac built-in microphone uses internal compatibility echo cancellation to avoid double-audio and harsh startup artifacts",
      echoFallbackApplied: true,
    };
  }
  if (capabilities.supportsAudioWorklet) {
    // The browser's canceller stays on under the page's: it cancels against
    // what is really played, with a filter sized for a room, while the
    // page's stage removes what is left of the echo of the reference it is
    // given.
    return {
      ...base,
      requestedBackend: "advanced",
      effectiveBackend: "advanced",
      browserEchoCancellation: true,
      echoCancellationActive: true,
      echoPolicyReason: effectiveDenoise === "deepfilternet" ? "advanced echo cancellation is active before DeepFilterNet denoise" : "advanced echo cancellation is active",
      echoFallbackApplied: false,
    };
  }
  return {
    ...base,
    requestedBackend: "advanced",
    effectiveBackend: "system",
    browserEchoCancellation: true,
    echoCancellationActive: true,
    echoPolicyReason: "advanced echo backend is unavailable on this browser, using internal compatibility fallback",
    echoFallbackApplied: true,
  };
}

export function processingPolicy(input: PolicyInput, capabilities: DeviceCapabilities = deviceCapabilities(), userAgent = userAgentText()): ProcessingPolicy {
  const requested = requestedBackendOf(input);
  let effective = requested;
  let reason: string;
  let fallback = false;
  let risk: string | null = null;
  if (!capabilities.supportsAudioWorklet || !capabilities.supportsWasm) {
    if (isLocalBackend(requested)) {
      effective = input.standardProcessing ? "system" : "fallback";
      reason = "AudioWorklet/WASM unavailable, falling back to browser or raw path";
      fallback = true;
    } else {
      reason = "local DSP policy resolved";
    }
  } else if (requested === "deepfilternet") {
    if (capabilities.cpuClass === "low") {
      effective = "rnnoise";
      reason = "DeepFilterNet downgraded to RNNoise on current device";
      fallback = true;
    } else {
      reason = "DeepFilterNet selected as PRO local denoise backend";
      if (capabilities.cpuClass === "mid") risk = "DeepFilterNet may increase local latency on mid-class devices";
    }
  } else if (requested === "fallback") {
    reason = "noise suppression disabled";
  } else if (requested === "system") {
    reason = "browser noise suppression path selected";
  } else {
    reason = "RNNoise selected as primary local denoise backend";
  }
  const echoPolicy = echoPolicyFor(input, capabilities, effective, userAgent);
  const browserNoiseSuppression = effective === "system" && input.standardProcessing && input.noiseSuppression;
  const browserAutoGainControl = effective === "system" && input.standardProcessing && input.autoGainControl;
  const local = isLocalBackend(effective);
  return {
    requestedBackend: requested,
    effectiveBackend: effective,
    browserNoiseSuppression,
    browserAutoGainControl,
    browserEchoCancellation: echoPolicy.browserEchoCancellation,
    dspConflictResolved: !(local && (browserNoiseSuppression || browserAutoGainControl)),
    dspPolicyReason: reason,
    denoiseFallbackApplied: fallback,
    denoisePerformanceRisk: risk,
    denoiseCpuHint: cpuHint(capabilities),
    useSystemEchoCancellation: echoPolicy.effectiveBackend === "system",
    preferLocalLimiter: local,
    capabilities,
    echoPolicy,
  };
}

export function policyInputOf(prefs: VoicePrefs): PolicyInput {
  const profile = prefs.profiles[prefs.selectedProfile];
  return {
    selectedProfile: prefs.selectedProfile,
    microphoneId: prefs.microphoneId,
    denoiseBackend: profile.denoiseBackend,
    standardProcessing: profile.standardProcessing,
    noiseSuppression: profile.noiseSuppression,
    echoCancellation: profile.echoCancellation,
    autoGainControl: profile.autoGainControl,
  };
}

export type EngineConfig = {
  profile: ProfileName;
  microphoneId: string;
  denoiseBackend: DenoiseBackend;
  standardProcessing: boolean;
  noiseSuppression: boolean;
  echoCancellation: boolean;
  autoGainControl: boolean;
  openThreshold: number;
  closeThreshold: number;
  attackMs: number;
  holdMs: number;
  releaseMs: number;
  smoothing: number;
  gain: number;
  adaptiveGain: boolean;
  macBuiltInMicPath: boolean;
  laptopMicPolicyActive: boolean;
  noSoundWarningEnabled: boolean;
  noSoundWarningAfterMs: number;
  noiseFloor: number;
};

const clamp = (value: number, low: number, high: number) => Math.min(high, Math.max(low, value));

export function microphoneGain(profile: Pick<ProcessingProfile, "micVolume">): number {
  return clamp(finiteNumber(profile.micVolume, 78), 0, 140) / 78;
}

export function engineConfig(prefs: VoicePrefs, userAgent = userAgentText()): EngineConfig {
  const name = prefs.selectedProfile;
  const p = prefs.profiles[name];
  const floor = clamp(finiteNumber(p.calibration.noiseFloor, 0), 0, 72);
  const base = p.calibration.adaptiveThreshold > 0 ? p.calibration.adaptiveThreshold : p.inputSensitivity > 0 ? p.inputSensitivity : 32;
  const autoThreshold = clamp(Math.max(clamp(base, 24, 72), floor + 16), 24, 72);
  const open = clamp(name === "auto" ? autoThreshold : finiteNumber(p.inputSensitivity, 0), 0, 100);
  const close = clamp(p.gateCloseThreshold > 0 ? Math.min(open, p.gateCloseThreshold) : Math.max(0, open - 8), 0, 100);
  return {
    profile: name,
    microphoneId: prefs.microphoneId,
    denoiseBackend: requestedBackendOf({ selectedProfile: name, denoiseBackend: p.denoiseBackend }),
    standardProcessing: p.standardProcessing,
    noiseSuppression: p.noiseSuppression,
    echoCancellation: p.echoCancellation,
    autoGainControl: p.autoGainControl,
    openThreshold: open,
    closeThreshold: close,
    attackMs: clamp(finiteNumber(p.gateAttackMs, 22), 8, 120),
    holdMs: clamp(finiteNumber(p.gateHoldMs, 220), 80, 1200),
    releaseMs: clamp(finiteNumber(p.gateReleaseMs, 180), 80, 1000),
    smoothing: clamp(finiteNumber(p.gateSmoothing, 0.78), 0.4, 0.96),
    gain: microphoneGain(p),
    adaptiveGain: name !== "studio" && p.adaptiveGain,
    macBuiltInMicPath: isMacBuiltInMicPath(prefs.microphoneId, userAgent),
    laptopMicPolicyActive: isLaptopMicPath(prefs.microphoneId, userAgent),
    noSoundWarningEnabled: prefs.noSoundWarningEnabled,
    noSoundWarningAfterMs: prefs.noSoundWarningAfterMs,
    noiseFloor: clamp(floor, 0, 100),
  };
}

// The policy for an engine configuration (its profile, microphone, backend and switches).
export function policyForConfig(config: EngineConfig, capabilities?: DeviceCapabilities, userAgent?: string): ProcessingPolicy {
  return processingPolicy(
    {
      selectedProfile: config.profile,
      microphoneId: config.microphoneId,
      denoiseBackend: config.denoiseBackend,
      standardProcessing: config.standardProcessing,
      noiseSuppression: config.noiseSuppression,
      echoCancellation: config.echoCancellation,
      autoGainControl: config.autoGainControl,
    },
    capabilities,
    userAgent,
  );
}

export type SupportedConstraints = Partial<Record<"autoGainControl" | "echoCancellation" | "noiseSuppression", boolean>>;

function supportedConstraints(): SupportedConstraints {
  try {
    return navigator.mediaDevices?.getSupportedConstraints?.() ?? {};
  } catch {
    return {};
  }
}

export type CaptureConstraints = {
  deviceId?: string | { exact: string };
  channelCount: number;
  autoGainControl?: boolean;
  echoCancellation?: boolean;
  noiseSuppression?: boolean;
};

export function captureConstraints(
  prefs: VoicePrefs,
  supported: SupportedConstraints = supportedConstraints(),
  capabilities?: DeviceCapabilities,
  userAgent?: string,
): CaptureConstraints {
  const policy = processingPolicy(policyInputOf(prefs), capabilities, userAgent);
  const constraints: CaptureConstraints = { channelCount: 1 };
  const id = prefs.microphoneId.trim();
  if (id === "default") constraints.deviceId = "default";
  else if (id !== "") constraints.deviceId = { exact: id };
  if (supported.autoGainControl) constraints.autoGainControl = policy.browserAutoGainControl;
  if (supported.echoCancellation) constraints.echoCancellation = policy.browserEchoCancellation;
  if (supported.noiseSuppression) constraints.noiseSuppression = policy.browserNoiseSuppression;
  return constraints;
}

export function microphonePublishOptions() {
  return { audioPreset: AudioPresets.speech, dtx: true, red: true };
}

export type DenoiseRuntime = {
  requestedId: DenoiseBackend;
  id: DenoiseBackend;
  active: boolean;
  available: boolean;
  reason: string;
  latencyMs: number;
  frameMs: number;
  internalBufferMs: number;
  workletBufferMs: number;
  modelLoaded: boolean;
  modelLoadError: string | null;
  fallbackApplied: boolean;
  performanceRisk: string | null;
  deviceClass: CpuClass;
  cpuHint: string;
};

export function initialDenoiseDescriptor(backend: DenoiseBackend, capabilities: DeviceCapabilities = deviceCapabilities()): DenoiseRuntime {
  const common = {
    latencyMs: 0,
    frameMs: 0,
    internalBufferMs: 0,
    workletBufferMs: 0,
    modelLoaded: false,
    modelLoadError: null,
    deviceClass: capabilities.cpuClass,
    cpuHint: cpuHint(capabilities),
  };
  if (backend === "fallback") {
    return { ...common, requestedId: "fallback", id: "fallback", active: false, available: true, reason: "fallback", fallbackApplied: false, performanceRisk: null };
  }
  if (backend === "system") {
    return { ...common, requestedId: "system", id: "system", active: false, available: true, reason: "browser constraints", fallbackApplied: false, performanceRisk: null };
  }
  const policy = processingPolicy(
    { selectedProfile: "custom", microphoneId: "default", denoiseBackend: backend, standardProcessing: false, noiseSuppression: false, echoCancellation: true, autoGainControl: false },
    capabilities,
  );
  return {
    ...common,
    requestedId: policy.requestedBackend,
    id: policy.effectiveBackend,
    active: isLocalBackend(policy.effectiveBackend),
    available: isLocalBackend(policy.effectiveBackend),
    reason: policy.dspPolicyReason,
    fallbackApplied: policy.denoiseFallbackApplied,
    performanceRisk: policy.denoisePerformanceRisk,
  };
}
