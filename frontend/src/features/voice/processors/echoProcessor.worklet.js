// Echo canceller of the microphone graph (audio rendering thread). A
// normalised least-mean-squares filter predicts, from what the speakers
// play (input 1), the part of the microphone signal (input 0) that is echo
// and removes it; a light residual suppression follows where echo is likely.
// Loaded on its own by the audio context, so it imports nothing.

const FILTER_TAPS = 160;
const STEP_SIZE = 0.08;
const REFERENCE_FLOOR = 1e-5;
const REPORT_EVERY_BLOCKS = 8;
const REFERENCE_PRESENT = 1e-4;

// The echo comes back from the speakers 10 to 250 ms after the reference
// reaches this processor (output buffering, the air, capture buffering and
// the reference's own path all add up), far beyond what the filter's taps
// span. A delay finder aligns the filter's window with the echo: it
// correlates the microphone with the reference, both averaged down to about
// 2 kHz, at every lag up to MAX_DELAY_S, and the window starts LEAD_TAPS
// before the best lag so an echo path's spread around it stays inside the
// filter.
const MAX_DELAY_S = 0.3;
const FINDER_RATE = 2000;
const FINDER_TIME_S = 0.8;
const LEAD_TAPS = 32;
// A new lag must beat the current one by this factor, and stand out of the
// mean correlation by PEAK_OVER_MEAN, before the window moves.
const SWITCH_MARGIN = 1.25;
const PEAK_OVER_MEAN = 6;

function clampLevel(value) {
  return Math.min(100, Math.max(0, Math.round(value)));
}

class VoiceEchoProcessor extends AudioWorkletProcessor {
  constructor() {
    super();
    this.enabled = true;
    this.coefficients = new Float64Array(FILTER_TAPS);
    // The reference history, long enough for the longest delay plus the
    // filter, written twice (at i and i + length) so that every walk
    // backwards from the index reads one contiguous stretch.
    this.factor = Math.max(1, Math.round(sampleRate / FINDER_RATE));
    this.lags = Math.ceil((MAX_DELAY_S * sampleRate) / this.factor) + 1;
    this.length = this.lags * this.factor + FILTER_TAPS + LEAD_TAPS;
    this.history = new Float64Array(2 * this.length);
    this.index = 0;
    // Delay finder: decimated reference ring (doubled like the history),
    // running correlation per lag and the sums of the current stretch.
    this.finderHistory = new Float64Array(2 * this.lags);
    this.finderIndex = 0;
    this.correlation = new Float64Array(this.lags);
    this.forget = Math.exp(-1 / (FINDER_TIME_S * (sampleRate / this.factor)));
    this.micSum = 0;
    this.refSum = 0;
    this.summed = 0;
    // Samples between the reference and the start of the filter's window.
    this.offset = 0;
    this.reportCountdown = REPORT_EVERY_BLOCKS;
    this.referenceAvailable = false;
    this.lastResidualLevel = 0;
    this.lastSuppressionLevel = 0;
    // One payload object, refilled for each report (the port copies it).
    this.payload = {
      referenceAvailable: false,
      residualLevel: 0,
      suppressionLevel: 0,
      micRms: 0,
      refRms: 0,
      latencyMs: 0,
    };
    this.message = { type: "metrics", payload: this.payload };
    this.port.onmessage = (event) => this.handleMessage(event.data);
  }

  // The echo delay the filter is aligned to, in ms (read by tests).
  get echoDelayMs() {
    return ((this.offset + LEAD_TAPS) / sampleRate) * 1000;
  }

  handleMessage(data) {
    if (!data || typeof data !== "object") return;
    if (data.type === "config") {
      this.enabled = data.enabled !== false;
      if (!this.enabled) this.coefficients.fill(0);
    } else if (data.type === "reset") {
      this.coefficients.fill(0);
      this.history.fill(0);
      this.index = 0;
      this.finderHistory.fill(0);
      this.finderIndex = 0;
      this.correlation.fill(0);
      this.micSum = 0;
      this.refSum = 0;
      this.summed = 0;
      this.offset = 0;
      this.referenceAvailable = false;
    }
  }

  // One decimated sample pair: into the running correlation at every lag.
  findStep(mic, ref) {
    const lags = this.lags;
    const ring = this.finderHistory;
    const at = this.finderIndex;
    ring[at] = ref;
    ring[at + lags] = ref;
    const top = at + lags;
    const correlation = this.correlation;
    const forget = this.forget;
    for (let k = 0; k < lags; k++) correlation[k] = correlation[k] * forget + mic * ring[top - k];
    this.finderIndex = at + 1 === lags ? 0 : at + 1;
  }

  // Moves the filter's window to the best lag when it clearly wins; the
  // learned coefficients move with it where the windows overlap.
  align() {
    const correlation = this.correlation;
    let best = 0;
    let bestValue = 0;
    let sum = 0;
    for (let k = 0; k < this.lags; k++) {
      const v = correlation[k] < 0 ? -correlation[k] : correlation[k];
      sum += v;
      if (v > bestValue) {
        bestValue = v;
        best = k;
      }
    }
    const offset = Math.max(0, best * this.factor - LEAD_TAPS);
    if (offset === this.offset || bestValue < PEAK_OVER_MEAN * (sum / this.lags)) return;
    const currentLag = Math.min(this.lags - 1, Math.round((this.offset + LEAD_TAPS) / this.factor));
    const current = correlation[currentLag] < 0 ? -correlation[currentLag] : correlation[currentLag];
    if (bestValue < SWITCH_MARGIN * current) return;
    const shift = offset - this.offset;
    const c = this.coefficients;
    if (shift > 0) {
      for (let k = 0; k < FILTER_TAPS; k++) c[k] = k + shift < FILTER_TAPS ? c[k + shift] : 0;
    } else {
      for (let k = FILTER_TAPS - 1; k >= 0; k--) c[k] = k + shift >= 0 ? c[k + shift] : 0;
    }
    this.offset = offset;
  }

  process(inputs, outputs) {
    const output = outputs[0] && outputs[0][0];
    if (!output) return true;
    const mic = inputs[0] && inputs[0][0];
    const ref = inputs[1] && inputs[1][0];
    const frames = output.length;
    const filtering = this.enabled && !!ref;
    const coefficients = this.coefficients;
    const history = this.history;
    const length = this.length;
    const factor = this.factor;
    let micEnergy = 0;
    let refEnergy = 0;
    let cleanEnergy = 0;
    let suppressionSum = 0;

    for (let i = 0; i < frames; i++) {
      const m = mic && i < mic.length ? mic[i] : 0;
      micEnergy += m * m;
      if (!filtering) {
        output[i] = m;
        cleanEnergy += m * m;
        continue;
      }
      const r = i < ref.length ? ref[i] : 0;
      refEnergy += r * r;
      if (Math.abs(r) > REFERENCE_PRESENT) this.referenceAvailable = true;
      const index = this.index;
      history[index] = r;
      history[index + length] = r;

      this.micSum += m;
      this.refSum += r;
      if (++this.summed === factor) {
        this.findStep(this.micSum, this.refSum);
        this.micSum = 0;
        this.refSum = 0;
        this.summed = 0;
      }

      // The filter's newest tap reads the reference `offset` samples back.
      const top = index + length - this.offset;

      // Estimate and reference energy in one walk backwards, with two
      // partial sums each so the additions do not wait on each other.
      let estimateA = 0;
      let estimateB = 0;
      let energyA = 0;
      let energyB = 0;
      for (let k = 0; k < FILTER_TAPS; k += 2) {
        const h0 = history[top - k];
        const h1 = history[top - k - 1];
        estimateA += coefficients[k] * h0;
        estimateB += coefficients[k + 1] * h1;
        energyA += h0 * h0;
        energyB += h1 * h1;
      }
      const estimate = estimateA + estimateB;
      const energy = energyA + energyB;
      const c = m - estimate;
      // The reference sample that lines up with the echo in the microphone.
      const aligned = history[top - LEAD_TAPS];
      const absM = Math.abs(m);
      const absR = Math.abs(aligned);
      const absC = Math.abs(c);

      const doubleTalk = absM > 1.65 * absR && absM > 0.035 && absC > 0.9 * absR;
      if (!doubleTalk) {
        const a = (STEP_SIZE * c) / (REFERENCE_FLOOR + energy);
        for (let k = 0; k < FILTER_TAPS; k += 2) {
          coefficients[k] += a * history[top - k];
          coefficients[k + 1] += a * history[top - k - 1];
        }
      }

      let s = 1;
      if (absR > 0.008 && absC < 0.88 * absR && absM < 1.4 * absR) s = absM > 0.06 ? 0.82 : 0.62;
      const out = c * s;
      output[i] = out;
      cleanEnergy += c * c;
      suppressionSum += 1 - s;
      this.index = index + 1 === length ? 0 : index + 1;
    }

    if (--this.reportCountdown <= 0) {
      this.reportCountdown = REPORT_EVERY_BLOCKS;
      if (filtering) this.align();
      const n = frames > 0 ? frames : 1;
      const refRms = Math.sqrt(refEnergy / n);
      this.lastResidualLevel = clampLevel(130 * Math.sqrt(cleanEnergy / n));
      this.lastSuppressionLevel = clampLevel((100 * suppressionSum) / n);
      const payload = this.payload;
      payload.referenceAvailable = this.referenceAvailable || refRms > REFERENCE_PRESENT;
      payload.residualLevel = this.lastResidualLevel;
      payload.suppressionLevel = this.lastSuppressionLevel;
      payload.micRms = Math.sqrt(micEnergy / n);
      payload.refRms = refRms;
      payload.latencyMs = 0;
      this.port.postMessage(this.message);
    }
    return true;
  }
}

registerProcessor("vl-voice-echo-processor", VoiceEchoProcessor);
