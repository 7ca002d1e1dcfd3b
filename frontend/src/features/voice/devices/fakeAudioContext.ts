// A stand-in audio context for unit tests of the page's sounds: it records
// the gains and oscillators made on it so a test can read what was scheduled.
import { vi } from "vitest";

function fakeParam() {
  return { value: 0, setValueAtTime: vi.fn(), linearRampToValueAtTime: vi.fn(), exponentialRampToValueAtTime: vi.fn() };
}

type FakeParam = ReturnType<typeof fakeParam>;
type FakeOscillator = { type: string; frequency: FakeParam; connect: ReturnType<typeof vi.fn>; start: ReturnType<typeof vi.fn>; stop: ReturnType<typeof vi.fn> };
type FakeGain = { gain: FakeParam; connect: ReturnType<typeof vi.fn> };

export function fakeAudioContext({ state, currentTime }: { state: AudioContextState; currentTime: number }) {
  const oscillators: FakeOscillator[] = [];
  const gains: FakeGain[] = [];
  const ctx = {
    state,
    currentTime,
    destination: {},
    resume: vi.fn(async () => {}),
    close: vi.fn(async () => {}),
    createGain: () => {
      const g = { gain: fakeParam(), connect: vi.fn() };
      gains.push(g);
      return g;
    },
    createOscillator: () => {
      const o = { type: "", frequency: fakeParam(), connect: vi.fn(), start: vi.fn(), stop: vi.fn() };
      oscillators.push(o);
      return o;
    },
    createMediaStreamDestination: () => ({ stream: {} }),
  };
  return { ctx, oscillators, gains };
}
