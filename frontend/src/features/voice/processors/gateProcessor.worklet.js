// Noise gate of the microphone graph (audio rendering thread). Input 0 is
// the raw signal (after echo cancellation), input 1 the denoised signal the
// decisions are made on, input 2 the delayed denoised signal that is heard.
// Decisions run once per 128-sample block; samples are only multiplied.
// Loaded on its own by the audio context, so it imports nothing.

const MIC_LEVEL_FLOOR_DB = -72;
const MIC_LEVEL_CEIL_DB = -18;
const LONG_SILENCE_MS = 2400;
const REPORT_EVERY_BLOCKS = 8;
const RECENT_SPEECH_MS = 1400;

const MODES = ["foreground", "background-active", "resume-recovery"];
const DECISION_MS = { foreground: 8, "resume-recovery": 4, "background-active": 0 };
const OVERLAP_HOLD_MS = { foreground: 68, "background-active": 92, "resume-recovery": 78 };
const REPORTED_STATE = { idle: "closed", arming: "opening", release: "closing", open: "open", holding: "holding" };

function clamp(value, low, high) {
  return value < low ? low : value > high ? high : value;
}

// Level 0..100 from a block's RMS and peak (-72 dBFS is 0, -18 dBFS is 100).
function levelOf(rms, peak) {
  const amplitude = Math.max(1.18 * rms, 0.78 * peak);
  const db = 20 * Math.log10(Math.max(amplitude, 1e-7));
  const n = clamp((db - MIC_LEVEL_FLOOR_DB) / (MIC_LEVEL_CEIL_DB - MIC_LEVEL_FLOOR_DB), 0, 1);
  return clamp(Math.round(100 * Math.pow(n, 0.52)), 0, 100);
}

function finite(value, fallback) {
  return typeof value === "number" && Number.isFinite(value) ? value : fallback;
}

// The running values that change every block live in one typed array, so
// writing them stores a number in place rather than boxing a new one.
const NUMBER_FIELDS = 13;

class VoiceGateProcessor extends AudioWorkletProcessor {
  get timeMs() { return this.numbers[0]; }
  set timeMs(value) { this.numbers[0] = value; }
  get lastSpeechMs() { return this.numbers[1]; }
  set lastSpeechMs(value) { this.numbers[1] = value; }
  get windowStartMs() { return this.numbers[2]; }
  set windowStartMs(value) { this.numbers[2] = value; }
  get gateGain() { return this.numbers[3]; }
  set gateGain(value) { this.numbers[3] = value; }
  get currentGain() { return this.numbers[4]; }
  set currentGain(value) { this.numbers[4] = value; }
  get currentSuppression() { return this.numbers[5]; }
  set currentSuppression(value) { this.numbers[5] = value; }
  get keyboardUntilMs() { return this.numbers[6]; }
  set keyboardUntilMs(value) { this.numbers[6] = value; }
  get noiseFloor() { return this.numbers[7]; }
  set noiseFloor(value) { this.numbers[7] = value; }
  get silenceFloor() { return this.numbers[8]; }
  set silenceFloor(value) { this.numbers[8] = value; }
  get silenceStartMs() { return this.numbers[9]; }
  set silenceStartMs(value) { this.numbers[9] = value; }
  get onsetBoostUntilMs() { return this.numbers[10]; }
  set onsetBoostUntilMs(value) { this.numbers[10] = value; }
  get onsetBoostValue() { return this.numbers[11]; }
  set onsetBoostValue(value) { this.numbers[11] = value; }
  get decisionWindowMs() { return this.numbers[12]; }
  set decisionWindowMs(value) { this.numbers[12] = value; }

  constructor() {
    super();
    this.numbers = new Float64Array(NUMBER_FIELDS);
    this.config = {
      profile: "auto",
      openThreshold: 0,
      closeThreshold: 0,
      attackMs: 18,
      holdMs: 220,
      releaseMs: 180,
      smoothing: 0.78,
      gain: 1,
      adaptiveGain: true,
      laptopMicPolicyActive: false,
      noiseFloor: 0,
      noSoundWarningEnabled: true,
      noSoundWarningAfterMs: 2500,
    };
    this.mode = "foreground";
    this.backgroundStateType = "foreground";
    this.state = "open";
    this.timeMs = 0;
    this.lastSpeechMs = -1;
    this.windowStartMs = -1;
    this.gateGain = 1;
    this.currentGain = 1;
    this.currentSuppression = 1;
    this.keyboardUntilMs = 0;
    this.noiseFloor = 0;
    this.silenceFloor = 0;
    this.previousRaw = 0;
    this.previousDenoised = 0;
    this.speechFrames = 0;
    this.reportCountdown = REPORT_EVERY_BLOCKS;
    this.silenceStartMs = -1;
    this.onsetBoostUntilMs = 0;
    this.onsetBoostValue = 1;
    this.fastOpen = false;
    this.fastOpenReason = "none";
    this.decisionWindowMs = 0;
    this.gateReason = "disabled";
    this.gateReasonDetailed = "threshold-disabled";
    this.keyboardTransient = false;
    this.overlapLikely = false;
    this.gainRising = false;
    this.silence = new Float32Array(128);
    // One payload object, refilled for each report (the port copies it).
    this.payload = {};
    this.message = { type: "state", payload: this.payload };
    this.port.onmessage = (event) => this.handleMessage(event.data);
  }

  handleMessage(data) {
    if (!data || typeof data !== "object") return;
    if (data.type === "config" && data.config && typeof data.config === "object") {
      Object.assign(this.config, data.config);
      if (!(finite(this.config.openThreshold, 0) > 0)) {
        this.state = "open";
        this.gateReason = "disabled";
        this.gateReasonDetailed = "threshold-disabled";
      }
    } else if (data.type === "policy") {
      if (MODES.includes(data.mode)) this.mode = data.mode;
      if (typeof data.backgroundStateType === "string") this.backgroundStateType = data.backgroundStateType;
    }
  }

  // One-pole coefficient for a time constant of t ms, applied once per block.
  blockCoefficient(t, frames) {
    if (!(typeof t === "number" && t > 0)) return 1;
    return 1 - Math.exp(-frames / ((t / 1000) * sampleRate));
  }

  holdTime() {
    const hold = finite(this.config.holdMs, 220);
    if (this.mode === "background-active") return clamp(hold, 120, 180);
    if (this.mode === "resume-recovery") return clamp(hold, 110, 160);
    return hold;
  }

  onsetPreGain(peak) {
    if (peak >= 0.9) return 1;
    const laptop = !!this.config.laptopMicPolicyActive;
    if (this.mode === "background-active") return laptop ? 1.03 : 1.08;
    if (this.mode === "resume-recovery") return laptop ? 1.02 : 1.05;
    return laptop ? 1.01 : 1.02;
  }

  keyboardTarget(peak) {
    if (this.mode === "background-active") return peak >= 0.88 ? 0.42 : 0.52;
    if (this.mode === "resume-recovery") return peak >= 0.86 ? 0.48 : 0.56;
    return peak >= 0.9 ? 0.5 : 0.6;
  }

  setReason(reason, detailed) {
    this.gateReason = reason;
    this.gateReasonDetailed = detailed;
  }

  process(inputs, outputs) {
    const output = outputs[0] && outputs[0][0];
    const frames = output ? output.length : 128;
    if (this.silence.length < frames) this.silence = new Float32Array(frames);
    const raw = (inputs[0] && inputs[0][0]) || this.silence;
    const denoised = (inputs[1] && inputs[1][0]) || raw;
    const delayed = (inputs[2] && inputs[2][0]) || denoised;
    const config = this.config;
    const laptop = !!config.laptopMicPolicyActive;
    const configuredOpen = finite(config.openThreshold, 0);

    let rawEnergy = 0;
    let rawPeak = 0;
    let denoisedEnergy = 0;
    let denoisedPeak = 0;
    for (let i = 0; i < frames; i++) {
      const r = i < raw.length ? raw[i] : 0;
      const d = i < denoised.length ? denoised[i] : 0;
      rawEnergy += r * r;
      denoisedEnergy += d * d;
      const ar = r < 0 ? -r : r;
      const ad = d < 0 ? -d : d;
      if (ar > rawPeak) rawPeak = ar;
      if (ad > denoisedPeak) denoisedPeak = ad;
    }
    const R = levelOf(Math.sqrt(rawEnergy / frames), rawPeak);
    const D = levelOf(Math.sqrt(denoisedEnergy / frames), denoisedPeak);
    const P = rawPeak;

    // 1. Time.
    const blockMs = (frames / sampleRate) * 1000;
    const blockStartMs = this.timeMs;
    this.timeMs += blockMs;
    const now = this.timeMs;

    // Thresholds from the running noise floor.
    const auto = config.profile === "auto";
    const margin = auto ? (this.noiseFloor < 18 ? 18 : 16) : 14;
    const O = clamp(Math.max(configuredOpen, this.noiseFloor + margin), 0, 100);
    const configuredClose = finite(config.closeThreshold, 0);
    const hysteresis = auto ? 10 : 8;
    const C = clamp(Math.min(configuredClose > 0 ? configuredClose : O - hysteresis, O - 6), 0, O);

    // 2. Noise and silence floors.
    const speechLikely = this.state === "open" || D > this.noiseFloor + 10;
    this.noiseFloor = clamp(this.noiseFloor + (D - this.noiseFloor) * (speechLikely ? 0.002 : 0.018), 0, 72);
    if (R <= Math.max(12, this.silenceFloor + 5) && D <= Math.max(10, C - 2)) {
      const rate = this.silenceFloor === 0 ? 1 : 0.024;
      this.silenceFloor = clamp(this.silenceFloor + (R - this.silenceFloor) * rate, 0, 72);
    }

    // 3. Classification.
    const onsetDelta = R - this.previousRaw;
    const gap = R - D;
    const openOrHolding = this.state === "open" || this.state === "holding";
    const keyboardTransient = P >= 0.64 && onsetDelta >= 6 && gap >= 12 && D < Math.max(C + 2, O - 6);
    const overlap =
      laptop &&
      openOrHolding &&
      P >= 0.58 &&
      onsetDelta >= 4 &&
      gap >= 8 &&
      R >= Math.max(this.noiseFloor + 12, C + 6) &&
      D >= Math.max(C - 2, this.silenceFloor + 6);
    if (overlap) this.keyboardUntilMs = Math.max(this.keyboardUntilMs, now + OVERLAP_HOLD_MS[this.mode]);
    const weakTail =
      R <= Math.max(this.silenceFloor + 8, C + 2) && D <= Math.max(this.silenceFloor + 4, C - 2) && gap >= 10;
    const onset =
      R >= Math.max(18, O - 8) && D >= Math.max(8, C - 8) && onsetDelta >= 2 && P < 0.995 && !keyboardTransient;
    const loud = R >= Math.max(O + 6, 78) || P >= 0.97;
    const sustained = D >= O;
    const keepOpen = D >= C || R >= C + 4;
    const longSilence = this.lastSpeechMs < 0 || now - this.lastSpeechMs > LONG_SILENCE_MS;

    // 4. Decision window and speech frames.
    if ((onset || loud || sustained) && !keyboardTransient) {
      if (this.windowStartMs < 0) this.windowStartMs = blockStartMs;
      this.decisionWindowMs = now - this.windowStartMs;
    } else {
      this.windowStartMs = -1;
      this.decisionWindowMs = 0;
    }
    if ((onset || loud) && !keyboardTransient) this.speechFrames = Math.min(6, this.speechFrames + 1);
    else this.speechFrames = Math.max(0, this.speechFrames - 1);

    // 5. Open conditions.
    const fastOpenAllowed = !keyboardTransient && (onset || loud);
    const sustainedOpen = sustained && !keyboardTransient && this.decisionWindowMs >= DECISION_MS[this.mode];
    const fastReason = loud ? "loud-onset" : "raw-onset";

    // 6. Transitions.
    this.fastOpen = false;
    this.fastOpenReason = "none";
    const state = this.state;
    if (state === "idle" || state === "release") {
      if (keyboardTransient) {
        this.setReason("transient-rejected", "transient-rejected");
        if (state === "release" && this.gateGain <= 0.01) this.state = "idle";
      } else if (fastOpenAllowed) {
        this.state = "open";
        this.lastSpeechMs = now;
        this.onsetBoostUntilMs = now + (longSilence ? 260 : 160);
        this.onsetBoostValue = this.onsetPreGain(P);
        this.fastOpen = true;
        this.fastOpenReason = fastReason;
        this.setReason("signal-sustained", "current-energy-above-threshold");
      } else if (onset || sustained) {
        this.state = "arming";
        this.setReason("signal-sustained", "decision-window-building");
      } else {
        this.setReason("below-threshold", "below-threshold-closed");
        if (state === "release" && this.gateGain <= 0.01) this.state = "idle";
      }
    } else if (state === "arming") {
      if (keyboardTransient) {
        this.state = "idle";
        this.setReason("transient-rejected", "transient-rejected");
      } else if (fastOpenAllowed || sustainedOpen) {
        this.state = "open";
        this.lastSpeechMs = now;
        if (fastOpenAllowed) {
          this.fastOpen = true;
          this.fastOpenReason = fastReason;
          this.setReason("signal-sustained", "current-energy-above-threshold");
        } else {
          this.setReason("signal-sustained", "decision-window-opened");
        }
      } else if (!onset && !sustained) {
        this.state = "idle";
        this.setReason("below-threshold", "below-threshold-closed");
      } else {
        this.setReason("signal-sustained", "decision-window-building");
      }
    } else {
      if (keyboardTransient && D < Math.max(C + 2, O - 4)) {
        this.state = "release";
        this.setReason("transient-rejected", "transient-rejected");
      } else if (weakTail && !fastOpenAllowed) {
        this.state = "release";
        this.setReason("release", "release-active");
      } else if (keepOpen || fastOpenAllowed) {
        this.state = "open";
        this.lastSpeechMs = now;
        if (fastOpenAllowed) {
          this.fastOpen = true;
          this.fastOpenReason = fastReason;
          this.setReason("signal-sustained", "current-energy-above-threshold");
        } else {
          this.setReason("signal-sustained", "decision-window-opened");
        }
      } else if (this.lastSpeechMs >= 0 && now - this.lastSpeechMs < this.holdTime()) {
        this.state = "holding";
        this.setReason("hold", "hold-active");
      } else {
        this.state = "release";
        this.setReason("release", "release-active");
      }
    }

    // 7. Gate gain.
    const gateTarget = configuredOpen <= 0 || this.state === "open" || this.state === "holding" ? 1 : 0;
    const previousGateGain = this.gateGain;
    const attack = Math.max(4, 0.24 * finite(config.attackMs, 18));
    this.gateGain += (gateTarget - this.gateGain) *
      this.blockCoefficient(gateTarget > this.gateGain ? attack : finite(config.releaseMs, 180), frames);
    this.gainRising = this.gateGain > previousGateGain;

    // 8. Gain shaping with headroom.
    let target = finite(config.gain, 0) || 1;
    if (config.adaptiveGain) {
      if (D < 32) target *= 1.06;
      if (D > 84) target *= 0.88;
    }
    const boosting = now < this.onsetBoostUntilMs;
    if (boosting) target *= this.onsetBoostValue;
    let safePeak;
    if (laptop) safePeak = P > 0.94 ? 0.64 : P > 0.88 ? 0.72 : P > 0.82 ? 0.8 : 0.9;
    else safePeak = P > 0.95 ? 0.7 : P > 0.9 ? 0.78 : P > 0.84 ? 0.86 : 0.96;
    const cap = laptop ? clamp(P <= 0.001 ? 1.8 : safePeak / P, 0.58, 1.28) : clamp(P <= 0.001 ? 1.8 : safePeak / P, 0.68, 1.6);
    target = laptop ? clamp(Math.min(target, cap), 0.42, 1.28) : clamp(Math.min(target, cap), 0.45, 1.6);
    this.currentGain += (target - this.currentGain) * this.blockCoefficient(target > this.currentGain ? 10 : 80, frames);

    // 9. Keyboard suppression.
    const suppressionTarget = laptop && now < this.keyboardUntilMs ? this.keyboardTarget(P) : 1;
    this.currentSuppression += (suppressionTarget - this.currentSuppression) *
      this.blockCoefficient(suppressionTarget < this.currentSuppression ? 5 : 55, frames);

    // 10. Output.
    const factor = this.gateGain * this.currentGain * this.currentSuppression;
    let outEnergy = 0;
    let outPeak = 0;
    if (output) {
      for (let i = 0; i < frames; i++) {
        const v = (i < delayed.length ? delayed[i] : 0) * factor;
        output[i] = v;
        outEnergy += v * v;
        const a = v < 0 ? -v : v;
        if (a > outPeak) outPeak = a;
      }
    }
    const outputLevel = levelOf(Math.sqrt(outEnergy / frames), outPeak);

    // 11. No-sound watch.
    if (config.noSoundWarningEnabled) {
      if (R > 8) this.silenceStartMs = -1;
      else if (this.silenceStartMs < 0) this.silenceStartMs = blockStartMs;
    }

    // 12. Previous levels.
    this.previousRaw = R;
    this.previousDenoised = D;
    this.keyboardTransient = keyboardTransient;
    this.overlapLikely = overlap;

    if (--this.reportCountdown <= 0) {
      this.reportCountdown = REPORT_EVERY_BLOCKS;
      this.report(R, D, O, C, outputLevel, outPeak, boosting);
    }
    return true;
  }

  report(R, D, O, C, outputLevel, outPeak, boosting) {
    const config = this.config;
    const now = this.timeMs;
    let noSoundReason = "none";
    const afterMs = finite(config.noSoundWarningAfterMs, 2500);
    if (config.noSoundWarningEnabled && this.silenceStartMs >= 0 && now - this.silenceStartMs >= afterMs) {
      noSoundReason = R <= 4 ? "device-silent" : D < C ? "below-threshold" : "processing-too-low";
    }
    const sinceSpeech = this.lastSpeechMs >= 0 ? now - this.lastSpeechMs : Infinity;
    const latch = sinceSpeech < RECENT_SPEECH_MS;
    const p = this.payload;
    p.gateState = REPORTED_STATE[this.state];
    p.gateOpen = this.gateGain > 0.08;
    p.rawLevel = R;
    p.rawEnergyLevel = R;
    p.postDenoiseLevel = D;
    p.decisionEnergy = D;
    p.publishSourceLevel = outputLevel;
    p.postGainLevel = outputLevel;
    p.effectivePublishLevel = outputLevel;
    p.decisionThreshold = O;
    p.decisionWindowMs = Math.max(0, Math.round(this.decisionWindowMs));
    p.gateReason = this.gateReason;
    p.gateOpenReasonDetailed = this.gateReasonDetailed;
    p.fastOpenActive = this.fastOpen;
    p.fastOpenReason = this.fastOpenReason;
    p.speechCandidateActive = this.speechFrames > 0;
    p.stableSpeechFrames = this.speechFrames;
    p.gateGain = this.gateGain;
    p.gainMultiplier = this.currentGain;
    p.noiseFloor = Math.round(this.noiseFloor);
    p.adaptiveThreshold = Math.round(O);
    p.silenceFloor = Math.round(this.silenceFloor);
    p.noSoundReason = noSoundReason;
    p.attackPhase = this.gainRising ? "boost" : this.gateGain > 0.98 ? "steady" : this.gateGain <= 0.02 ? "idle" : "settle";
    p.attackBoostActive = boosting;
    p.recentSpeechLatchActive = latch;
    p.recentSpeechLatchMs = latch ? RECENT_SPEECH_MS - sinceSpeech : 0;
    p.backgroundPolicyMode = this.mode;
    p.backgroundStateType = this.backgroundStateType;
    p.limiterHint = outPeak >= 0.96;
    p.keyboardTransientDetected = this.keyboardTransient;
    p.overlapSpeechKeyboardLikely = this.overlapLikely;
    p.suppressionAppliedWhileGateOpen =
      this.overlapLikely && (this.state === "open" || this.state === "holding") && this.currentSuppression < 0.995;
    p.laptopMicPolicyActive = !!config.laptopMicPolicyActive;
    this.port.postMessage(this.message);
  }
}

registerProcessor("vl-voice-gate-processor", VoiceGateProcessor);
