import { resolve } from "node:path";
import { describe, expect, it, vi } from "vitest";
import { gateConfigMessage } from "../engine/inputEngine";
import { engineConfig } from "../engine/policy";
import { readVoicePrefs, updateVoicePrefs } from "../../../service/voice/voicePrefs";
import { delayed, RATE, speechOverNoise } from "./testAudio";
import { loadWorklet, send } from "./workletScope";

vi.mock("../../../platform/livekit/livekitPort", () => ({ AudioPresets: { speech: { maxBitrate: 24000 } } }));

const N = 128;
const gateFactory = loadWorklet(resolve(__dirname, "gateProcessor.worklet.js"), RATE).get("vl-voice-gate-processor")!;
const linux = "Mozilla/5.0 (X11; Linux x86_64) Chrome/120";

// The shipped gate with the default "auto" configuration, fed the raw path,
// the denoised path and the heard path (16 ms later), block by block. Gives
// the gate gain after each block.
function gateGains(raw: Float32Array, denoised: Float32Array, micVolume = 78): { gains: Float64Array; heardRms: number } {
  window.localStorage.clear();
  const gate = gateFactory();
  updateVoicePrefs({ micVolume });
  send(gate, gateConfigMessage(engineConfig(readVoicePrefs(), linux)));
  const heard = delayed(denoised, Math.round(0.016 * RATE));
  const out = new Float32Array(N);
  const blocks = Math.floor(raw.length / N);
  const gains = new Float64Array(blocks);
  let energy = 0;
  for (let b = 0; b < blocks; b++) {
    const s = b * N;
    gate.process([[raw.subarray(s, s + N)], [denoised.subarray(s, s + N)], [heard.subarray(s, s + N)]], [[out]]);
    gains[b] = (gate as unknown as { gateGain: number }).gateGain;
    for (let i = 0; i < N; i++) energy += out[i] * out[i];
  }
  return { gains, heardRms: Math.sqrt(energy / (blocks * N)) };
}

// The gate reports itself open above a gain of 0.08.
const OPEN = 0.08;

describe("gate in the default profile on an ordinary microphone", () => {
  it.each([-50, -58, -67, -70, -80])("closes in the pauses and opens on each phrase over noise at %d dBFS", (noiseDb) => {
    const take = speechOverNoise({ seconds: 24, noiseDb, seed: 5 - noiseDb });
    const { gains } = gateGains(take.raw, take.denoised);

    // Pause blocks: no phrase in the block, after the first second; phrase
    // blocks: all of the block inside a phrase.
    let pause = 0;
    let closed = 0;
    let phrase = 0;
    let heard = 0;
    for (let b = Math.ceil(RATE / N); b < gains.length; b++) {
      let inside = 0;
      for (let i = b * N; i < (b + 1) * N; i++) inside += take.inPhrase[i];
      if (inside === 0) {
        pause++;
        if (gains[b] <= OPEN) closed++;
      } else if (inside === N) {
        phrase++;
        if (gains[b] > OPEN) heard++;
      }
    }
    const closedShare = closed / pause;
    const heardShare = heard / phrase;

    const onsetMs = take.phrases.map(({ start }) => {
      let b = Math.floor(start / N);
      while (b < gains.length && gains[b] <= OPEN) b++;
      return (((b + 1) * N - start) / RATE) * 1000;
    });
    console.log(`noise ${noiseDb} dBFS: closed in ${(100 * closedShare).toFixed(1)} % of ${pause} pause blocks, open in ${(100 * heardShare).toFixed(1)} % of ${phrase} phrase blocks; open after ${onsetMs.map((ms) => ms.toFixed(1)).join(", ")} ms`);

    expect(take.phrases.length).toBeGreaterThanOrEqual(5);
    expect(closedShare).toBeGreaterThanOrEqual(0.8);
    expect(heardShare).toBeGreaterThanOrEqual(0.95);
    for (const ms of onsetMs) expect(ms).toBeLessThanOrEqual(30);
  }, 120000);
});

describe("microphone volume through the gate", () => {
  it("is silent at 0 and louder at every step up, the lowest volumes included", () => {
    const take = speechOverNoise({ seconds: 4, noiseDb: -67, seed: 21 });
    const volumes = [0, 1, 10, 20, 35, 60, 78, 100, 140];
    const rms = volumes.map((v) => gateGains(take.raw, take.denoised, v).heardRms);
    expect(rms[0]).toBe(0);
    expect(rms[1]).toBeGreaterThan(0);
    // A stretch where raising the volume changes nothing fails here.
    for (let i = 1; i < rms.length; i++) expect(rms[i], `volume ${volumes[i]} over ${volumes[i - 1]}`).toBeGreaterThan(rms[i - 1] * 1.01);
  }, 120000);
});
