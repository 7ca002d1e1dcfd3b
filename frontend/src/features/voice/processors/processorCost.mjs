// Cost of the gate and echo processors per 128-sample block at 48 kHz, run
// in Node in a stand-in worklet scope over speech-like audio with a playback
// reference (the echo filter's full path). Reports the median block time
// against the block's real-time budget, the process CPU time over the run
// and the bytes the processors allocate in the block loop (sampled by V8's
// heap profiler, counted only for frames of the two processor scripts).
//   node src/features/voice/processors/processorCost.mjs
import { readFileSync } from "node:fs";
import { Session } from "node:inspector";
import { fileURLToPath } from "node:url";
import { runInNewContext } from "node:vm";

const RATE = 48000;
const N = 128;
export const BUDGET_MS = (N / RATE) * 1000;
const SCRIPTS = { echo: "echoProcessor.worklet.js", gate: "gateProcessor.worklet.js" };

function load(name, processorName) {
  const registered = new Map();
  class AudioWorkletProcessor {
    constructor() {
      this.port = { onmessage: null, clone: true, postMessage(message) { if (this.clone) structuredClone(message); } };
    }
  }
  const url = new URL(name, import.meta.url);
  runInNewContext(
    readFileSync(url, "utf8"),
    { AudioWorkletProcessor, registerProcessor: (n, ctor) => registered.set(n, ctor), sampleRate: RATE },
    { filename: fileURLToPath(url) },
  );
  return new (registered.get(processorName))();
}

// Speech-like bursts with pauses over noise; the microphone carries an echo of the reference.
function makeAudio(blocks) {
  let seed = 1;
  const rand = () => ((seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648 - 0.5);
  const mic = [];
  const ref = [];
  for (let b = 0; b < blocks; b++) {
    const m = new Float32Array(N);
    const r = new Float32Array(N);
    const talking = Math.floor(b / 150) % 2 === 0;
    for (let i = 0; i < N; i++) {
      const t = (b * N + i) / RATE;
      r[i] = 0.2 * Math.sin(2 * Math.PI * 310 * t) + 0.05 * rand();
      m[i] = 0.4 * r[i] + (talking ? 0.3 * Math.sin(2 * Math.PI * 180 * t) * Math.sin(2 * Math.PI * 3 * t) : 0) + 0.003 * rand();
    }
    mic.push(m);
    ref.push(r);
  }
  return { mic, ref };
}

function post(session, method, params) {
  return new Promise((resolve, reject) => session.post(method, params, (err, result) => (err ? reject(err) : resolve(result))));
}

// Sums the sampled allocations whose own frame lies in one of the processor scripts.
function processorBytes(profile) {
  const files = Object.values(SCRIPTS);
  let bytes = 0;
  const walk = (node) => {
    if (files.some((f) => node.callFrame.url.endsWith(f))) bytes += node.selfSize;
    for (const child of node.children) walk(child);
  };
  walk(profile.head);
  return bytes;
}

export async function measureProcessorCost({ seconds = 10 } = {}) {
  const blocks = Math.round((seconds * RATE) / N);
  const echo = load(SCRIPTS.echo, "vl-voice-echo-processor");
  const gate = load(SCRIPTS.gate, "vl-voice-gate-processor");
  gate.port.onmessage({ data: { type: "config", config: { openThreshold: 40, closeThreshold: 0 } } });
  const { mic, ref } = makeAudio(blocks);

  const echoOut = new Float32Array(N);
  const gateOut = new Float32Array(N);
  const echoInputs = [[null], [null]];
  const echoOutputs = [[echoOut]];
  const gateInputs = [[echoOut], [echoOut], [echoOut]];
  const gateOutputs = [[gateOut]];
  const times = new Float64Array(blocks);

  const run = (record) => {
    for (let b = 0; b < blocks; b++) {
      echoInputs[0][0] = mic[b];
      echoInputs[1][0] = ref[b];
      const start = record ? performance.now() : 0;
      echo.process(echoInputs, echoOutputs);
      gate.process(gateInputs, gateOutputs);
      if (record) times[b] = performance.now() - start;
    }
  };

  run(false); // warm-up: compilation and filter convergence
  const cpuBefore = process.cpuUsage();
  const wallBefore = performance.now();
  run(true);
  const wallMs = performance.now() - wallBefore;
  const cpu = process.cpuUsage(cpuBefore);

  // Allocation of the block loop alone: the same run with ports that do not
  // copy (the real port's copy belongs to the engine, not to the processors).
  echo.port.clone = false;
  gate.port.clone = false;
  const session = new Session();
  session.connect();
  let allocatedBytes;
  try {
    await post(session, "HeapProfiler.enable");
    await post(session, "HeapProfiler.startSampling", { samplingInterval: 64 });
    run(false);
    const { profile } = await post(session, "HeapProfiler.stopSampling");
    allocatedBytes = processorBytes(profile);
  } finally {
    session.disconnect();
  }

  const sorted = Array.from(times).sort((a, b) => a - b);
  const medianMs = sorted[Math.floor(blocks / 2)];
  return {
    blocks,
    seconds,
    medianMs,
    p99Ms: sorted[Math.floor(blocks * 0.99)],
    budgetShare: medianMs / BUDGET_MS,
    cpuMs: (cpu.user + cpu.system) / 1000,
    wallMs,
    allocatedBytes,
  };
}

export function describeCost(r) {
  return [
    `blocks: ${r.blocks} (${r.seconds} s at ${RATE} Hz), budget per block ${BUDGET_MS.toFixed(3)} ms`,
    `gate + echo median per block: ${(r.medianMs * 1000).toFixed(1)} us = ${(100 * r.budgetShare).toFixed(2)} % of the budget (p99 ${(r.p99Ms * 1000).toFixed(1)} us)`,
    `process CPU over the run: ${r.cpuMs.toFixed(1)} ms for ${(r.seconds * 1000).toFixed(0)} ms of audio (${((100 * r.cpuMs) / (r.seconds * 1000)).toFixed(2)} %), wall ${r.wallMs.toFixed(1)} ms`,
    `allocated by the processors over ${r.blocks} blocks: ${r.allocatedBytes} bytes`,
  ].join("\n");
}

if (process.argv[1] && fileURLToPath(import.meta.url) === process.argv[1]) {
  console.log(describeCost(await measureProcessorCost()));
}
