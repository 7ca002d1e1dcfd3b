// The small level meter of the settings screens: a level 0..100 on the same
// scale as the gate's reports, with a fast rise and a slow fall.

export function meterLevel(samples: ArrayLike<number>, gainMultiplier?: number, previousLevel?: number): number {
  const eightBit = samples instanceof Uint8Array;
  let energy = 0;
  let peak = 0;
  for (let i = 0; i < samples.length; i++) {
    const v = eightBit ? (samples[i] - 128) / 128 : samples[i];
    energy += v * v;
    const a = Math.abs(v);
    if (a > peak) peak = a;
  }
  const rms = samples.length > 0 ? Math.sqrt(energy / samples.length) : 0;
  const gain = gainMultiplier === undefined ? 1 : Math.max(0, Number.isFinite(gainMultiplier) ? gainMultiplier : 0);
  const amplitude = Math.max(1.18 * rms, 0.78 * peak) * gain;
  const n = Math.min(1, Math.max(0, (20 * Math.log10(Math.max(amplitude, 1e-7)) + 72) / 54));
  const level = Math.round(100 * Math.pow(n, 0.52));
  if (previousLevel === undefined || !Number.isFinite(previousLevel)) return Math.min(100, Math.max(0, level));
  const p = Math.min(100, Math.max(0, previousLevel));
  const next = level > p ? p + (level - p) * 0.58 : p + (level - p) * 0.14;
  return Math.min(100, Math.max(0, Math.round(next)));
}
