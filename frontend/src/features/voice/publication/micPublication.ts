// Owns the local microphone publication of a voice room: publishes,
// restarts, mutes and unpublishes it as preferences, connection, moderation
// and push-to-talk require, attaches the processing graph when local
// processing is wanted, announces the gate to the other participants, saves
// the auto profile's calibration and writes the audio diagnostics.
import { Track, type AudioCaptureOptions, type TrackPublishOptions } from "../../../platform/livekit/livekitPort";
import { captureConstraints, deviceCapabilities, engineConfig, isLocalBackend, isMacBuiltInMicPath, microphonePublishOptions, policyForConfig, policyInputOf, processingPolicy, initialDenoiseDescriptor, type DeviceCapabilities, type EngineConfig, type SupportedConstraints } from "../engine/policy";
import type { FaultListener, ProcessorFault } from "../engine/processorFault";
import { initialStateRecord, type ProcessorStateRecord } from "../engine/stateRecord";
import { createVoiceTrackProcessor, VOICE_PIPELINE_NAME } from "../engine/trackProcessor";
import { browserDeviceEnvironment } from "../devices/environment";
import { outputSelectionSupported } from "../devices/playback";
import { readVoiceDiagnostics, writeVoiceDiagnostics } from "../records/diagnostics";
import { CalibrationSaver } from "../records/calibrationSaver";
import { playbackGain, saveVoiceCalibration, type VoicePrefs } from "../../../service/voice/voicePrefs";
import type { MicPublication, MicRoom, MicTrack } from "../../../platform/livekit/micRoom";
import { flag, numberOrNull } from "../../../lib/decode";

export type ReconcileInput = {
  prefs: VoicePrefs;
  connectionState: string;
  serverMuted: boolean;
  pttActive: boolean;
  reason: string;
};

export type MicSnapshot = Record<string, unknown>;

type Processor = { name: string; updateConfig(config: EngineConfig): void };

export type ControllerDeps = {
  onSnapshot?: (snapshot: MicSnapshot) => void;
  now?: () => number;
  capabilities?: DeviceCapabilities;
  userAgent?: string;
  supportedConstraints?: () => SupportedConstraints;
  setSinkIdSupported?: () => boolean;
  createProcessor?: (config: EngineConfig, onState: (record: ProcessorStateRecord) => void, onFault: FaultListener) => Processor;
  saveCalibration?: typeof saveVoiceCalibration;
  writeDiagnostics?: (record: unknown) => void;
  readDiagnostics?: () => unknown;
};

const GATE_ATTRIBUTE = "vl_voice_gate";
// The reason a plugged or unplugged device reconciles with: the capture is
// made anew whatever the signatures say.
export const MEDIA_DEVICE_CHANGE = "media-device-change";
const PROCESSOR_UNAVAILABLE = "LiveKit track processor API is unavailable";
// The record fields the snapshot leaves out.
const RECORD_ONLY = new Set(["level", "peak", "attenuation"]);

function messageOf(err: unknown): string {
  return err instanceof Error ? err.message : String(err);
}

// What the browser answers an exact request for a device that is not there.
function missingDevice(err: unknown): boolean {
  const name = (err as { name?: unknown } | null)?.name;
  return name === "OverconstrainedError" || name === "NotFoundError";
}

function connectionLabel(state: string): string {
  if (state === "connected") return "connected";
  if (state === "connecting" || state === "reconnecting" || state === "signalReconnecting") return "connecting";
  if (state === "disconnected") return "disconnected";
  return "idle";
}

function defaultSupported(): SupportedConstraints {
  try {
    return navigator.mediaDevices?.getSupportedConstraints?.() ?? {};
  } catch {
    return {};
  }
}

export class MicPublicationController {
  private chain: Promise<void> = Promise.resolve();
  private disposed = false;
  private captureSignature: string | null = null;
  private processorSignature: string | null = null;
  private generation = 0;
  private readonly calibration: CalibrationSaver;
  // The microphone label the diagnostics carry over, read from the stored
  // snapshot once rather than parsed again for every gate report.
  private microphoneLabel: string | null | undefined;
  private gateAttribute = "0";
  private prefs: VoicePrefs | null = null;
  // The chosen microphone was missing at the last capture, which took the default.
  private onDefaultFallback = false;
  private connectionState = "idle";
  private snapshot: MicSnapshot;
  private readonly now: () => number;
  private readonly capabilities: DeviceCapabilities;

  constructor(
    private readonly room: MicRoom,
    private readonly deps: ControllerDeps = {},
  ) {
    this.now = deps.now ?? (() => Date.now());
    this.capabilities = deps.capabilities ?? deviceCapabilities();
    this.calibration = new CalibrationSaver(deps.saveCalibration);
    this.snapshot = this.initialSnapshot();
  }

  getSnapshot(): MicSnapshot {
    return { ...this.snapshot };
  }

  reconcile(input: ReconcileInput): Promise<void> {
    const generation = ++this.generation;
    const run = this.chain.then(() => this.runReconcile(input, generation));
    this.chain = run.catch(() => {});
    return run;
  }

  cleanup(): Promise<void> {
    this.disposed = true;
    this.generation++;
    const run = this.chain.then(async () => {
      const detachError = await this.detachRecordingFailure(this.currentTrack());
      this.captureSignature = null;
      this.processorSignature = null;
      this.setGateAttribute("0");
      this.connectionState = "disconnected";
      this.snapshot = { ...this.initialSnapshot(), connectionState: "disconnected", lastRebuildReason: "cleanup" };
      if (detachError) this.update({ processorErrorState: detachError, lastProcessorError: detachError });
      // The stored record must say the call is over: the settings read it
      // to tell whether a call holds the microphone.
      this.writeDiagnostics();
    });
    this.chain = run.catch(() => {});
    return run;
  }

  // --- reconcile ---------------------------------------------------------

  private async runReconcile(input: ReconcileInput, generation: number): Promise<void> {
    if (this.disposed) return;
    if (input.reason === MEDIA_DEVICE_CHANGE) {
      this.captureSignature = null;
      this.processorSignature = null;
    }
    const { prefs } = input;
    this.prefs = prefs;
    this.connectionState = input.connectionState;
    const connected = input.connectionState === "connected";
    const wanted = connected && !prefs.deafened && !input.serverMuted && (!prefs.micMuted || input.pttActive);
    const calibration = prefs.profiles[prefs.selectedProfile].calibration;
    this.update({
      userMicMuted: prefs.micMuted,
      serverMuted: input.serverMuted,
      deafened: prefs.deafened,
      pttActive: input.pttActive,
      connectionState: connectionLabel(input.connectionState),
      currentProfile: prefs.selectedProfile,
      selectedInputDevice: this.onDefaultFallback ? "default" : prefs.microphoneId,
      lastRebuildReason: input.reason,
      // A running processor's reports tell what it really runs.
      ...(this.snapshot.processorAttached ? {} : this.policyDenoiseFields()),
      noiseFloor: calibration.noiseFloor,
      adaptiveThreshold: calibration.adaptiveThreshold,
    });
    if (!wanted) {
      await this.disablePublication(input.reason);
      return;
    }
    await this.ensurePublication(input.reason);
    if (generation !== this.generation || this.disposed) return;
    await this.ensureProcessor();
    this.writeDiagnostics();
  }

  private publication(): MicPublication | undefined {
    return this.room.localParticipant.getTrackPublication(Track.Source.Microphone as never);
  }

  private currentTrack(): MicTrack | undefined {
    return this.publication()?.track;
  }

  private config(): EngineConfig {
    return engineConfig(this.prefs!, this.deps.userAgent);
  }

  private policy() {
    return processingPolicy(policyInputOf(this.prefs!), this.capabilities, this.deps.userAgent);
  }

  // The denoise fields as the policy decides them, all from one source.
  private policyDenoiseFields() {
    const policy = this.policy();
    return {
      denoiseBackend: policy.effectiveBackend,
      denoiseBackendRequested: policy.requestedBackend,
      denoiseBackendResolved: policy.effectiveBackend,
    };
  }

  private captureOptions(microphoneId = this.prefs!.microphoneId): AudioCaptureOptions {
    const supported = (this.deps.supportedConstraints ?? defaultSupported)();
    return captureConstraints({ ...this.prefs!, microphoneId }, supported, this.capabilities, this.deps.userAgent) as AudioCaptureOptions;
  }

  // Captures with the chosen microphone; when the browser no longer has it
  // (unplugged since it was chosen), with the default one, and says so in
  // the snapshot. The preference stays: a later device change tries it again.
  private async capture(run: (options: AudioCaptureOptions) => Promise<unknown>): Promise<void> {
    const options = this.captureOptions();
    try {
      await run(options);
      this.onDefaultFallback = false;
    } catch (err) {
      const exact = typeof options.deviceId === "object" && options.deviceId !== null;
      if (!exact || !missingDevice(err)) throw err;
      await run(this.captureOptions("default"));
      this.onDefaultFallback = true;
    }
    this.update({ selectedInputDevice: this.onDefaultFallback ? "default" : this.prefs!.microphoneId });
  }

  // Restarts the capture with the current constraints; a track that cannot
  // restart (no restart, or one that fails past the default-device
  // fallback) has the microphone turned on anew instead.
  private async restartOrEnable(track: MicTrack, enable: (options: AudioCaptureOptions) => Promise<unknown>): Promise<void> {
    if (typeof track.restartTrack === "function") {
      try {
        await this.capture((options) => track.restartTrack!(options));
        return;
      } catch {
        // turned on anew below
      }
    }
    await this.capture(enable);
  }

  private publishOptions(): TrackPublishOptions {
    return microphonePublishOptions() as TrackPublishOptions;
  }

  private captureSignatureOf(prefs: VoicePrefs): string {
    const p = prefs.profiles[prefs.selectedProfile];
    return JSON.stringify({
      selectedProfile: prefs.selectedProfile,
      microphoneId: prefs.microphoneId,
      standardProcessing: p.standardProcessing,
      noiseSuppression: p.noiseSuppression,
      echoCancellation: p.echoCancellation,
      autoGainControl: p.autoGainControl,
    });
  }

  private processorSignatureOf(config: EngineConfig): string {
    return JSON.stringify({
      denoiseBackend: config.denoiseBackend,
      standardProcessing: config.standardProcessing,
      noiseSuppression: config.noiseSuppression,
      echoCancellation: config.echoCancellation,
      autoGainControl: config.autoGainControl,
    });
  }

  private async disablePublication(reason: string): Promise<void> {
    // The microphone goes off whatever the processor does on its way out.
    await this.detachRecordingFailure(this.currentTrack());
    this.resetGate();
    try {
      if (this.publication()) await this.room.localParticipant.setMicrophoneEnabled(false, this.captureOptions(), this.publishOptions());
      this.update({
        rawInputReady: false,
        publicationReady: false,
        deviceState: "idle",
        currentTrackId: null,
        currentPublicationId: null,
        lastRebuildReason: reason,
      });
    } catch (err) {
      const message = messageOf(err);
      this.update({ publishErrorState: message, lastPublishError: message, deviceState: "error" });
    }
    this.writeDiagnostics();
  }

  private async ensurePublication(reason: string): Promise<void> {
    try {
      const publication = this.publication();
      const track = publication?.track;
      const ended = track?.mediaStreamTrack?.readyState === "ended";
      const signature = this.captureSignatureOf(this.prefs!);
      const enable = (options: AudioCaptureOptions) => this.room.localParticipant.setMicrophoneEnabled(true, options, this.publishOptions());
      // Only a new or restarted capture resets the gate: a running one keeps
      // its processor, whose next report tells the gate as it is.
      let renewed = true;
      if (!publication || !track || publication.isMuted || ended || !publication.trackSid) {
        await this.detachProcessor(track);
        // The client turns an existing publication on by unmuting its track
        // as it is: a device or processing change made while it was off, or
        // a capture that ended, needs the track restarted first.
        if (publication && track && (ended || signature !== this.captureSignature) && typeof track.restartTrack === "function") {
          await this.capture((options) => track.restartTrack!(options));
          await enable(this.captureOptions());
        } else if (publication && track) {
          await enable(this.captureOptions());
        } else {
          await this.capture(enable);
        }
        this.captureSignature = signature;
        this.processorSignature = null;
      } else if (signature !== this.captureSignature) {
        await this.detachProcessor(track);
        await this.restartOrEnable(track, enable);
        await track.unmute();
        this.captureSignature = signature;
        this.processorSignature = null;
      } else {
        await track.unmute();
        renewed = false;
      }
      if (renewed) this.resetGate();
      const now = this.publication();
      const media = now?.track?.mediaStreamTrack;
      this.update({
        rawInputReady: !!media && media.readyState !== "ended",
        publicationReady: !!now?.trackSid,
        currentTrackId: media?.id ?? null,
        currentPublicationId: now?.trackSid ?? null,
        deviceState: "ready",
        publishErrorState: null,
        lastPublishError: null,
        lastRebuildReason: reason,
      });
    } catch (err) {
      const message = messageOf(err);
      this.update({ rawInputReady: false, publicationReady: false, deviceState: "error", publishErrorState: message, lastPublishError: message });
      this.writeDiagnostics();
      throw err;
    }
  }

  private processingWanted(config: EngineConfig): boolean {
    if (config.profile === "studio") return false;
    return (
      config.openThreshold > 0 ||
      Math.abs(config.gain - 1) > 0.01 ||
      config.adaptiveGain ||
      config.denoiseBackend === "rnnoise" ||
      config.denoiseBackend === "deepfilternet"
    );
  }

  private async ensureProcessor(): Promise<void> {
    const track = this.currentTrack();
    const config = this.config();
    if (!track) {
      this.update({ processorReady: false, processorAttached: false, configuredGain: config.gain, appliedGain: 1 });
      return;
    }
    const signature = this.processorSignatureOf(config);
    if (!this.processingWanted(config)) {
      if (await this.detachRecordingFailure(track)) return;
      this.processorSignature = signature;
      this.update({ processorReady: true, processorAttached: false, appliedGain: 1, speechOnsetProtected: false, visibilityRecoveryActive: false, preRollMs: 0, configuredGain: config.gain });
      return;
    }
    const current = track.getProcessor?.() as Processor | undefined;
    if (current?.name === VOICE_PIPELINE_NAME && signature === this.processorSignature) {
      current.updateConfig(config);
      this.update({ processorReady: true, processorAttached: true, configuredGain: config.gain });
      return;
    }
    try {
      if (current && typeof track.stopProcessor === "function") await track.stopProcessor();
      if (typeof track.setProcessor !== "function") {
        this.update({ processorReady: false, processorAttached: false, processorErrorState: PROCESSOR_UNAVAILABLE, lastProcessorError: PROCESSOR_UNAVAILABLE });
        return;
      }
      const create = this.deps.createProcessor ?? ((c, onState, onFault) => createVoiceTrackProcessor(c, onState, { onFault }));
      const processor = create(config, (record) => this.onProcessorState(record), (fault) => this.onProcessorFault(fault));
      await track.setProcessor(processor as never);
      this.calibration.attached(this.now());
      this.processorSignature = signature;
      // Until its first report the new processor runs what the policy chose.
      const denoise = this.policyDenoiseFields();
      this.update({ ...denoise, denoiseActive: isLocalBackend(denoise.denoiseBackend), processorReady: true, processorAttached: true, processorErrorState: null, lastProcessorError: null, configuredGain: config.gain });
    } catch (err) {
      this.processorSignature = null;
      const message = messageOf(err);
      try {
        await this.detachProcessor(track);
      } catch {
        // the raw track stays published either way
      }
      this.update({ processorErrorState: message, lastProcessorError: message });
    }
  }

  private async detachProcessor(track: MicTrack | undefined): Promise<void> {
    const processor = track?.getProcessor?.();
    if (track && processor?.name === VOICE_PIPELINE_NAME && typeof track.stopProcessor === "function") await track.stopProcessor();
    this.processorSignature = null;
    this.update({ processorReady: false, processorAttached: false });
  }

  // Detaches where what follows must run anyway: a processor that fails to
  // stop is recorded as a processor error (and rebuilt by the next pass)
  // rather than passed on. Returns the failure's message, if any.
  private async detachRecordingFailure(track: MicTrack | undefined): Promise<string | null> {
    try {
      await this.detachProcessor(track);
      return null;
    } catch (err) {
      const message = messageOf(err);
      this.processorSignature = null;
      this.update({ processorErrorState: message, lastProcessorError: message });
      return message;
    }
  }

  // --- gate, calibration, snapshot ---------------------------------------

  // Sends only changes; a send that fails puts the old value back (unless a
  // newer one went out meanwhile), so the next report sends it again.
  private setGateAttribute(value: "0" | "1") {
    if (value === this.gateAttribute) return;
    const previous = this.gateAttribute;
    this.gateAttribute = value;
    const failed = () => {
      if (this.gateAttribute === value) this.gateAttribute = previous;
    };
    try {
      Promise.resolve(this.room.localParticipant.setAttributes({ [GATE_ATTRIBUTE]: value })).catch(failed);
    } catch {
      failed();
    }
  }

  private resetGate() {
    this.setGateAttribute("0");
    const initial = this.initialSnapshot();
    const gateFields: Record<string, unknown> = {};
    for (const key of ["gateState", "gateOpen", "gateReason", "gateOpenReasonDetailed", "gateLevel", "rawLevel", "postDenoiseLevel", "effectivePublishLevel", "decisionEnergy", "decisionThreshold", "decisionWindowMs"]) {
      gateFields[key] = initial[key];
    }
    this.update(gateFields);
  }

  private onProcessorState(record: ProcessorStateRecord) {
    if (this.disposed || !this.prefs) return;
    this.setGateAttribute(record.gateOpen ? "0" : "1");
    this.calibration.offer(this.prefs.selectedProfile, record.noiseFloor, this.now());
    const fields: Record<string, unknown> = {};
    for (const [key, value] of Object.entries(record)) if (!RECORD_ONLY.has(key)) fields[key] = value;
    fields.gateLevel = Math.min(100, Math.max(0, Math.round(record.level)));
    fields.appliedGain = record.gainMultiplier;
    fields.processorReady = true;
    fields.processorAttached = true;
    this.update(fields);
    this.writeDiagnostics();
  }

  // A stage of the running processor failed and fell back; a failed gate
  // no longer reports, so the gate is reset to open (the heard path now
  // goes around it).
  private onProcessorFault(fault: ProcessorFault) {
    if (this.disposed) return;
    if (fault.stage === "gate") this.resetGate();
    this.update({ processorErrorState: fault.message, lastProcessorError: fault.message });
    this.writeDiagnostics();
  }

  private update(fields: Record<string, unknown>) {
    this.snapshot = { ...this.snapshot, ...fields };
  }

  private publishSnapshot() {
    this.deps.onSnapshot?.(this.getSnapshot());
  }

  private initialSnapshot(): MicSnapshot {
    const capabilities: DeviceCapabilities = { ...this.capabilities, hardwareConcurrency: 4, cpuClass: "mid" };
    const defaults = { profile: "auto", openThreshold: 0, gain: 1, laptopMicPolicyActive: false, macBuiltInMicPath: false, attackMs: 22 } as EngineConfig;
    const policy = policyForConfig({ ...defaults, microphoneId: "default", denoiseBackend: "system", standardProcessing: true, noiseSuppression: true, echoCancellation: true, autoGainControl: true } as EngineConfig, capabilities);
    const record = initialStateRecord(defaults, policy, initialDenoiseDescriptor("system", capabilities));
    const base: MicSnapshot = {};
    for (const [key, value] of Object.entries(record)) if (!RECORD_ONLY.has(key)) base[key] = value;
    return {
      ...base,
      preRollAdaptiveMode: "recovery",
      preRollReason: "idle",
      denoiseBackend: "system",
      denoiseBackendRequested: "system",
      denoiseBackendResolved: "system",
      denoiseDeviceClass: "mid",
      denoiseCpuHint: "4 logical cores (mid)",
      echoBackendRequested: "advanced",
      echoBackendResolved: "advanced",
      echoCancellationActive: false,
      echoPolicyReason: "advanced echo cancellation pending",
      gainMultiplier: 1,
      userMicMuted: false,
      serverMuted: false,
      deafened: false,
      pttActive: false,
      connectionState: "idle",
      currentProfile: "auto",
      selectedInputDevice: "default",
      lastRebuildReason: null,
      rawInputReady: false,
      publicationReady: false,
      currentTrackId: null,
      currentPublicationId: null,
      deviceState: "idle",
      publishErrorState: null,
      lastPublishError: null,
      processorReady: false,
      processorAttached: false,
      processorErrorState: null,
      lastProcessorError: null,
      gateLevel: 0,
      configuredGain: 1,
      appliedGain: 1,
      gainAffectsDecision: false,
      gainAffectsPublish: true,
      gainAffectsPreview: true,
      effectiveNoiseSuppression: null,
      effectiveEchoCancellation: null,
      effectiveAutoGainControl: null,
      systemProcessingApplied: false,
      studioBypassActive: false,
      studioGateBypassed: false,
      studioLoudnessBypassed: false,
      studioDenoiseBypassed: false,
      studioProcessorAttached: false,
      studioRawVerified: false,
      studioRawReason: null,
      standardProcessingResidualRisk: null,
      macInputArtifactRisk: null,
      playbackBoostActive: false,
      playbackPathActive: false,
      rawInputNoiseLevel: 0,
      processedOutputNoiseLevel: 0,
      previewState: "independent",
      upstreamPaused: false,
    };
  }

  // --- diagnostics --------------------------------------------------------

  private writeDiagnostics() {
    const prefs = this.prefs;
    if (!prefs) {
      this.publishSnapshot();
      return;
    }
    const s = this.snapshot;
    const profile = prefs.profiles[prefs.selectedProfile];
    const config = this.config();
    const policy = this.policy();
    const track = this.currentTrack();
    const media = track?.mediaStreamTrack;
    let settings: MediaTrackSettings = {};
    let constraints: MediaTrackConstraints = {};
    try {
      // The capture's own settings: the published track is the processor's
      // output while one is attached.
      settings = track?.getSourceTrackSettings?.() ?? media?.getSettings?.() ?? {};
      constraints = track?.constraints ?? media?.getConstraints?.() ?? {};
    } catch {
      // a track that cannot report keeps the defaults
    }
    const applied = {
      noiseSuppression: flag(settings.noiseSuppression, null),
      echoCancellation: flag(settings.echoCancellation, null),
      autoGainControl: flag(settings.autoGainControl, null),
    };
    const studio = prefs.selectedProfile === "studio";
    const attached = !!s.processorAttached;
    const systemApplied = applied.noiseSuppression === true || applied.echoCancellation === true || applied.autoGainControl === true;
    const limiterActive = !!s.limiterActive;
    const gainMultiplier = typeof s.gainMultiplier === "number" ? s.gainMultiplier : 1;
    const macPath = isMacBuiltInMicPath(prefs.microphoneId, this.deps.userAgent);
    const denoiseActive = !!s.denoiseActive && attached;
    const gain = playbackGain(prefs);

    let artifactRisk: string | null = null;
    if (prefs.selectedProfile === "auto" && profile.standardProcessing && profile.autoGainControl && (limiterActive || Math.abs(gainMultiplier - config.gain) > 0.08)) {
      artifactRisk = "auto + browser AGC + local DSP may exaggerate built-in microphone noise";
    } else if (profile.standardProcessing && profile.noiseSuppression && s.sustainedNoiseLikely === true) {
      artifactRisk = "browser noise suppression may be reacting to sustained non-speech noise";
    }
    let residualRisk: string | null = null;
    const silence = !!s.isSilenceWindow;
    if (silence && Number(s.publishResidualLevel) > 1 && profile.standardProcessing && (profile.noiseSuppression || profile.autoGainControl)) {
      residualRisk = "standard processing may be leaving residual noise in silence";
    } else if (silence && s.noiseFloorLiftedByGain === true) {
      residualRisk = "local gain is lifting the silence floor above true quiet";
    }
    let studioRawReason: string | null = null;
    if (studio) {
      if (attached) studioRawReason = "local DSP is still attached, so path is not raw";
      else if (systemApplied) studioRawReason = "browser or device still reports standard processing active";
      else if (applied.noiseSuppression === null || applied.echoCancellation === null || applied.autoGainControl === null) studioRawReason = "browser does not fully expose applied raw-processing flags";
      else studioRawReason = "raw path requested and applied flags look clean";
    }
    let macRisk: string | null = null;
    if (macPath) {
      if (systemApplied) macRisk = "Mac built-in path is still influenced by browser, OS or system echo cancellation";
      else if (gain > 1.01) macRisk = "Mac built-in monitoring may expose playback-path coloration while speaker boost is active";
      else if (!(studio && !attached) && denoiseActive) macRisk = "Mac built-in path may still carry denoise residue on difficult input";
    }
    const studioBypass = studio && !attached;
    this.update({
      standardProcessingResidualRisk: residualRisk,
      macInputArtifactRisk: macRisk,
      studioRawReason,
      configuredGain: config.gain,
      gainAffectsPublish: !studio && Number(s.appliedGain) > 0,
      effectiveNoiseSuppression: applied.noiseSuppression,
      effectiveEchoCancellation: applied.echoCancellation,
      effectiveAutoGainControl: applied.autoGainControl,
      systemProcessingApplied: systemApplied,
      studioBypassActive: studioBypass,
      studioGateBypassed: studioBypass,
      studioLoudnessBypassed: studioBypass,
      studioDenoiseBypassed: studioBypass && !denoiseActive,
      studioProcessorAttached: studio && attached,
      studioRawVerified: studioBypass && applied.noiseSuppression === false && applied.echoCancellation === false && applied.autoGainControl === false,
      playbackBoostActive: gain > 1.01,
      playbackPathActive: gain > 1.01,
      rawInputNoiseLevel: s.inputNoiseLevel ?? 0,
      processedOutputNoiseLevel: s.outputNoiseLevel ?? 0,
    });

    const snap = this.snapshot;
    const runtime: Record<string, unknown> = { ...snap };
    delete runtime.currentProfile;
    if (!attached) {
      runtime.denoiseBackendRequested = policy.requestedBackend;
      runtime.denoiseBackendResolved = policy.effectiveBackend;
      runtime.denoiseBackend = policy.effectiveBackend;
      runtime.denoiseActive = false;
    }
    runtime.dspConflictResolved = policy.dspConflictResolved;
    runtime.dspPolicyReason = policy.dspPolicyReason;
    const processor = track?.getProcessor?.();
    runtime.processor = processor?.name ?? null;
    runtime.enhancedNoiseCancellation = !!track?.enhancedNoiseCancellation;
    runtime.usingDefaultMicrophone = prefs.microphoneId === "default";
    runtime.browserProcessingOnly = processor?.name !== VOICE_PIPELINE_NAME;
    runtime.selectedProfile = prefs.selectedProfile;
    runtime.standardProcessing = profile.standardProcessing;
    runtime.gateThreshold = prefs.selectedProfile === "auto" ? snap.adaptiveThreshold : Math.min(100, Math.max(0, prefs.inputSensitivity));
    runtime.gateCloseThreshold = Math.min(100, Math.max(0, config.closeThreshold));
    runtime.standardProcessingArtifactRisk = artifactRisk;

    const supported = (this.deps.supportedConstraints ?? defaultSupported)();
    if (this.microphoneLabel === undefined) {
      const previous = (this.deps.readDiagnostics ?? readVoiceDiagnostics)() as { microphoneLabel?: unknown } | null;
      this.microphoneLabel = typeof previous?.microphoneLabel === "string" ? previous.microphoneLabel : null;
    }
    const deviceConstraint = constraints.deviceId;
    const constraintDevice =
      typeof deviceConstraint === "string"
        ? deviceConstraint
        : deviceConstraint && typeof deviceConstraint === "object" && !Array.isArray(deviceConstraint) && typeof (deviceConstraint as ConstrainDOMStringParameters).exact === "string"
          ? ((deviceConstraint as ConstrainDOMStringParameters).exact as string)
          : null;
    const constraintValue = (v: unknown) => (typeof v === "boolean" || typeof v === "number" ? v : v && typeof v === "object" ? v : null);
    const diagnostics = {
      connected: this.connectionState === "connected",
      micTrackReady: !!media,
      microphoneLabel: this.microphoneLabel,
      requested: {
        microphoneId: prefs.microphoneId,
        noiseSuppression: policy.browserNoiseSuppression,
        echoCancellation: policy.browserEchoCancellation,
        autoGainControl: policy.browserAutoGainControl,
        micVolume: profile.micVolume,
      },
      supported: {
        noiseSuppression: supported.noiseSuppression !== false,
        echoCancellation: supported.echoCancellation !== false,
        autoGainControl: supported.autoGainControl !== false,
        setSinkId: (this.deps.setSinkIdSupported ?? defaultSinkIdSupported)(),
      },
      applied: {
        deviceId: typeof settings.deviceId === "string" ? settings.deviceId : null,
        ...applied,
        sampleRate: numberOrNull(settings.sampleRate),
        channelCount: numberOrNull(settings.channelCount),
        latency: numberOrNull((settings as { latency?: unknown }).latency),
      },
      constraints: {
        deviceId: constraintDevice,
        noiseSuppression: constraintValue(constraints.noiseSuppression),
        echoCancellation: constraintValue(constraints.echoCancellation),
        autoGainControl: constraintValue(constraints.autoGainControl),
        channelCount: constraintValue(constraints.channelCount),
      },
      runtime,
      updatedAt: new Date(this.now()).toISOString(),
    };
    (this.deps.writeDiagnostics ?? writeVoiceDiagnostics)(diagnostics);
    this.publishSnapshot();
  }
}

// Output selection as the speaker menus and playback decide it.
function defaultSinkIdSupported(): boolean {
  return outputSelectionSupported(browserDeviceEnvironment());
}
