// The speaker test: a repeating six-tone melody through the effective
// speaker gain into a media element on the chosen output.
import { outputSelectionSupported, type OutputRule } from "../devices/playback";
import { playbackGain, type VoicePrefs } from "../../../service/voice/voicePrefs";
import type { TestMedia } from "./media";

export const MELODY: readonly { frequency: number; length: number; wave: OscillatorType }[] = [
  { frequency: 523.25, length: 0.22, wave: "sine" },
  { frequency: 659.25, length: 0.22, wave: "sine" },
  { frequency: 783.99, length: 0.24, wave: "triangle" },
  { frequency: 659.25, length: 0.2, wave: "sine" },
  { frequency: 587.33, length: 0.22, wave: "triangle" },
  { frequency: 698.46, length: 0.28, wave: "sine" },
];

const GAP_S = 0.05;
const LEAD_S = 0.04;
const PEAK = 0.18;

// The melody's length from its first tone's start to its last tone's end.
export const MELODY_LENGTH_S = MELODY.reduce((sum, t) => sum + t.length, 0) + GAP_S * (MELODY.length - 1);
export const MELODY_REPEAT_MS = Math.max(250, (MELODY_LENGTH_S + 0.28) * 1000);

export const SPEAKER_NO_SELECTION = "Этот браузер не поддерживает выбор устройства вывода звука.";
export const SPEAKER_SINK_FAILED = "Не удалось применить выбранный выход. Браузер оставил системный.";

export type SpeakerTestView = { running: boolean; notice: string; error: string };

export type SpeakerTestDeps = {
  media: Pick<TestMedia, "createContext" | "createAudio">;
  env: OutputRule;
  prefs: () => VoicePrefs;
  onChange: (view: SpeakerTestView) => void;
};

function scheduleMelody(context: AudioContext, into: AudioNode): void {
  let at = context.currentTime + LEAD_S;
  for (const tone of MELODY) {
    const osc = context.createOscillator();
    osc.type = tone.wave;
    osc.frequency.setValueAtTime(tone.frequency, at);
    const env = context.createGain();
    env.gain.setValueAtTime(0.0001, at);
    env.gain.linearRampToValueAtTime(PEAK, at + 0.03);
    env.gain.exponentialRampToValueAtTime(0.0001, at + tone.length);
    osc.connect(env);
    env.connect(into);
    osc.start(at);
    osc.stop(at + tone.length);
    at += tone.length + GAP_S;
  }
}

export function createSpeakerTest(deps: SpeakerTestDeps) {
  let view: SpeakerTestView = { running: false, notice: "", error: "" };
  let context: AudioContext | null = null;
  let gain: GainNode | null = null;
  let element: HTMLAudioElement | null = null;
  let timer: ReturnType<typeof setTimeout> | null = null;
  // A start in progress, and the count of starts and stops: a start that is
  // overtaken by a stop while it waits plays nothing.
  let starting: Promise<void> | null = null;
  let run = 0;

  const set = (patch: Partial<SpeakerTestView>) => {
    view = { ...view, ...patch };
    deps.onChange(view);
  };

  function release() {
    if (timer !== null) clearTimeout(timer);
    timer = null;
    element?.pause();
    if (element) element.srcObject = null;
    element = null;
    context?.close().catch(() => {});
    context = null;
    gain = null;
  }

  function loop() {
    if (!context || !gain) return;
    scheduleMelody(context, gain);
    timer = setTimeout(loop, MELODY_REPEAT_MS);
  }

  return {
    view: () => view,

    start(): Promise<void> {
      if (!starting) starting = begin().finally(() => (starting = null));
      return starting;
    },

    // Volume and boost changes reach the running test at once.
    updateGain(prefs: Pick<VoicePrefs, "speakerVolume" | "speakerBoost">): void {
      if (gain) gain.gain.value = playbackGain(prefs);
    },

    stop(): void {
      run += 1;
      release();
      set({ running: false, notice: "" });
    },
  };

  async function begin(): Promise<void> {
    const mine = ++run;
    release();
    if (!deps.media.createContext) {
      set({ running: false, notice: "", error: "Браузер не поддерживает локальный тест динамиков" });
      return;
    }
    try {
      const prefs = deps.prefs();
      const ctx = deps.media.createContext();
      context = ctx;
      if (ctx.state === "suspended") await ctx.resume();
      if (mine !== run) return;
      gain = ctx.createGain();
      gain.gain.value = playbackGain(prefs);
      const out = ctx.createMediaStreamDestination();
      gain.connect(out);
      const el = deps.media.createAudio();
      element = el;
      el.srcObject = out.stream;
      let notice = "";
      const sink = el as HTMLAudioElement & { setSinkId?: (id: string) => Promise<void> };
      if (!outputSelectionSupported(deps.env) || typeof sink.setSinkId !== "function") notice = SPEAKER_NO_SELECTION;
      else {
        try {
          await sink.setSinkId(prefs.speakerId || "default");
        } catch {
          notice = SPEAKER_SINK_FAILED;
        }
      }
      if (mine !== run) return;
      await el.play();
      if (mine !== run) return;
      set({ running: true, notice, error: "" });
      loop();
    } catch {
      if (mine !== run) return;
      release();
      set({ running: false, error: "Не удалось запустить тест динамиков" });
    }
  }
}
