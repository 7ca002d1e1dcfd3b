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

function clampLevel(value) {
  return Math.min(100, Math.max(0, Math.round(value)));
}

class VoiceEchoProcessor extends AudioWorkletProcessor {
  constructor() {
    super();
    this.enabled = true;
    this.coefficients = new Float64Array(FILTER_TAPS);
    // The reference history, written twice (at i and i + FILTER_TAPS) so
    // that the walk backwards from the index never wraps.
    this.history = new Float64Array(2 * FILTER_TAPS);
    this.index = 0;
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

  handleMessage(data) {
    if (!data || typeof data !== "object") return;
    if (data.type === "config") {
      this.enabled = data.enabled !== false;
      if (!this.enabled) this.coefficients.fill(0);
    } else if (data.type === "reset") {
      this.coefficients.fill(0);
      this.history.fill(0);
      this.index = 0;
      this.referenceAvailable = false;
    }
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
      history[index + FILTER_TAPS] = r;
      const top = index + FILTER_TAPS;

      // Estimate and reference energy in one walk backwards from the index,
      // with two partial sums each so the additions do not wait on each other.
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
      const absM = Math.abs(m);
      const absR = Math.abs(r);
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
      this.index = index + 1 === FILTER_TAPS ? 0 : index + 1;
    }

    if (--this.reportCountdown <= 0) {
      this.reportCountdown = REPORT_EVERY_BLOCKS;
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
