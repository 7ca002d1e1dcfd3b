// @vitest-environment node
import { describe, expect, it } from "vitest";
import { dbfs, echoOf, gaussian, seededRandom, speechOverNoise } from "./testAudio";
import { loadWorklet, send, type WorkletProcessor } from "./workletScope";

const RATE = 48000;
const N = 128;
const gateFactory = loadWorklet(new URL("./gateProcessor.worklet.js", import.meta.url), RATE).get("vl-voice-gate-processor")!;
const echoFactory = loadWorklet(new URL("./echoProcessor.worklet.js", import.meta.url), RATE).get("vl-voice-echo-processor")!;

// A constant block whose meter level is `level` (RMS and peak equal).
function blockAtLevel(level: number): Float32Array {
  if (level <= 0) return new Float32Array(N);
  const n = Math.pow(level / 100, 1 / 0.52);
  const amplitude = Math.pow(10, (-72 + 54 * n) / 20) / 1.18;
  return new Float32Array(N).fill(amplitude);
}

type GateReport = Record<string, unknown> & { gateState: string; gateGain: number };

// Drives the gate one block at a time and keeps its reports.
class GateDriver {
  readonly proc: WorkletProcessor = gateFactory();
  readonly out = new Float32Array(N);
  blocks = 0;
  constructor(config: Record<string, unknown>) {
    send(this.proc, { type: "config", config });
  }
  step(raw: Float32Array, denoised = raw): GateReport | null {
    const before = this.proc.port.messages.length;
    this.proc.process([[raw], [denoised], [denoised]], [[this.out]]);
    this.blocks++;
    const message = this.proc.port.messages[before] as { type: string; payload: GateReport } | undefined;
    return message ? message.payload : null;
  }
  run(count: number, raw: Float32Array, denoised = raw): GateReport[] {
    const reports: GateReport[] = [];
    for (let i = 0; i < count; i++) {
      const report = this.step(raw, denoised);
      if (report) reports.push(report);
    }
    return reports;
  }
  // Blocks of `raw` until the next block is a reporting one.
  alignToReport(raw: Float32Array) {
    while ((this.blocks + 1) % 8 !== 0) this.step(raw);
  }
  get gateGain(): number {
    return (this.proc as unknown as { gateGain: number }).gateGain;
  }
}

function last<T>(items: T[]): T {
  return items[items.length - 1];
}

const custom = { profile: "custom", closeThreshold: 0, attackMs: 22, holdMs: 220, releaseMs: 180, adaptiveGain: false };

describe("echo processor", () => {
  it("passes the microphone unchanged without a reference and reports none", () => {
    const proc = echoFactory();
    const mic = Float32Array.from({ length: N }, (_, i) => 0.3 * Math.sin(i / 5));
    const out = new Float32Array(N);
    for (let b = 0; b < 8; b++) proc.process([[mic], []], [[out]]);
    expect(Array.from(out)).toEqual(Array.from(mic));
    const metrics = last(proc.port.messages) as { type: string; payload: Record<string, unknown> };
    expect(metrics.type).toBe("metrics");
    expect(metrics.payload).toMatchObject({ referenceAvailable: false, suppressionLevel: 0, latencyMs: 0 });
  });

  it("learns an echo path and removes most of it; disabling passes the microphone through", () => {
    const proc = echoFactory();
    const out = new Float32Array(N);
    let seed = 7;
    const noise = () => ((seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648 - 0.5) * 0.4;
    let previous = 0;
    const residual = (blocks: number) => {
      let micEnergy = 0;
      let outEnergy = 0;
      for (let b = 0; b < blocks; b++) {
        const ref = new Float32Array(N);
        const mic = new Float32Array(N);
        for (let i = 0; i < N; i++) {
          ref[i] = noise();
          // The echo: the speaker signal scaled and one sample late.
          mic[i] = 0.5 * previous;
          previous = ref[i];
        }
        proc.process([[mic], [ref]], [[out]]);
        for (let i = 0; i < N; i++) {
          micEnergy += mic[i] * mic[i];
          outEnergy += out[i] * out[i];
        }
      }
      return outEnergy / micEnergy;
    };
    residual(200);
    expect(residual(50)).toBeLessThan(0.01);
    const metrics = last(proc.port.messages) as { payload: { referenceAvailable: boolean; residualLevel: number } };
    expect(metrics.payload.referenceAvailable).toBe(true);

    send(proc, { type: "config", enabled: false });
    expect(residual(8)).toBeCloseTo(1, 6);
  });
});

describe("echo processor on a room's echo", () => {
  // Far-end speech with short pauses plays from the speakers; the
  // microphone hears it back late through a few reflections, over its own
  // noise. The reference reaches the processor unaligned with the echo.
  const far = speechOverNoise({ seconds: 8, noiseDb: -90, speechDb: -16, seed: 3, leadIn: 0.2, pauseSeconds: [0.2, 0.6] }).raw;
  const normal = gaussian(seededRandom(9));
  const micNoise = Float32Array.from({ length: far.length }, () => dbfs(-75) * normal());

  it.each([10, 40, 120, 250])("leaves the echo at %d ms delay at least 20 dB down once converged", (delayMs) => {
    const echo = echoOf(far, delayMs, 0.35);
    const proc = echoFactory();
    const out = new Float32Array(N);
    const measureFrom = 5 * RATE;
    let echoEnergy = 0;
    let residualEnergy = 0;
    for (let s = 0; s + N <= far.length; s += N) {
      const mic = new Float32Array(N);
      for (let i = 0; i < N; i++) mic[i] = echo[s + i] + micNoise[s + i];
      proc.process([[mic], [far.subarray(s, s + N)]], [[out]]);
      if (s < measureFrom) continue;
      for (let i = 0; i < N; i++) {
        echoEnergy += echo[s + i] * echo[s + i];
        // What is left of the echo: the output less the microphone's own noise.
        const left = out[i] - micNoise[s + i];
        residualEnergy += left * left;
      }
    }
    const belowDb = 10 * Math.log10(echoEnergy / residualEnergy);
    const alignedMs = (proc as unknown as { echoDelayMs?: number }).echoDelayMs ?? 0;
    console.log(`local echo stage, echo ${delayMs} ms late: residual ${belowDb.toFixed(1)} dB below the echo (filter aligned at ${alignedMs.toFixed(1)} ms)`);
    expect(belowDb).toBeGreaterThanOrEqual(20);
  }, 120000);

  it("leaves the user's own voice alone once the far end falls silent", () => {
    const echo = echoOf(far, 120, 0.35);
    const near = speechOverNoise({ seconds: 3, noiseDb: -75, speechDb: -20, seed: 8, leadIn: 0.3, pauseSeconds: [0.2, 0.4] }).raw;
    const proc = echoFactory();
    const out = new Float32Array(N);
    const silent = new Float32Array(N);
    let micEnergy = 0;
    let outEnergy = 0;
    for (let s = 0; s + N <= far.length + near.length; s += N) {
      const learning = s + N <= far.length;
      const mic = learning ? echo.subarray(s, s + N) : near.subarray(s - far.length, s - far.length + N);
      proc.process([[mic], [learning ? far.subarray(s, s + N) : silent]], [[out]]);
      if (learning) continue;
      for (let i = 0; i < N; i++) {
        micEnergy += mic[i] * mic[i];
        outEnergy += out[i] * out[i];
      }
    }
    expect(Math.abs(10 * Math.log10(outEnergy / micEnergy))).toBeLessThan(0.5);
  }, 120000);
});

describe("gate processor", () => {
  it("keeps a gain target of 1 with an open threshold of 0, whatever its state", () => {
    const gate = new GateDriver({ ...custom, openThreshold: 0 });
    // A denoised signal under the close threshold lets the state machine close.
    const reports = gate.run(400, blockAtLevel(0), blockAtLevel(5));
    // Its gain never falls, so "release" never reaches "idle".
    expect(last(reports).gateState).toBe("closing");
    expect(reports.every((r) => r.gateGain === 1 && r.gateOpen === true)).toBe(true);
    expect(gate.out[0]).toBeGreaterThan(0);
  });

  it("rejects a keyboard click on a closed gate and starts no decision window", () => {
    const gate = new GateDriver({ ...custom, openThreshold: 92 });
    const steadyRaw = blockAtLevel(88);
    const steadyDenoised = blockAtLevel(70);
    gate.run(600, blockAtLevel(0));
    gate.step(steadyRaw, steadyDenoised);
    while ((gate.blocks + 1) % 8 !== 0) gate.step(steadyRaw, steadyDenoised);
    const click = new Float32Array(N);
    click[40] = 0.7;
    const report = gate.step(click, blockAtLevel(85))!;
    expect(report).toMatchObject({
      rawLevel: 100,
      postDenoiseLevel: 85,
      gateState: "closed",
      decisionWindowMs: 0,
      keyboardTransientDetected: true,
      gateReason: "transient-rejected",
      fastOpenActive: false,
    });
    expect(report.gateGain).toBeLessThan(0.01);
  });

  it("goes open, holding for the hold time, closing, then closed", () => {
    const gate = new GateDriver({ ...custom, openThreshold: 40 });
    gate.run(600, blockAtLevel(0));
    gate.alignToReport(blockAtLevel(0));
    const speech = gate.run(80, blockAtLevel(70));
    const after = gate.run(800, blockAtLevel(0));
    const states = [...speech, ...after].map((r) => r.gateState).filter((s, i, all) => s !== all[i - 1]);
    expect(states).toEqual(["open", "holding", "closing", "closed"]);
    expect(speech[0]).toMatchObject({ fastOpenReason: "raw-onset", attackBoostActive: true });
    const holding = after.filter((r) => r.gateState === "holding").length;
    // 220 ms of hold is 82.5 blocks, about ten reports.
    expect(holding).toBeGreaterThanOrEqual(9);
    expect(holding).toBeLessThanOrEqual(11);
    expect(last(after).gateGain).toBeLessThanOrEqual(0.01);
  });

  it("opens within the first block of an attack of 22 ms", () => {
    const gate = new GateDriver({ ...custom, openThreshold: 40 });
    const silence = blockAtLevel(0);
    gate.run(1200, silence);
    expect(gate.gateGain).toBeLessThan(1e-3);
    gate.alignToReport(silence);
    const report = gate.step(blockAtLevel(70))!;
    expect(report).toMatchObject({ gateState: "open", gateOpen: true, attackPhase: "boost" });
    expect(report.gateGain).toBeGreaterThan(0.08);
  });

  it("falls to 0.08 after 171 blocks of a release of 180 ms at 48 kHz", () => {
    // Configured while the gate is still fully open; silence releases it at once.
    const gate = new GateDriver({ ...custom, openThreshold: 40 });
    const silence = blockAtLevel(0);
    gate.run(170, silence);
    expect(gate.gateGain).toBeGreaterThan(0.08);
    gate.step(silence);
    expect(gate.gateGain).toBeLessThanOrEqual(0.08);
  });

  it("reports a silent device after the no-sound time, not before", () => {
    const gate = new GateDriver({ ...custom, openThreshold: 40, noSoundWarningEnabled: true, noSoundWarningAfterMs: 2500 });
    const silence = blockAtLevel(0);
    // 2.4 s, then past 2.5 s.
    expect(last(gate.run(900, silence)).noSoundReason).toBe("none");
    expect(last(gate.run(48, silence)).noSoundReason).toBe("device-silent");
    expect(last(gate.run(8, blockAtLevel(50))).noSoundReason).toBe("none");

    const quiet = new GateDriver({ ...custom, openThreshold: 40, noSoundWarningEnabled: true });
    quiet.run(100, silence);
    send(quiet.proc, { type: "config", config: { noSoundWarningEnabled: false } });
    expect(last(quiet.run(1000, silence)).noSoundReason).toBe("none");
    // Turned back on after a long silence, the count starts afresh.
    send(quiet.proc, { type: "config", config: { noSoundWarningEnabled: true } });
    expect(last(quiet.run(900, silence)).noSoundReason).toBe("none");
    expect(last(quiet.run(48, silence)).noSoundReason).toBe("device-silent");
  });

  it("falls back for missing inputs: denoised to raw, delayed to denoised", () => {
    const gate = new GateDriver({ ...custom, openThreshold: 0, adaptiveGain: false });
    const raw = blockAtLevel(50);
    const out = gate.out;
    for (let i = 0; i < 8; i++) gate.proc.process([[raw], [], []], [[out]]);
    const report = last(gate.proc.port.messages) as { payload: GateReport };
    expect(report.payload.postDenoiseLevel).toBe(report.payload.rawLevel);
    expect(out[0]).toBeCloseTo(raw[0], 6);
  });
});
