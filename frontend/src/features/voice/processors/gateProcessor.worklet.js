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
// Levels above the silence floor at which the raw path shows a voice, and
// the rate at which the floor rises to a louder noise.
const RAW_SIGNAL_MARGIN = 8;
const SILENCE_FLOOR_RISE = 0.004;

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
  const n = Math.min(1, Math.max(0, (db - MIC_LEVEL_FLOOR_DB) / (MIC_LEVEL_CEIL_DB - MIC_LEVEL_FLOOR_DB)));
  return Math.min(100, Math.max(0, Math.round(100 * Math.pow(n, 0.52)))) | 0;
}

function finite(value, fallback) {
  return typeof value === "number" && Number.isFinite(value) ? value : fallback;
}

// The numbers that change every block live in one typed array, so the block
// loop stores them in place and allocates nothing.
const TIME = 0;
const LAST_SPEECH = 1;
const WINDOW_START = 2;
const GATE_GAIN = 3;
const CURRENT_GAIN = 4;
const SUPPRESSION = 5;
const KEYBOARD_UNTIL = 6;
const NOISE_FLOOR = 7;
const SILENCE_FLOOR = 8;
const SILENCE_START = 9;
const BOOST_UNTIL = 10;
const BOOST_VALUE = 11;
const DECISION_WINDOW = 12;
// Values derived from the configuration, the mode and the block length,
// recomputed only when one of them changes.
const OPEN_THRESHOLD = 13;
const CLOSE_THRESHOLD = 14;
const BASE_GAIN = 15;
const HOLD_MS = 16;
const NO_SOUND_AFTER = 17;
const K_ATTACK = 18;
const K_RELEASE = 19;
const K_GAIN_UP = 20;
const K_GAIN_DOWN = 21;
const K_SUPPRESS = 22;
const K_RECOVER = 23;
const DERIVED_FRAMES = 24;
const NUMBER_FIELDS = 25;

class VoiceGateProcessor extends AudioWorkletProcessor {
  // Read by tests and tools; the processor itself indexes the array.
  get gateGain() {
    return this.n[GATE_GAIN];
  }

  constructor() {
    super();
    this.n = new Float64Array(NUMBER_FIELDS);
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
    this.n[TIME] = 0;
    this.n[LAST_SPEECH] = -1;
    this.n[WINDOW_START] = -1;
    this.n[GATE_GAIN] = 1;
    this.n[CURRENT_GAIN] = 1;
    this.n[SUPPRESSION] = 1;
    this.n[KEYBOARD_UNTIL] = 0;
    this.n[NOISE_FLOOR] = 0;
    this.n[SILENCE_FLOOR] = 0;
    this.previousRaw = 0;
    this.previousDenoised = 0;
    this.speechFrames = 0;
    this.reportCountdown = REPORT_EVERY_BLOCKS;
    this.n[SILENCE_START] = -1;
    this.n[BOOST_UNTIL] = 0;
    this.n[BOOST_VALUE] = 1;
    this.fastOpen = false;
    this.fastOpenReason = "none";
    this.n[DECISION_WINDOW] = 0;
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
      this.n[DERIVED_FRAMES] = 0;
      if (!(finite(this.config.openThreshold, 0) > 0)) {
        this.state = "open";
        this.gateReason = "disabled";
        this.gateReasonDetailed = "threshold-disabled";
      }
    } else if (data.type === "policy") {
      if (MODES.includes(data.mode)) this.mode = data.mode;
      this.n[DERIVED_FRAMES] = 0;
      if (typeof data.backgroundStateType === "string") this.backgroundStateType = data.backgroundStateType;
    }
  }

  // One-pole coefficient for a time constant of t ms, applied once per block
  // of `frames` samples, so that the stated time holds.
  blockCoefficient(t, frames) {
    if (!(typeof t === "number" && t > 0)) return 1;
    return 1 - Math.exp(-frames / ((t / 1000) * sampleRate));
  }

  derive(frames) {
    const config = this.config;
    const n = this.n;
    n[OPEN_THRESHOLD] = finite(config.openThreshold, 0);
    n[CLOSE_THRESHOLD] = finite(config.closeThreshold, 0);
    // A microphone volume of 0 is silence (the gain below is then held at
    // 0, past the limits that keep speech audible); a missing gain is unity.
    n[BASE_GAIN] = Math.max(0, finite(config.gain, 1));
    const hold = finite(config.holdMs, 220);
    n[HOLD_MS] =
      this.mode === "background-active" ? clamp(hold, 120, 180) : this.mode === "resume-recovery" ? clamp(hold, 110, 160) : hold;
    n[NO_SOUND_AFTER] = finite(config.noSoundWarningAfterMs, 2500);
    n[K_ATTACK] = this.blockCoefficient(Math.max(4, 0.24 * finite(config.attackMs, 18)), frames);
    n[K_RELEASE] = this.blockCoefficient(finite(config.releaseMs, 180), frames);
    n[K_GAIN_UP] = this.blockCoefficient(10, frames);
    n[K_GAIN_DOWN] = this.blockCoefficient(80, frames);
    n[K_SUPPRESS] = this.blockCoefficient(5, frames);
    n[K_RECOVER] = this.blockCoefficient(55, frames);
    n[DERIVED_FRAMES] = frames;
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

  // The gate opens: on the current block's energy alone, or once the
  // decision window has held above the threshold.
  openGate(now, fast, fastReason) {
    this.state = "open";
    this.n[LAST_SPEECH] = now;
    if (fast) {
      this.fastOpen = true;
      this.fastOpenReason = fastReason;
      this.setReason("signal-sustained", "current-energy-above-threshold");
    } else {
      this.setReason("signal-sustained", "decision-window-opened");
    }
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
    const n = this.n;
    if (n[DERIVED_FRAMES] !== frames) this.derive(frames);
    const configuredOpen = n[OPEN_THRESHOLD];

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
    const blockStartMs = this.n[TIME];
    this.n[TIME] += blockMs;
    const now = this.n[TIME];

    // Thresholds from the running noise floor.
    const auto = config.profile === "auto";
    const margin = auto ? (this.n[NOISE_FLOOR] < 18 ? 18 : 16) : 14;
    const O = Math.min(100, Math.max(0, configuredOpen, this.n[NOISE_FLOOR] + margin));
    const configuredClose = n[CLOSE_THRESHOLD];
    const hysteresis = auto ? 10 : 8;
    const C = Math.min(O, Math.max(0, Math.min(configuredClose > 0 ? configuredClose : O - hysteresis, O - 6)));

    // 2. Noise and silence floors.
    const speechLikely = this.state === "open" || D > this.n[NOISE_FLOOR] + 10;
    this.n[NOISE_FLOOR] = Math.min(72, Math.max(0, this.n[NOISE_FLOOR] + (D - this.n[NOISE_FLOOR]) * (speechLikely ? 0.002 : 0.018)));
    // The silence floor is the raw level while the denoised path is quiet:
    // the microphone's own noise. It settles on the first quiet block,
    // follows quiet blocks near it and creeps up to a noise that got louder.
    if (D <= Math.max(10, C - 2)) {
      const floor = this.n[SILENCE_FLOOR];
      const rate = floor === 0 ? 1 : R <= Math.max(12, floor + 5) ? 0.024 : SILENCE_FLOOR_RISE;
      this.n[SILENCE_FLOOR] = Math.min(72, Math.max(0, floor + (R - floor) * rate));
    }
    // Raw levels count as signal only this far above the microphone's noise.
    const rawSignal = this.n[SILENCE_FLOOR] + RAW_SIGNAL_MARGIN;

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
      R >= Math.max(this.n[NOISE_FLOOR] + 12, C + 6) &&
      D >= Math.max(C - 2, this.n[SILENCE_FLOOR] + 6);
    if (overlap) this.n[KEYBOARD_UNTIL] = Math.max(this.n[KEYBOARD_UNTIL], now + OVERLAP_HOLD_MS[this.mode]);
    const weakTail =
      R <= Math.max(this.n[SILENCE_FLOOR] + 8, C + 2) && D <= Math.max(this.n[SILENCE_FLOOR] + 4, C - 2) && gap >= 10;
    const onset =
      R >= Math.max(18, O - 8, rawSignal) && D >= Math.max(8, C - 8) && onsetDelta >= 2 && P < 0.995 && !keyboardTransient;
    const loud = R >= Math.max(O + 6, 78, rawSignal) || P >= 0.97;
    const sustained = D >= O && R >= rawSignal;
    const keepOpen = D >= C || R >= Math.max(C + 4, rawSignal);
    const longSilence = this.n[LAST_SPEECH] < 0 || now - this.n[LAST_SPEECH] > LONG_SILENCE_MS;

    // 4. Decision window and speech frames.
    if ((onset || loud || sustained) && !keyboardTransient) {
      if (this.n[WINDOW_START] < 0) this.n[WINDOW_START] = blockStartMs;
      this.n[DECISION_WINDOW] = now - this.n[WINDOW_START];
    } else {
      this.n[WINDOW_START] = -1;
      this.n[DECISION_WINDOW] = 0;
    }
    if ((onset || loud) && !keyboardTransient) this.speechFrames = Math.min(6, this.speechFrames + 1);
    else this.speechFrames = Math.max(0, this.speechFrames - 1);

    // 5. Open conditions.
    const fastOpenAllowed = !keyboardTransient && (onset || loud);
    const sustainedOpen = sustained && !keyboardTransient && this.n[DECISION_WINDOW] >= DECISION_MS[this.mode];
    const fastReason = loud ? "loud-onset" : "raw-onset";

    // 6. Transitions.
    this.fastOpen = false;
    this.fastOpenReason = "none";
    const state = this.state;
    if (state === "idle" || state === "release") {
      if (keyboardTransient) {
        this.setReason("transient-rejected", "transient-rejected");
        if (state === "release" && this.n[GATE_GAIN] <= 0.01) this.state = "idle";
      } else if (fastOpenAllowed) {
        this.state = "open";
        this.n[LAST_SPEECH] = now;
        this.n[BOOST_UNTIL] = now + (longSilence ? 260 : 160);
        this.n[BOOST_VALUE] = this.onsetPreGain(P);
        this.fastOpen = true;
        this.fastOpenReason = fastReason;
        this.setReason("signal-sustained", "current-energy-above-threshold");
      } else if (onset || sustained) {
        this.state = "arming";
        this.setReason("signal-sustained", "decision-window-building");
      } else {
        this.setReason("below-threshold", "below-threshold-closed");
        if (state === "release" && this.n[GATE_GAIN] <= 0.01) this.state = "idle";
      }
    } else if (state === "arming") {
      if (keyboardTransient) {
        this.state = "idle";
        this.setReason("transient-rejected", "transient-rejected");
      } else if (fastOpenAllowed || sustainedOpen) {
        this.openGate(now, fastOpenAllowed, fastReason);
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
        this.openGate(now, fastOpenAllowed, fastReason);
      } else if (this.n[LAST_SPEECH] >= 0 && now - this.n[LAST_SPEECH] < n[HOLD_MS]) {
        this.state = "holding";
        this.setReason("hold", "hold-active");
      } else {
        this.state = "release";
        this.setReason("release", "release-active");
      }
    }

    // 7. Gate gain.
    const gateTarget = configuredOpen <= 0 || this.state === "open" || this.state === "holding" ? 1 : 0;
    const previousGateGain = this.n[GATE_GAIN];
    n[GATE_GAIN] += (gateTarget - n[GATE_GAIN]) * (gateTarget > n[GATE_GAIN] ? n[K_ATTACK] : n[K_RELEASE]);
    this.gainRising = this.n[GATE_GAIN] > previousGateGain;

    // 8. Gain shaping with headroom.
    let target = n[BASE_GAIN];
    if (config.adaptiveGain) {
      if (D < 32) target *= 1.06;
      if (D > 84) target *= 0.88;
    }
    const boosting = now < this.n[BOOST_UNTIL];
    if (boosting) target *= this.n[BOOST_VALUE];
    let safePeak;
    if (laptop) safePeak = P > 0.94 ? 0.64 : P > 0.88 ? 0.72 : P > 0.82 ? 0.8 : 0.9;
    else safePeak = P > 0.95 ? 0.7 : P > 0.9 ? 0.78 : P > 0.84 ? 0.86 : 0.96;
    const headroom = P <= 0.001 ? 1.8 : safePeak / P;
    const cap = laptop ? Math.min(1.28, Math.max(0.58, headroom)) : Math.min(1.6, Math.max(0.68, headroom));
    // The floor keeps the adaptive shaping and the headroom cap from cutting
    // too deep; below unity it scales with the user's own volume, so a low
    // volume stays lower than a higher one instead of being lifted to the floor.
    const floorScale = Math.min(1, n[BASE_GAIN]);
    target = laptop
      ? Math.min(1.28, Math.max(0.42 * floorScale, Math.min(target, cap)))
      : Math.min(1.6, Math.max(0.45 * floorScale, Math.min(target, cap)));
    if (n[BASE_GAIN] > 0) n[CURRENT_GAIN] += (target - n[CURRENT_GAIN]) * (target > n[CURRENT_GAIN] ? n[K_GAIN_UP] : n[K_GAIN_DOWN]);
    else n[CURRENT_GAIN] = 0;

    // 9. Keyboard suppression.
    const suppressionTarget = laptop && now < this.n[KEYBOARD_UNTIL] ? this.keyboardTarget(P) : 1;
    n[SUPPRESSION] += (suppressionTarget - n[SUPPRESSION]) * (suppressionTarget < n[SUPPRESSION] ? n[K_SUPPRESS] : n[K_RECOVER]);

    // 10. Output.
    const factor = this.n[GATE_GAIN] * this.n[CURRENT_GAIN] * this.n[SUPPRESSION];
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
    // While the warning is off no silence is timed, so turning it back on
    // starts a fresh count.
    if (!config.noSoundWarningEnabled || R > 8) this.n[SILENCE_START] = -1;
    else if (this.n[SILENCE_START] < 0) this.n[SILENCE_START] = blockStartMs;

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
    const now = this.n[TIME];
    let noSoundReason = "none";
    const afterMs = this.n[NO_SOUND_AFTER];
    if (config.noSoundWarningEnabled && this.n[SILENCE_START] >= 0 && now - this.n[SILENCE_START] >= afterMs) {
      noSoundReason = R <= 4 ? "device-silent" : D < C ? "below-threshold" : "processing-too-low";
    }
    const sinceSpeech = this.n[LAST_SPEECH] >= 0 ? now - this.n[LAST_SPEECH] : Infinity;
    const latch = sinceSpeech < RECENT_SPEECH_MS;
    const p = this.payload;
    p.gateState = REPORTED_STATE[this.state];
    p.gateOpen = this.n[GATE_GAIN] > 0.08;
    p.rawLevel = R;
    p.rawEnergyLevel = R;
    p.postDenoiseLevel = D;
    p.decisionEnergy = D;
    p.publishSourceLevel = outputLevel;
    p.postGainLevel = outputLevel;
    p.effectivePublishLevel = outputLevel;
    p.decisionThreshold = O;
    p.decisionWindowMs = Math.max(0, Math.round(this.n[DECISION_WINDOW]));
    p.gateReason = this.gateReason;
    p.gateOpenReasonDetailed = this.gateReasonDetailed;
    p.fastOpenActive = this.fastOpen;
    p.fastOpenReason = this.fastOpenReason;
    p.speechCandidateActive = this.speechFrames > 0;
    p.stableSpeechFrames = this.speechFrames;
    p.gateGain = this.n[GATE_GAIN];
    p.gainMultiplier = this.n[CURRENT_GAIN];
    p.noiseFloor = Math.round(this.n[NOISE_FLOOR]);
    p.adaptiveThreshold = Math.round(O);
    p.silenceFloor = Math.round(this.n[SILENCE_FLOOR]);
    p.noSoundReason = noSoundReason;
    p.attackPhase = this.gainRising ? "boost" : this.n[GATE_GAIN] > 0.98 ? "steady" : this.n[GATE_GAIN] <= 0.02 ? "idle" : "settle";
    p.attackBoostActive = boosting;
    p.recentSpeechLatchActive = latch;
    p.recentSpeechLatchMs = latch ? RECENT_SPEECH_MS - sinceSpeech : 0;
    p.backgroundPolicyMode = this.mode;
    p.backgroundStateType = this.backgroundStateType;
    p.limiterHint = outPeak >= 0.96;
    p.keyboardTransientDetected = this.keyboardTransient;
    p.overlapSpeechKeyboardLikely = this.overlapLikely;
    p.suppressionAppliedWhileGateOpen =
      this.overlapLikely && (this.state === "open" || this.state === "holding") && this.n[SUPPRESSION] < 0.995;
    p.laptopMicPolicyActive = !!config.laptopMicPolicyActive;
    this.port.postMessage(this.message);
  }
}

registerProcessor("vl-voice-gate-processor", VoiceGateProcessor);
