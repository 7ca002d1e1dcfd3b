// The live input monitor of the voice tab: the selected microphone through
// the test processing graph, its level sampled while no test recording runs.
import type { MicTestGraph } from "../engine/testGraph";
import type { VoicePrefs } from "../../../service/voice/voicePrefs";
import { microphoneRequest, stopStream, type TestMedia } from "./media";
import { LEVEL_SAMPLE_MS } from "./micTest";
import type { MicTestState } from "./voiceTab";

// Runs only when a microphone is known by label (access granted) and no
// test recording is in progress or held.
export function monitorShouldRun(inputs: readonly { label: string }[], test: MicTestState): boolean {
  return test === "idle" && inputs.some((d) => (d.label ?? "").trim() !== "");
}

// What restarts the monitor when it changes.
export function monitorKey(prefs: VoicePrefs, test: MicTestState): string {
  return JSON.stringify([
    prefs.microphoneId,
    prefs.micVolume,
    prefs.selectedProfile,
    prefs.standardProcessing,
    prefs.noiseSuppression,
    prefs.echoCancellation,
    prefs.autoGainControl,
    prefs.denoiseBackend,
    test,
  ]);
}

export type LiveMonitorDeps = {
  media: Pick<TestMedia, "getUserMedia" | "createGraph" | "readLevel">;
  onLevel: (level: number) => void;
  // The monitor's failure line; the empty text once it runs again.
  onError: (message: string) => void;
  // Subscribes to page visibility changes.
  onVisibility: (callback: () => void) => () => void;
};

export function createLiveMonitor(deps: LiveMonitorDeps) {
  let key = "";
  let stream: MediaStream | null = null;
  let graph: MicTestGraph | null = null;
  let sampler: ReturnType<typeof setInterval> | null = null;
  let unsubscribe: (() => void) | null = null;
  let run = 0;

  function stop() {
    run += 1;
    key = "";
    if (sampler !== null) clearInterval(sampler);
    sampler = null;
    unsubscribe?.();
    unsubscribe = null;
    graph?.dispose();
    graph = null;
    stopStream(stream);
    stream = null;
  }

  async function start(prefs: VoicePrefs, nextKey: string) {
    stop();
    key = nextKey;
    const mine = run;
    if (!deps.media.getUserMedia) return;
    try {
      const s = await deps.media.getUserMedia(microphoneRequest(prefs));
      if (mine !== run) {
        stopStream(s);
        return;
      }
      stream = s;
      const g = deps.media.createGraph(s, prefs);
      graph = g;
      const sample = () => deps.onLevel(deps.media.readLevel(g));
      sampler = setInterval(sample, LEVEL_SAMPLE_MS);
      deps.onError("");
      unsubscribe = deps.onVisibility(() => {
        if (g.context.state === "suspended") g.context.resume().catch(() => {});
        sample();
      });
    } catch (error) {
      if (mine !== run) return;
      // The next sync tries again (a device refresh, an access grant).
      key = "";
      deps.onError(error instanceof Error && error.message ? error.message : "Не удалось включить тест микрофона");
    }
  }

  return {
    running: () => graph !== null,
    // Starts, restarts or stops the monitor to match the tab's state.
    sync(prefs: VoicePrefs, inputs: readonly { label: string }[], test: MicTestState): Promise<void> | void {
      if (!monitorShouldRun(inputs, test)) {
        if (key !== "") stop();
        return;
      }
      const next = monitorKey(prefs, test);
      if (next === key) return;
      return start(prefs, next);
    },
    stop,
  };
}
