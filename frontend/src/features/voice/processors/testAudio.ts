// Synthetic microphone audio for the processor tests: speech phrases over a
// microphone's noise floor, the residue a denoiser leaves of that noise, and
// echo of a speaker signal. Seeded, so every run hears the same audio.

export const RATE = 48000;

export function dbfs(db: number): number {
  return Math.pow(10, db / 20);
}

export function seededRandom(seed: number): () => number {
  let state = seed >>> 0 || 1;
  return () => {
    // xorshift32
    state ^= state << 13;
    state >>>= 0;
    state ^= state >>> 17;
    state ^= state << 5;
    state >>>= 0;
    return state / 4294967296;
  };
}

export function gaussian(random: () => number): () => number {
  return () => Math.sqrt(-2 * Math.log(1 - random())) * Math.cos(2 * Math.PI * random());
}

export type Phrase = { start: number; end: number };

export type SpeechTake = {
  raw: Float32Array;
  denoised: Float32Array;
  phrases: Phrase[];
  // 1 for samples inside a phrase (its syllables and the gaps between them).
  inPhrase: Uint8Array;
};

// One voiced syllable: harmonics of a gliding pitch under a smooth envelope.
function syllable(out: Float32Array, envelope: Float32Array, at: number, length: number, peak: number, random: () => number) {
  const f0 = 110 + 90 * random();
  const glide = (random() - 0.5) * 40;
  const attack = Math.round(0.02 * RATE);
  const decay = Math.round(0.05 * RATE);
  let phase = 0;
  for (let i = 0; i < length && at + i < out.length; i++) {
    const e = i < attack ? 0.5 - 0.5 * Math.cos((Math.PI * i) / attack) : i > length - decay ? 0.5 + 0.5 * Math.cos((Math.PI * (i - (length - decay))) / decay) : 1;
    phase += (2 * Math.PI * (f0 + (glide * i) / length)) / RATE;
    let v = 0;
    for (let k = 1; k <= 8; k++) v += Math.sin(k * phase) / k;
    out[at + i] += peak * e * v * 0.45;
    envelope[at + i] = Math.max(envelope[at + i], e);
  }
}

// Phrases of syllables over white noise at `noiseDb` dBFS RMS. The denoised
// path passes speech 10 ms late and keeps of the noise a residue whose gain
// changes every 10 ms frame between −32 and −18 dB, as RNNoise leaves a
// steady noise; under speech the noise passes with it.
export function speechOverNoise(options: { seconds: number; noiseDb: number; speechDb?: number; seed?: number; leadIn?: number; pauseSeconds?: [number, number] }): SpeechTake {
  const random = seededRandom(options.seed ?? 11);
  const normal = gaussian(random);
  const total = Math.round(options.seconds * RATE);
  const speech = new Float32Array(total);
  const envelope = new Float32Array(total);
  const inPhrase = new Uint8Array(total);
  const phrases: Phrase[] = [];
  const peak = dbfs(options.speechDb ?? -20);
  let t = Math.round((options.leadIn ?? 1.5) * RATE);
  while (t < total - RATE) {
    const start = t;
    const phraseEnd = Math.min(total - RATE / 2, start + Math.round((0.9 + 0.9 * random()) * RATE));
    while (t < phraseEnd) {
      const length = Math.round((0.14 + 0.12 * random()) * RATE);
      syllable(speech, envelope, t, length, peak * (0.5 + 0.5 * random()), random);
      t += length + Math.round((0.02 + 0.05 * random()) * RATE);
    }
    const end = Math.min(t, total);
    inPhrase.fill(1, start, end);
    phrases.push({ start, end });
    const [shortest, longest] = options.pauseSeconds ?? [2.4, 3.6];
    t = end + Math.round((shortest + (longest - shortest) * random()) * RATE);
  }
  const noiseRms = dbfs(options.noiseDb);
  const raw = new Float32Array(total);
  const denoised = new Float32Array(total);
  const latency = Math.round(0.01 * RATE);
  const frame = 480;
  let residue = 0;
  for (let i = 0; i < total; i++) {
    if (i % frame === 0) residue = dbfs(-32 + 14 * random());
    const noise = noiseRms * normal();
    raw[i] = speech[i] + noise;
    if (i + latency < total) denoised[i + latency] = 0.9 * speech[i] + noise * Math.max(residue, envelope[i]);
  }
  return { raw, denoised, phrases, inPhrase };
}

// `signal` delayed by `delay` samples (zeros before).
export function delayed(signal: Float32Array, delay: number): Float32Array {
  const out = new Float32Array(signal.length);
  out.set(signal.subarray(0, Math.max(0, signal.length - delay)), delay);
  return out;
}

// A room's echo of `signal`: `delayMs` late, through a short path of a few
// reflections, scaled by `gain`.
export function echoOf(signal: Float32Array, delayMs: number, gain: number): Float32Array {
  const taps: [number, number][] = [
    [0, 1],
    [0.6, 0.45],
    [1.3, -0.25],
    [2.1, 0.12],
  ];
  const out = new Float32Array(signal.length);
  for (const [ms, weight] of taps) {
    const shift = Math.round(((delayMs + ms) / 1000) * RATE);
    for (let i = shift; i < signal.length; i++) out[i] += gain * weight * signal[i - shift];
  }
  return out;
}
