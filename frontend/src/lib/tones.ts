// The two short notification tones, generated on a fresh audio context.

export type ToneKind = "voice-join" | "dm-notification";

type Note = { offset: number; frequency: number; length: number; wave: OscillatorType };

const TONES: Record<ToneKind, { gap: number; master: number; notes: Note[] }> = {
  "voice-join": {
    gap: 1400,
    master: 0.085,
    notes: [
      { offset: 0, frequency: 659.25, length: 0.1, wave: "triangle" },
      { offset: 0.11, frequency: 830.61, length: 0.16, wave: "sine" },
    ],
  },
  "dm-notification": {
    gap: 1800,
    master: 0.075,
    notes: [
      { offset: 0, frequency: 783.99, length: 0.08, wave: "sine" },
      { offset: 0.09, frequency: 1046.5, length: 0.11, wave: "triangle" },
    ],
  },
};

export type ToneDeps = {
  createContext: () => AudioContext;
  now?: () => number;
  setTimer?: (callback: () => void, ms: number) => unknown;
};

export type TonePlayer = { play(kind: ToneKind): boolean };

function schedule(context: AudioContext, kind: ToneKind): number {
  const tone = TONES[kind];
  const master = context.createGain();
  master.gain.value = tone.master;
  master.connect(context.destination);
  const start = context.currentTime + 0.01;
  let lastEnd = start;
  for (const note of tone.notes) {
    const at = start + note.offset;
    const end = at + note.length;
    const osc = context.createOscillator();
    osc.type = note.wave;
    osc.frequency.setValueAtTime(note.frequency, at);
    const gain = context.createGain();
    gain.gain.setValueAtTime(0.0001, at);
    gain.gain.linearRampToValueAtTime(1, at + 0.018);
    gain.gain.exponentialRampToValueAtTime(0.0001, end);
    osc.connect(gain);
    gain.connect(master);
    osc.start(at);
    osc.stop(end + 0.03);
    lastEnd = Math.max(lastEnd, end);
  }
  return Math.max(220, (lastEnd + 0.04 - start + 0.1) * 1000);
}

// Plays a tone unless the same kind played within its gap; true when played.
export function createTonePlayer(deps: ToneDeps): TonePlayer {
  const now = deps.now ?? Date.now;
  const setTimer = deps.setTimer ?? ((cb: () => void, ms: number) => setTimeout(cb, ms));
  const lastPlayed = new Map<ToneKind, number>();
  return {
    play(kind) {
      const at = now();
      const last = lastPlayed.get(kind);
      if (last !== undefined && at - last < TONES[kind].gap) return false;
      lastPlayed.set(kind, at);
      let context: AudioContext | null = null;
      try {
        context = deps.createContext();
        if (context.state === "suspended") context.resume().catch(() => {});
        const closeAfter = schedule(context, kind);
        const ctx = context;
        setTimer(() => {
          ctx.close().catch(() => {});
        }, closeAfter);
        return true;
      } catch {
        context?.close().catch(() => {});
        return false;
      }
    },
  };
}

let pageTones: TonePlayer | null = null;

export function playTone(kind: ToneKind): boolean {
  if (typeof AudioContext === "undefined") return false;
  if (!pageTones) pageTones = createTonePlayer({ createContext: () => new AudioContext() });
  return pageTones.play(kind);
}
