// Cost of the gate and echo processors per 128-sample block at 48 kHz, run
// in Node in a stand-in worklet scope over 10 s of speech-like audio with a
// playback reference (the echo filter's full path). Prints the median block
// time against the block's real-time budget, the process CPU time over the
// run and the heap growth of the block loop.
//   node src/features/voice/processors/processorCost.mjs
import { readFileSync } from "node:fs";
import { runInNewContext } from "node:vm";

const RATE = 48000;
const N = 128;
const SECONDS = 10;
const BLOCKS = Math.round((SECONDS * RATE) / N);
const BUDGET_MS = (N / RATE) * 1000;

function load(name, processorName) {
  const registered = new Map();
  class AudioWorkletProcessor {
    constructor() {
      this.port = { onmessage: null, clone: true, postMessage(message) { if (this.clone) structuredClone(message); } };
    }
  }
  runInNewContext(readFileSync(new URL(name, import.meta.url), "utf8"), {
    AudioWorkletProcessor,
    registerProcessor: (n, ctor) => registered.set(n, ctor),
    sampleRate: RATE,
  });
  return new (registered.get(processorName))();
}

const echo = load("./echoProcessor.worklet.js", "vl-voice-echo-processor");
const gate = load("./gateProcessor.worklet.js", "vl-voice-gate-processor");
gate.port.onmessage({ data: { type: "config", config: { openThreshold: 40, closeThreshold: 0 } } });

// Speech-like bursts with pauses over noise; the microphone carries an echo of the reference.
let seed = 1;
const rand = () => ((seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648 - 0.5);
const mic = [];
const ref = [];
for (let b = 0; b < BLOCKS; b++) {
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

const echoOut = new Float32Array(N);
const gateOut = new Float32Array(N);
const echoInputs = [[null], [null]];
const echoOutputs = [[echoOut]];
const gateInputs = [[echoOut], [echoOut], [echoOut]];
const gateOutputs = [[gateOut]];
const times = new Float64Array(BLOCKS);

function run(record) {
  for (let b = 0; b < BLOCKS; b++) {
    echoInputs[0][0] = mic[b];
    echoInputs[1][0] = ref[b];
    const start = record ? performance.now() : 0;
    echo.process(echoInputs, echoOutputs);
    gate.process(gateInputs, gateOutputs);
    if (record) times[b] = performance.now() - start;
  }
}

run(false); // warm-up: compilation and filter convergence
const cpuBefore = process.cpuUsage();
const wallBefore = performance.now();
run(true);
const wall = performance.now() - wallBefore;
const cpu = process.cpuUsage(cpuBefore);

// Allocation of the block loop alone: the same run with ports that do not copy.
echo.port.clone = false;
gate.port.clone = false;
if (globalThis.gc) globalThis.gc();
const heapBefore = process.memoryUsage().heapUsed;
run(false);
const heapAfter = process.memoryUsage().heapUsed;

const sorted = Array.from(times).sort((a, b) => a - b);
const median = sorted[Math.floor(BLOCKS / 2)];
const p99 = sorted[Math.floor(BLOCKS * 0.99)];
const cpuMs = (cpu.user + cpu.system) / 1000;
console.log(`blocks: ${BLOCKS} (${SECONDS} s at ${RATE} Hz), budget per block ${BUDGET_MS.toFixed(3)} ms`);
console.log(`gate + echo median per block: ${(median * 1000).toFixed(1)} us = ${((100 * median) / BUDGET_MS).toFixed(2)} % of the budget (p99 ${(p99 * 1000).toFixed(1)} us)`);
console.log(`process CPU over the run: ${cpuMs.toFixed(1)} ms for ${(SECONDS * 1000).toFixed(0)} ms of audio (${((100 * cpuMs) / (SECONDS * 1000)).toFixed(2)} %), wall ${wall.toFixed(1)} ms`);
console.log(`heap growth over ${BLOCKS} blocks without the port's copies: ${((heapAfter - heapBefore) / 1024).toFixed(1)} KiB${globalThis.gc ? "" : " (run with --expose-gc for a clean figure)"}`);
