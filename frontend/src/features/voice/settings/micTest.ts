// The microphone test: record a short phrase through the test processing
// graph and play it back on the chosen output.
import { outputSelectionSupported, type OutputRule } from "../devices/playback";
import { type MicTestGraph } from "../engine/testGraph";
import { type VoicePrefs } from "../../../service/voice/voicePrefs";
import { microphoneRequest, stopStream, type RecorderLike, type TestMedia } from "./media";
import { callActive, type EngineSnapshot } from "./snapshot";
import { MIC_TEST_REFUSED, type MicTestState } from "./voiceTab";

export const LEVEL_SAMPLE_MS = 90;
const RECORDING_TYPES = ["audio/webm;codecs=opus", "audio/webm", "audio/mp4"];

export type MicTestView = { state: MicTestState; url: string | null; level: number; error: string };

export type MicTestDeps = {
  media: TestMedia;
  env: OutputRule;
  prefs: () => VoicePrefs;
  snapshot: () => EngineSnapshot | null;
  stopMonitor: () => void;
  onChange: (view: MicTestView) => void;
  now?: () => number;
  pageStartedAt?: number;
};

const message = (error: unknown, fallback: string) => (error instanceof Error && error.message ? error.message : fallback);

export function createMicTest(deps: MicTestDeps) {
  let view: MicTestView = { state: "idle", url: null, level: 0, error: "" };
  let stream: MediaStream | null = null;
  let graph: MicTestGraph | null = null;
  let recorder: RecorderLike | null = null;
  let sampler: ReturnType<typeof setInterval> | null = null;
  let player: HTMLAudioElement | null = null;
  // Each start and the tab's leaving take a new number; a start that finds
  // another number after asking for the microphone lets its stream go.
  let run = 0;

  const set = (patch: Partial<MicTestView>) => {
    view = { ...view, ...patch };
    deps.onChange(view);
  };

  function releaseCapture() {
    if (sampler !== null) clearInterval(sampler);
    sampler = null;
    graph?.dispose();
    graph = null;
    stopStream(stream);
    stream = null;
  }

  function releaseRecording() {
    if (recorder && recorder.state !== "inactive") {
      recorder.onstop = null;
      recorder.ondataavailable = null;
      try {
        recorder.stop();
      } catch {
        // already stopped
      }
    }
    recorder = null;
    player?.pause();
    player = null;
    if (view.url) deps.media.revokeObjectURL(view.url);
  }

  return {
    view: () => view,

    async start(): Promise<void> {
      if (callActive(deps.snapshot(), deps.now?.() ?? Date.now(), deps.pageStartedAt)) {
        set({ error: MIC_TEST_REFUSED });
        return;
      }
      const mine = ++run;
      deps.stopMonitor();
      releaseRecording();
      releaseCapture();
      set({ state: "idle", url: null, level: 0, error: "" });
      try {
        if (!deps.media.getUserMedia) throw new Error("Не удалось включить тест микрофона");
        const prefs = deps.prefs();
        const opened = await deps.media.getUserMedia(microphoneRequest(prefs));
        if (mine !== run) {
          stopStream(opened);
          return;
        }
        stream = opened;
        if (!deps.media.recorder) {
          releaseCapture();
          set({ error: "Браузер не поддерживает локальную запись микрофона" });
          return;
        }
        const g = deps.media.createGraph(stream, prefs);
        graph = g;
        const support = deps.media.recorder;
        const type = RECORDING_TYPES.find((t) => support.isTypeSupported(t));
        const rec = support.create(g.stream, type);
        recorder = rec;
        const chunks: Blob[] = [];
        rec.ondataavailable = (e) => {
          if (e.data && e.data.size > 0) chunks.push(e.data);
        };
        rec.onstop = () => {
          releaseCapture();
          recorder = null;
          const blob = new Blob(chunks, type ? { type } : undefined);
          if (blob.size === 0) {
            set({ state: "idle", level: 0, error: "Не удалось сохранить локальную запись микрофона" });
            return;
          }
          if (view.url) deps.media.revokeObjectURL(view.url);
          set({ state: "ready", url: deps.media.createObjectURL(blob), level: 0 });
        };
        rec.start();
        sampler = setInterval(() => set({ level: deps.media.readLevel(g) }), LEVEL_SAMPLE_MS);
        set({ state: "recording" });
      } catch (error) {
        if (mine !== run) return;
        releaseCapture();
        recorder = null;
        set({ state: "idle", error: message(error, "Не удалось включить тест микрофона") });
      }
    },

    stop(): void {
      if (view.state !== "recording" || !recorder) return;
      set({ state: "processing" });
      recorder.stop();
    },

    async play(): Promise<void> {
      if (view.state !== "ready" || !view.url) return;
      try {
        player?.pause();
        const prefs = deps.prefs();
        const el = deps.media.createAudio(view.url);
        player = el;
        el.volume = Math.min(1, Math.max(0, prefs.speakerVolume / 100));
        const sink = el as HTMLAudioElement & { setSinkId?: (id: string) => Promise<void> };
        if (outputSelectionSupported(deps.env) && typeof sink.setSinkId === "function") {
          await sink.setSinkId(prefs.speakerId || "default").catch(() => sink.setSinkId!("default").catch(() => {}));
        }
        await el.play();
      } catch (error) {
        set({ error: message(error, "Не удалось воспроизвести локальную запись") });
      }
    },

    // Leaving the tab ends the recording and releases the stream and the URL.
    dispose(): void {
      run += 1;
      releaseRecording();
      releaseCapture();
      view = { state: "idle", url: null, level: 0, error: "" };
    },
  };
}
