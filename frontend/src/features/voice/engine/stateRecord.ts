// The live state record of the microphone graph, built anew from each gate
// report together with the policy, the denoise and echo runtimes and the
// limiter's reduction.
import type { BackgroundState, PolicyMode } from "./backgroundPolicy";
import type { EchoRuntime } from "./echoStage";
import type { DenoiseRuntime, EngineConfig, ProcessingPolicy } from "./policy";

export type GateReport = {
  gateState: "closed" | "opening" | "open" | "holding" | "closing";
  gateOpen: boolean;
  rawLevel: number;
  rawEnergyLevel: number;
  postDenoiseLevel: number;
  decisionEnergy: number;
  publishSourceLevel: number;
  postGainLevel: number;
  effectivePublishLevel: number;
  decisionThreshold: number;
  decisionWindowMs: number;
  gateReason: string;
  gateOpenReasonDetailed: string;
  fastOpenActive: boolean;
  fastOpenReason: string;
  speechCandidateActive: boolean;
  stableSpeechFrames: number;
  gateGain: number;
  gainMultiplier: number;
  noiseFloor: number;
  adaptiveThreshold: number;
  silenceFloor: number;
  noSoundReason: string;
  attackPhase: string;
  attackBoostActive: boolean;
  recentSpeechLatchActive: boolean;
  recentSpeechLatchMs: number;
  backgroundPolicyMode: string;
  backgroundStateType: string;
  limiterHint: boolean;
  keyboardTransientDetected: boolean;
  overlapSpeechKeyboardLikely: boolean;
  suppressionAppliedWhileGateOpen: boolean;
  laptopMicPolicyActive: boolean;
};

export type ProcessorStateRecord = Record<string, unknown> & {
  gateState: GateReport["gateState"];
  gateOpen: boolean;
  level: number;
  peak: number;
  attenuation: number;
  gainMultiplier: number;
  noiseFloor: number;
  adaptiveThreshold: number;
  limiterActive: boolean;
  denoiseBackend: string;
  denoiseActive: boolean;
};

export type StateInputs = {
  report: GateReport;
  config: EngineConfig;
  policy: ProcessingPolicy;
  mode: PolicyMode;
  backgroundState: BackgroundState;
  preRollMs: number;
  denoise: DenoiseRuntime;
  echo: EchoRuntime;
  limiterReductionDb: number;
};

const PRE_ROLL_MODE = { foreground: "steady", "background-active": "burst", "resume-recovery": "recovery" } as const;
const PRE_ROLL_REASON = {
  foreground: "foreground steady policy",
  "background-active": "background active policy",
  "resume-recovery": "resume recovery policy",
} as const;

export function buildStateRecord(s: StateInputs): ProcessorStateRecord {
  const r = s.report;
  const configuredGain = s.config.gain;
  const closed = r.gateState === "closed";
  const closing = r.gateState === "closing";
  const holding = r.gateState === "holding";
  const foreground = s.mode === "foreground";
  const background = s.mode === "background-active";
  const recovery = s.mode === "resume-recovery";
  const hiddenTab = s.backgroundState === "hidden-tab";
  const preRoll = s.preRollMs;
  const decisionLatency = background ? 0 : 8;
  const attackLatency = r.attackPhase === "boost" || r.attackPhase === "settle" ? s.config.attackMs : 0;
  const estimated = preRoll + s.denoise.latencyMs + s.echo.latencyMs + decisionLatency + (r.gateOpen ? 0 : s.config.attackMs);
  const limiterReduction = Math.abs(s.limiterReductionDb || 0);
  const captureLimited = hiddenTab && s.config.macBuiltInMicPath;
  const rampActive = !foreground && r.attackBoostActive;
  const onsetBoost = Math.max(1, Math.round((r.gainMultiplier / Math.max(configuredGain, 0.001)) * 100) / 100);
  const rawOnset = r.fastOpenActive && r.fastOpenReason === "raw-onset";
  return {
    rawLevel: r.rawLevel,
    rawEnergyLevel: r.rawEnergyLevel,
    postDenoiseLevel: r.postDenoiseLevel,
    level: r.postDenoiseLevel,
    publishSourceLevel: r.publishSourceLevel,
    postGainLevel: r.postGainLevel,
    effectivePublishLevel: r.effectivePublishLevel,
    decisionEnergy: r.decisionEnergy,
    decisionThreshold: r.decisionThreshold,
    decisionWindowMs: r.decisionWindowMs,
    gateState: r.gateState,
    gateOpen: r.gateOpen,
    attenuation: r.gateGain,
    gainMultiplier: r.gainMultiplier,
    gateReason: r.gateReason,
    gateOpenReasonDetailed: r.gateOpenReasonDetailed,
    fastOpenActive: r.fastOpenActive,
    fastOpenReason: r.fastOpenReason,
    attackPhase: r.attackPhase,
    attackBoostActive: r.attackBoostActive,
    startupNormalizationActive: r.attackBoostActive,
    recentSpeechLatchActive: r.recentSpeechLatchActive,
    recentSpeechLatchMs: r.recentSpeechLatchMs,
    speechCandidateActive: r.speechCandidateActive,
    stableSpeechFrames: r.stableSpeechFrames,
    keyboardTransientDetected: r.keyboardTransientDetected,
    overlapSpeechKeyboardLikely: r.overlapSpeechKeyboardLikely,
    suppressionAppliedWhileGateOpen: r.suppressionAppliedWhileGateOpen,
    laptopMicPolicyActive: r.laptopMicPolicyActive,
    noSoundReason: r.noSoundReason,
    noiseFloor: r.noiseFloor,
    adaptiveThreshold: r.adaptiveThreshold,
    silenceFloor: r.silenceFloor,

    peak: r.rawLevel / 100,
    thresholdSource: "post-denoise-energy",
    speechOnsetProtected: s.config.openThreshold > 0,
    isSilenceWindow: closed || closing,
    publishResidualLevel: r.postGainLevel,
    gateResidualOpenReason: holding ? "hold" : closing ? "release" : "none",
    releaseTailActive: closing,
    releaseActive: closing,
    holdActive: holding,
    noiseFloorLiftedByGain: r.rawEnergyLevel + 8 < r.postGainLevel && r.gainMultiplier > configuredGain + 0.04,
    limiterReduction,
    limiterActive: r.limiterHint || limiterReduction > 0.1,
    adaptiveGainDelta: r.gainMultiplier - configuredGain,
    denoiseReductionLevel: Math.max(0, r.rawEnergyLevel - r.postDenoiseLevel),
    inputNoiseLevel: r.noiseFloor,
    outputNoiseLevel: r.silenceFloor,
    speechProbability: r.gateOpen ? Math.min(1, Math.max(0, (r.decisionEnergy - r.decisionThreshold) / 25)) : null,
    coldStartSpeechOnset: rawOnset,

    preRollMs: 120,
    preRollCurrentMs: preRoll,
    preRollLatencyMs: preRoll,
    preRollAdaptiveMode: PRE_ROLL_MODE[s.mode],
    preRollReason: PRE_ROLL_REASON[s.mode],
    decisionLatencyMs: decisionLatency,
    attackLatencyMs: attackLatency,
    estimatedLocalLatencyMs: estimated,
    idleLatencyInflated: closed && estimated > preRoll + 18,
    idleLatencyReason: closed && !foreground ? "policy keeps background onset ready" : null,
    visibilityRecoveryActive: recovery && s.backgroundState === "foreground",
    resumeRecoveryNeeded: recovery,
    backgroundVoiceModeActive: background,
    backgroundRecoveryActive: recovery,
    backgroundStateType: s.backgroundState,
    backgroundCaptureLimited: captureLimited,
    backgroundCaptureSupported: !captureLimited,
    hiddenTabPolicyReason: captureLimited
      ? "browser hidden-tab capture still depends on platform throttling; engine stays in background-active policy"
      : hiddenTab
        ? "hidden-tab capture remains best-effort under browser scheduling"
        : s.backgroundState === "unfocused-window"
          ? "unfocused window stays on background-active policy"
          : "foreground policy active",
    backgroundCaptureDegraded: background && (hiddenTab || estimated > 90),
    backgroundGainSuppressed: r.gainMultiplier < 0.95 * configuredGain,
    backgroundOnsetPath: foreground ? null : r.fastOpenActive ? "raw-onset" : "denoised-steady-state",
    backgroundLatencyMs: foreground ? 0 : preRoll + s.denoise.latencyMs + 8,
    backgroundPolicyReason: foreground
      ? null
      : background
        ? "background-active policy keeps onset responsive without main-thread decision loop"
        : "resume-recovery policy holds warm onset after returning from background",
    backgroundOnsetGainBoost: onsetBoost,
    backgroundRampActive: rampActive,
    backgroundRampLevel: rampActive ? Math.min(40, Math.max(0, Math.round((onsetBoost - 1) * 100))) : 0,
    backgroundTargetLevelReached: !rampActive,
    backgroundRampReason: rampActive ? (background ? "background onset boost" : "resume recovery loudness settle") : null,
    backgroundVoiceAudible: r.gateOpen && r.effectivePublishLevel >= Math.max(24, Math.round(0.72 * r.decisionThreshold)),
    onsetFramesBuffered: Math.max(1, Math.round(preRoll / Math.max(10, s.denoise.frameMs))),
    resumeArtifactRisk: s.config.macBuiltInMicPath && recovery,
    coldStartPathActive: !r.recentSpeechLatchActive && !background,
    firstPhraseRecoveryActive: recovery || r.attackBoostActive,
    onsetRecoveryReason: recovery
      ? "resume-recovery policy is active"
      : r.fastOpenActive
        ? "raw onset detector opened gate before steady-state detector"
        : null,
    macBuiltInMicPath: s.config.macBuiltInMicPath,

    denoiseBackend: s.denoise.id,
    denoiseActive: s.denoise.active,
    denoiseLatencyMs: s.denoise.latencyMs,
    denoiseFrameMs: s.denoise.frameMs,
    denoiseInternalBufferMs: s.denoise.internalBufferMs,
    workletBufferMs: s.denoise.workletBufferMs,
    denoiseBackendRequested: s.denoise.requestedId,
    denoiseBackendResolved: s.denoise.id,
    denoiseModelLoaded: s.denoise.modelLoaded,
    denoiseModelLoadError: s.denoise.modelLoadError,
    denoiseDeviceClass: s.denoise.deviceClass,
    denoiseFallbackApplied: s.denoise.fallbackApplied,
    denoiseCpuHint: s.denoise.cpuHint,
    denoisePerformanceRisk: s.denoise.performanceRisk,
    dspConflictResolved: s.policy.dspConflictResolved,
    dspPolicyReason: s.policy.dspPolicyReason,
    echoBackendRequested: s.echo.requestedId,
    echoBackendResolved: s.echo.id,
    echoReferenceAvailable: s.echo.referenceAvailable,
    echoCancellationActive: s.echo.active,
    echoPolicyReason: s.echo.reason,
    echoResidualLevel: s.echo.residualLevel,
    echoSuppressionLevel: s.echo.suppressionLevel,
    echoLatencyMs: s.echo.latencyMs,
    echoFallbackApplied: s.echo.fallbackApplied,

    resumeRecoveryFrames: 0,
    denoiseWarmupActive: false,
    denoiseStateResetCount: 0,
    controlLoopLagMs: 0,
    controlLoopStarved: false,
    firstFramesSuppressed: 0,
    resumePrimeActive: false,
    warmupFramesDropped: 0,
    sustainedNoiseLikely: false,
    denoiseBlend: 1,
    rawAssistActive: false,
    rawAssistLevel: 0,
  };
}

// The record before the first report.
export function initialStateRecord(config: EngineConfig, policy: ProcessingPolicy, denoise: DenoiseRuntime): ProcessorStateRecord {
  const disabled = !(config.openThreshold > 0);
  const report: GateReport = {
    gateState: disabled ? "open" : "closed",
    gateOpen: disabled,
    rawLevel: 0,
    rawEnergyLevel: 0,
    postDenoiseLevel: 0,
    decisionEnergy: 0,
    publishSourceLevel: 0,
    postGainLevel: 0,
    effectivePublishLevel: 0,
    decisionThreshold: 0,
    decisionWindowMs: 0,
    gateReason: disabled ? "disabled" : "below-threshold",
    gateOpenReasonDetailed: disabled ? "threshold-disabled" : "below-threshold-closed",
    fastOpenActive: false,
    fastOpenReason: "none",
    speechCandidateActive: false,
    stableSpeechFrames: 0,
    gateGain: disabled ? 1 : 0,
    gainMultiplier: config.gain,
    noiseFloor: 0,
    adaptiveThreshold: 0,
    silenceFloor: 0,
    noSoundReason: "none",
    attackPhase: disabled ? "steady" : "idle",
    attackBoostActive: false,
    recentSpeechLatchActive: false,
    recentSpeechLatchMs: 0,
    backgroundPolicyMode: "foreground",
    backgroundStateType: "foreground",
    limiterHint: false,
    keyboardTransientDetected: false,
    overlapSpeechKeyboardLikely: false,
    suppressionAppliedWhileGateOpen: false,
    laptopMicPolicyActive: config.laptopMicPolicyActive,
  };
  const echo: EchoRuntime = {
    requestedId: "system",
    id: "system",
    active: policy.echoPolicy.browserEchoCancellation,
    available: true,
    referenceAvailable: false,
    reason: "system echo cancellation is active",
    residualLevel: null,
    suppressionLevel: 0,
    latencyMs: 0,
    fallbackApplied: false,
  };
  return buildStateRecord({ report, config, policy, mode: "foreground", backgroundState: "foreground", preRollMs: 16, denoise, echo, limiterReductionDb: 0 });
}
