import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { DeviceEnvironment } from "../devices/environment";
import { fakeAudioContext } from "../devices/fakeAudioContext";
import { writeVoiceDiagnostics } from "../records/diagnostics";
import type { MicTestGraph } from "../engine/testGraph";
import { readVoicePrefs, updateVoicePrefs, type DenoiseBackend, type ProfileName } from "../../../service/voice/voicePrefs";
import { denoiseChoicePatch, denoiseExplanation, denoiseModeChip, denoiseStatusLine, denoiseView, echoView } from "./denoiseStatus";
import { cameraConstraints, createCameraPreview } from "./camera";
import { refreshDeviceSection, requestAllDevices, requestKindAccess } from "./deviceRefresh";
import { followDiagnostics, followVoicePrefs } from "./follow";
import { createLiveMonitor, monitorShouldRun } from "./liveMonitor";
import type { RecorderLike, TestMedia } from "./media";
import { createMicTest } from "./micTest";
import { isLiveSnapshot, throttled, typedSnapshot, type EngineSnapshot } from "./snapshot";
import { createSpeakerTest, MELODY_REPEAT_MS } from "./speakerTest";
import {
  activeMicrophoneText,
  effectiveVolumeText,
  meterLevel,
  meterSegments,
  meterThreshold,
  sensitivityText,
  speakerLabel,
  speakerMenuSelection,
  testHint,
  voicePassText } from "./voiceTab";

const CHROME = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 Chrome/120.0 Safari/537.36";
const NOW = 1_700_000_000_000;

function env(over: Partial<DeviceEnvironment> = {}, devices: Partial<MediaDeviceInfo>[] = []): DeviceEnvironment {
  return {
    enumerateDevices: async () => devices.map((d) => ({ groupId: "", label: "", deviceId: "", ...d }) as MediaDeviceInfo),
    getUserMedia: async () => stream(),
    userAgent: CHROME,
    pageProtocol: "http:",
    pageHostName: "localhost",
    elementSinkSupported: true,
    isDesktopShell: () => false,
    ...over,
  };
}

function stream() {
  const track = { stop: vi.fn() };
  return { getTracks: () => [track], track } as unknown as MediaStream & { track: { stop: ReturnType<typeof vi.fn> } };
}

function snapshot(runtime: Record<string, unknown>, extra: Record<string, unknown> = {}): EngineSnapshot {
  return typedSnapshot({ updatedAt: NOW - 1000, runtime: { processorAttached: true, ...runtime }, ...extra })!;
}

beforeEach(() => window.localStorage.clear());
afterEach(() => vi.useRealTimers());

describe("volume and labels", () => {
  it.each([
    [80, 150, "Эффективная громкость: 120%", "80% · усиление 150%"],
    [100, 200, "Эффективная громкость: 200%", "100% · усиление 200%"],
    [92, 100, "Эффективная громкость: 92%", "92% · усиление 100%"],
    [0, 200, "Эффективная громкость: 0%", "0% · усиление 200%"],
  ])("volume %d, boost %d", (speakerVolume, speakerBoost, effective, label) => {
    expect(effectiveVolumeText({ speakerVolume, speakerBoost })).toBe(effective);
    expect(speakerLabel({ speakerVolume, speakerBoost })).toBe(label);
  });

  it("names the applied microphone", () => {
    const inputs = [{ value: "default", label: "Системный микрофон" }, { value: "m1", label: "USB Mic" }];
    expect(activeMicrophoneText(null, inputs)).toBe("Активен: не определён");
    expect(activeMicrophoneText(snapshot({}, { applied: { deviceId: "m1" }, microphoneLabel: "raw" }), inputs)).toBe("Активен: USB Mic");
    expect(activeMicrophoneText(snapshot({}, { requested: { microphoneId: "default" } }), inputs)).toBe("Активен: Системный микрофон");
    expect(activeMicrophoneText(snapshot({}, { applied: { deviceId: "gone" }, microphoneLabel: "Old Mic" }), inputs)).toBe("Активен: Old Mic");
  });

  it("describes sensitivity and the live gate", () => {
    expect(sensitivityText({ inputSensitivity: 5, gateCloseThreshold: 0 })).toBe("Открытие 5%, закрытие 0%.");
    expect(sensitivityText({ inputSensitivity: 40, gateCloseThreshold: 30 })).toBe("Открытие 40%, закрытие 30%.");
    expect(voicePassText("custom", snapshot({ gateState: "holding", gateOpen: true }))).toBe("Сейчас голос проходит в канал. Gate: Удержание.");
    expect(voicePassText("auto", null)).toBe("Сейчас публикация голоса закрыта. Gate: Ожидает.");
    expect(voicePassText("studio", null)).toBe("Наблюдение за сырым входом без локального gate.");
  });

  it("picks the meter's level and threshold and lights segments at their upper edge", () => {
    const s = snapshot({ rawLevel: 70, postGainLevel: 40, effectivePublishLevel: null, gateThreshold: 33 });
    expect(meterLevel("custom", "recording", 12, 5, s)).toBe(12);
    expect(meterLevel("studio", "idle", 12, 5, s)).toBe(70);
    expect(meterLevel("auto", "idle", 12, 5, s)).toBe(40);
    expect(meterLevel("auto", "idle", 12, 5, null)).toBe(5);
    expect(meterThreshold("auto", 20, s)).toBe(33);
    expect(meterThreshold("custom", 20, null)).toBe(20);
    expect(meterThreshold("studio", 20, s)).toBeNull();
    const segs = meterSegments(50, 33);
    expect(segs.filter((x) => x.lit)).toHaveLength(12);
    expect(segs.findIndex((x) => x.threshold)).toBe(7);
    expect(segs.filter((x) => x.threshold)).toHaveLength(1);
    expect(segs.findIndex((x) => x.warning)).toBe(18);
    expect([segs[0].height, segs[23].height]).toEqual([12, 30]);
  });

  it("counts a snapshot as live only with an attached processor within 4 s", () => {
    expect(isLiveSnapshot(snapshot({}), NOW)).toBe(true);
    expect(isLiveSnapshot(snapshot({}), NOW + 3000)).toBe(false);
    expect(isLiveSnapshot(snapshot({ processorAttached: false }), NOW)).toBe(false);
    expect(typedSnapshot("x")).toBeNull();
  });

  it("re-reads the diagnostics at most once per 480 ms", () => {
    vi.useFakeTimers();
    const run = vi.fn();
    const reread = throttled(run, 480, { now: () => Date.now(), set: (cb, ms) => setTimeout(cb, ms) });
    reread();
    reread();
    reread();
    expect(run).toHaveBeenCalledTimes(1);
    vi.advanceTimersByTime(479);
    expect(run).toHaveBeenCalledTimes(1);
    vi.advanceTimersByTime(1);
    expect(run).toHaveBeenCalledTimes(2);
  });
});

describe("noise and echo", () => {
  type Case = [string, ProfileName, DenoiseBackend, Record<string, unknown> | null, string];
  const cases: Case[] = [
    ["studio", "studio", "rnnoise", null, "В студии локальное шумоподавление отключено"],
    ["auto, not live", "auto", "fallback", null, "Авто-режим использует RNNoise"],
    ["auto, live on DeepFilterNet", "auto", "rnnoise", { denoiseBackendRequested: "deepfilternet", denoiseBackendResolved: "deepfilternet" }, "Авто-режим использует DeepFilterNet"],
    ["auto, live without denoise", "auto", "rnnoise", { denoiseBackendRequested: "rnnoise", denoiseBackendResolved: "fallback" }, "Авто-режим временно без шумоподавления"],
    ["custom off", "custom", "fallback", null, "Шумоподавление выключено"],
    ["custom off, still running", "custom", "fallback", { denoiseBackendRequested: "fallback", denoiseBackendResolved: "rnnoise" }, "Отключаем шумоподавление..."],
    ["custom system, not live", "custom", "system", null, "Обычное шумоподавление активно"],
    ["custom system fell back", "custom", "system", { denoiseBackendRequested: "system", denoiseBackendResolved: "rnnoise", denoiseFallbackApplied: true }, "Обычное шумоподавление недоступно, используем RNNoise"],
    ["custom system fell back to none", "custom", "system", { denoiseBackendRequested: "system", denoiseBackendResolved: "fallback", denoiseFallbackApplied: true }, "Обычное шумоподавление временно недоступно"],
    ["custom DeepFilterNet without a model", "custom", "deepfilternet", { denoiseBackendRequested: "deepfilternet", denoiseBackendResolved: "rnnoise", denoiseFallbackApplied: true, denoiseModelLoadError: "model missing" }, "DeepFilterNet недоступен, используем RNNoise"],
    ["custom DeepFilterNet to system", "custom", "deepfilternet", { denoiseBackendRequested: "deepfilternet", denoiseBackendResolved: "system", denoiseFallbackApplied: true }, "DeepFilterNet недоступен, используем обычное шумоподавление"],
    ["custom DeepFilterNet to none", "custom", "deepfilternet", { denoiseBackendRequested: "deepfilternet", denoiseBackendResolved: "fallback", denoiseFallbackApplied: true }, "DeepFilterNet недоступен"],
    ["custom DeepFilterNet switching", "custom", "deepfilternet", { denoiseBackendRequested: "deepfilternet", denoiseBackendResolved: "rnnoise" }, "Переключаем на DeepFilterNet..."],
    ["custom DeepFilterNet, load error only", "custom", "deepfilternet", { denoiseBackendRequested: "deepfilternet", denoiseBackendResolved: "rnnoise", denoiseModelLoadError: "x" }, "DeepFilterNet выбран"],
    ["custom RNNoise active", "custom", "rnnoise", { denoiseBackendRequested: "rnnoise", denoiseBackendResolved: "rnnoise" }, "RNNoise активен"],
    ["custom RNNoise fell back", "custom", "rnnoise", { denoiseBackendRequested: "rnnoise", denoiseBackendResolved: "system", denoiseFallbackApplied: true }, "RNNoise временно недоступен"],
    ["custom RNNoise switching", "custom", "rnnoise", { denoiseBackendRequested: "rnnoise", denoiseBackendResolved: "fallback" }, "Переключаем на RNNoise..."],
    ["custom RNNoise, engine still on the old choice", "custom", "rnnoise", { denoiseBackendRequested: "system", denoiseBackendResolved: "system" }, "RNNoise выбран"],
  ];

  it.each(cases)("%s", (_name, profile, chosen, runtime, line) => {
    const s = runtime ? snapshot(runtime) : null;
    expect(denoiseStatusLine(profile, chosen, denoiseView(profile, chosen, s, s !== null))).toBe(line);
  });

  it("ignores a stale snapshot's backends", () => {
    const s = snapshot({ denoiseBackendRequested: "deepfilternet", denoiseBackendResolved: "rnnoise", denoiseFallbackApplied: true });
    expect(denoiseView("custom", "deepfilternet", s, false)).toEqual({ requested: "deepfilternet", resolved: "deepfilternet", fallbackApplied: false, loadError: "", switching: false });
  });

  it.each([
    ["studio verified", "studio", { studioRawVerified: true }, true, "Локальная обработка отключена. Если звук все еще плохой, это уже ограничение браузера, системы или устройства."],
    ["studio with a reason", "studio", { studioRawReason: "AGC forced" }, true, "AGC forced"],
    ["studio, nothing known", "studio", null, false, "Студия старается дать максимально настоящий сигнал, но среда не всегда гарантирует полностью сырой сигнал."],
    ["auto", "auto", null, false, "Этим модулем управляет профиль «Изоляция голоса». Для ручного выбора переключитесь в «Пользовательский»."],
    ["custom load error", "custom", { denoiseModelLoadError: "no model" }, true, "no model"],
    ["custom risk", "custom", { denoisePerformanceRisk: "slow CPU", denoiseFallbackApplied: true }, true, "slow CPU"],
    ["custom fallback reason", "custom", { denoiseFallbackApplied: true, dspPolicyReason: "why" }, true, "why"],
    ["custom fallback, no reason", "custom", { denoiseFallbackApplied: true }, true, "Система выбрала совместимый путь без разрыва микрофона."],
    ["custom live", "custom", {}, true, "Выбранный режим управляет тем, как очищается голос перед отправкой в канал."],
    ["custom not live", "custom", null, false, "Режим сохранён. При следующем захвате микрофона движок применит его и покажет фактический backend."],
  ] as const)("explanation: %s", (_n, profile, runtime, live, text) => {
    const s = runtime ? snapshot(runtime) : null;
    expect(denoiseExplanation(profile, denoiseView(profile, "rnnoise", s, live), s, live)).toBe(text);
  });

  it("chips, echo and the denoise choice", () => {
    expect([denoiseModeChip("studio", "rnnoise"), denoiseModeChip("auto", "system"), denoiseModeChip("custom", "fallback")]).toEqual([
      "Отключено в Студии",
      "Управляется профилем",
      "Выключено",
    ]);
    expect(echoView("studio", true, null)).toMatchObject({ disabled: true, shownOn: false });
    expect(echoView("auto", true, null)).toMatchObject({ disabled: true, badge: "Управляется профилем" });
    expect(echoView("custom", true, snapshot({ echoPolicyReason: "aec3" })).description).toBe("aec3");
    expect(echoView("custom", false, null).description).toBe("При выключении система не пытается подавлять отражения от колонок.");
    updateVoicePrefs({ selectedProfile: "custom" });
    updateVoicePrefs(denoiseChoicePatch("system"));
    expect(readVoicePrefs()).toMatchObject({ denoiseBackend: "system", standardProcessing: true, noiseSuppression: true, autoGainControl: true });
    updateVoicePrefs(denoiseChoicePatch("deepfilternet"));
    expect(readVoicePrefs()).toMatchObject({ denoiseBackend: "deepfilternet", standardProcessing: false, noiseSuppression: false, autoGainControl: false });
  });
});

function graph() {
  const dispose = vi.fn(() => {});
  const g: MicTestGraph = { context: { state: "running", resume: vi.fn(async () => {}) } as unknown as AudioContext, analyser: {} as AnalyserNode, stream: {} as MediaStream, dispose };
  return Object.assign(g, { dispose });
}

function fakeRecorder() {
  const rec: RecorderLike & { created?: string } = {
    state: "inactive",
    ondataavailable: null,
    onstop: null,
    start() {
      rec.state = "recording";
    },
    stop() {
      rec.state = "inactive";
    },
  };
  return rec;
}

function testMedia(over: Partial<TestMedia> = {}) {
  const recorders: (RecorderLike & { mimeType?: string })[] = [];
  const graphs: ReturnType<typeof graph>[] = [];
  const media: TestMedia = {
    getUserMedia: vi.fn(async () => stream()),
    createGraph: () => {
      const g = graph();
      graphs.push(g);
      return g;
    },
    readLevel: () => 42,
    recorder: {
      isTypeSupported: (t) => t === "audio/webm",
      create: (_s, mimeType) => {
        const r = Object.assign(fakeRecorder(), { mimeType });
        recorders.push(r);
        return r;
      },
    },
    createObjectURL: vi.fn(() => "blob:rec"),
    revokeObjectURL: vi.fn(),
    createAudio: vi.fn(),
    ...over,
  };
  return { media, recorders, graphs };
}

describe("microphone test", () => {
  it.each(["connected", "connecting"])("is refused while a call is %s", async (connectionState) => {
    const { media } = testMedia();
    const stopMonitor = vi.fn();
    const test = createMicTest({ media, env: env(), prefs: readVoicePrefs, snapshot: () => snapshot({ connectionState }), stopMonitor, onChange: () => {}, now: () => NOW, pageStartedAt: NOW - 60_000 });
    await test.start();
    expect(test.view()).toMatchObject({ state: "idle", error: "Во время активного звонка проверка микрофона недоступна." });
    expect(media.getUserMedia).not.toHaveBeenCalled();
    expect(stopMonitor).not.toHaveBeenCalled();
    expect(testHint("idle", true, "auto")).toBe("Во время активного звонка проверка микрофона недоступна, чтобы не мешать живому каналу.");
  });

  // A record this page wrote, or one written in the last 4 s (another tab), is a call; one left by an earlier page is not.
  it.each([
    { name: "written by this page a minute ago", processorAttached: false, age: 60_000, pageAge: 120_000, refused: true },
    { name: "written by another tab 1 s ago", processorAttached: true, age: 1000, pageAge: 500, refused: true },
    { name: "left by an earlier page", processorAttached: true, age: 60_000, pageAge: 5000, refused: false },
    { name: "left by an earlier page moments before a reload", processorAttached: false, age: 4500, pageAge: 2000, refused: false },
  ])("a connected record $name: refused $refused", async ({ processorAttached, age, pageAge, refused }) => {
    const { media } = testMedia();
    const record = typedSnapshot({ updatedAt: NOW - age, runtime: { processorAttached, connectionState: "connected" } });
    const test = createMicTest({ media, env: env(), prefs: readVoicePrefs, snapshot: () => record, stopMonitor: vi.fn(), onChange: () => {}, now: () => NOW, pageStartedAt: NOW - pageAge });
    await test.start();
    expect(test.view().state).toBe(refused ? "idle" : "recording");
    test.dispose();
  });

  it("lets a superseded or abandoned start release its microphone and start nothing", async () => {
    vi.useFakeTimers();
    const asked: { resolve: (s: MediaStream) => void; stream: ReturnType<typeof stream> }[] = [];
    const getUserMedia = vi.fn(
      () =>
        new Promise<MediaStream>((resolve) => {
          asked.push({ resolve, stream: stream() });
        }),
    );
    const readLevel = vi.fn(() => 42);
    const { media, recorders, graphs } = testMedia({ getUserMedia, readLevel });
    const test = createMicTest({ media, env: env(), prefs: readVoicePrefs, snapshot: () => null, stopMonitor: vi.fn(), onChange: () => {} });
    // A double click: the first answer arrives after the second request.
    const first = test.start();
    const second = test.start();
    asked[0].resolve(asked[0].stream);
    asked[1].resolve(asked[1].stream);
    await Promise.all([first, second]);
    expect(asked[0].stream.track.stop).toHaveBeenCalled();
    expect(asked[1].stream.track.stop).not.toHaveBeenCalled();
    expect([recorders.length, graphs.length]).toEqual([1, 1]);
    expect(test.view().state).toBe("recording");

    // Leaving the tab while the browser asks for access.
    const third = test.start();
    test.dispose();
    asked[2].resolve(asked[2].stream);
    await third;
    expect(asked[2].stream.track.stop).toHaveBeenCalled();
    expect([recorders.length, graphs.length]).toEqual([1, 1]);
    expect(test.view().state).toBe("idle");
    readLevel.mockClear();
    vi.advanceTimersByTime(1000);
    expect(readLevel).not.toHaveBeenCalled();
  });

  it("records with the first supported type, samples every 90 ms, and becomes playable", async () => {
    vi.useFakeTimers();
    const readLevel = vi.fn(() => 42);
    const { media, recorders, graphs } = testMedia({ readLevel });
    const test = createMicTest({ media, env: env(), prefs: readVoicePrefs, snapshot: () => null, stopMonitor: vi.fn(), onChange: () => {} });
    await test.start();
    expect(test.view().state).toBe("recording");
    expect(recorders[0].mimeType).toBe("audio/webm");
    vi.advanceTimersByTime(180);
    expect(readLevel).toHaveBeenCalledTimes(2);
    expect(test.view().level).toBe(42);
    test.stop();
    expect(test.view().state).toBe("processing");
    recorders[0].ondataavailable!({ data: new Blob(["abc"]) });
    recorders[0].onstop!();
    expect(test.view()).toMatchObject({ state: "ready", url: "blob:rec" });
    expect(graphs[0].dispose).toHaveBeenCalled();
    vi.advanceTimersByTime(500);
    expect(readLevel).toHaveBeenCalledTimes(2);
    test.dispose();
    expect(media.revokeObjectURL).toHaveBeenCalledWith("blob:rec");
  });

  it("reports an empty recording and a missing recorder", async () => {
    const { media, recorders } = testMedia();
    const test = createMicTest({ media, env: env(), prefs: readVoicePrefs, snapshot: () => null, stopMonitor: vi.fn(), onChange: () => {} });
    await test.start();
    test.stop();
    recorders[0].onstop!();
    expect(test.view()).toMatchObject({ state: "idle", error: "Не удалось сохранить локальную запись микрофона" });
    const bare = testMedia({ recorder: undefined });
    const t2 = createMicTest({ media: bare.media, env: env(), prefs: readVoicePrefs, snapshot: () => null, stopMonitor: vi.fn(), onChange: () => {} });
    await t2.start();
    expect(t2.view()).toMatchObject({ state: "idle", error: "Браузер не поддерживает локальную запись микрофона" });
  });
});

describe("speaker test", () => {
  const audioContext = () => fakeAudioContext({ state: "running", currentTime: 1 });

  function element(sink?: () => Promise<void>) {
    return { srcObject: null, play: vi.fn(async () => {}), pause: vi.fn(), ...(sink ? { setSinkId: vi.fn(sink) } : {}) } as unknown as HTMLAudioElement;
  }

  it("plays the melody at the effective gain, repeats it, and follows volume changes", async () => {
    vi.useFakeTimers();
    updateVoicePrefs({ speakerVolume: 80, speakerBoost: 150 });
    const a = audioContext();
    const test = createSpeakerTest({
      media: { createContext: () => a.ctx as unknown as AudioContext, createAudio: () => element(async () => {}) },
      env: env(),
      prefs: readVoicePrefs,
      onChange: () => {},
    });
    await test.start();
    expect(test.view()).toEqual({ running: true, notice: "", error: "" });
    expect(a.gains[0].gain.value).toBeCloseTo(1.2);
    expect(a.oscillators.map((o) => o.frequency.setValueAtTime.mock.calls[0][0])).toEqual([523.25, 659.25, 783.99, 659.25, 587.33, 698.46]);
    expect(a.oscillators[0].start.mock.calls[0][0]).toBeCloseTo(1.04);
    expect(a.oscillators[1].start.mock.calls[0][0]).toBeCloseTo(1.31);
    expect(MELODY_REPEAT_MS).toBeCloseTo(1910);
    vi.advanceTimersByTime(1909);
    expect(a.oscillators).toHaveLength(6);
    vi.advanceTimersByTime(1);
    expect(a.oscillators).toHaveLength(12);
    test.updateGain({ speakerVolume: 50, speakerBoost: 100 });
    expect(a.gains[0].gain.value).toBe(0.5);
    test.stop();
    expect(a.ctx.close).toHaveBeenCalled();
    vi.advanceTimersByTime(5000);
    expect(a.oscillators).toHaveLength(12);
  });

  it.each([
    ["a page from 127.0.0.1", { pageHostName: "127.0.0.1" }, async () => {}, "Этот браузер не поддерживает выбор устройства вывода звука."],
    ["a refused output", {}, () => Promise.reject(new Error("NotFound")), "Не удалось применить выбранный выход. Браузер оставил системный."],
  ])("goes on with a notice on %s", async (_n, over, sink, notice) => {
    const a = audioContext();
    const test = createSpeakerTest({ media: { createContext: () => a.ctx as unknown as AudioContext, createAudio: () => element(sink) }, env: env(over), prefs: readVoicePrefs, onChange: () => {} });
    await test.start();
    expect(test.view()).toEqual({ running: true, notice, error: "" });
    test.stop();
  });

  it("plays one melody when started twice before the first start is done, and nothing when stopped meanwhile", async () => {
    vi.useFakeTimers();
    const contexts: ReturnType<typeof audioContext>[] = [];
    const test = createSpeakerTest({
      media: {
        createContext: () => {
          contexts.push(audioContext());
          return contexts[contexts.length - 1].ctx as unknown as AudioContext;
        },
        createAudio: () => element(async () => {}),
      },
      env: env(),
      prefs: readVoicePrefs,
      onChange: () => {},
    });
    const tones = () => contexts.reduce((n, c) => n + c.oscillators.length, 0);
    await Promise.all([test.start(), test.start()]);
    expect(contexts).toHaveLength(1);
    expect(tones()).toBe(6);
    vi.advanceTimersByTime(MELODY_REPEAT_MS);
    expect(tones()).toBe(12);
    test.stop();

    const pending = test.start();
    test.stop();
    await pending;
    expect(test.view().running).toBe(false);
    vi.advanceTimersByTime(5000);
    expect(tones()).toBe(12);
  });

  it("fails without audio contexts or when playback fails", async () => {
    const none = createSpeakerTest({ media: { createContext: undefined, createAudio: () => element() }, env: env(), prefs: readVoicePrefs, onChange: () => {} });
    await none.start();
    expect(none.view().error).toBe("Браузер не поддерживает локальный тест динамиков");
    const a = audioContext();
    const el = element(async () => {});
    (el.play as ReturnType<typeof vi.fn>).mockRejectedValue(new Error("autoplay"));
    const broken = createSpeakerTest({ media: { createContext: () => a.ctx as unknown as AudioContext, createAudio: () => el }, env: env(), prefs: readVoicePrefs, onChange: () => {} });
    await broken.start();
    expect(broken.view()).toMatchObject({ running: false, error: "Не удалось запустить тест динамиков" });
    expect(a.ctx.close).toHaveBeenCalled();
  });

  it("lists outputs from localhost but not from 127.0.0.1", () => {
    expect(speakerMenuSelection(env(), "spk")).toBe("spk");
    expect(speakerMenuSelection(env({ pageHostName: "127.0.0.1" }), "spk")).toBe("default");
  });
});

describe("live monitor", () => {
  it("waits for a labelled microphone and an idle test", () => {
    expect(monitorShouldRun([{ label: "" }], "idle")).toBe(false);
    expect(monitorShouldRun([{ label: "Mic" }], "ready")).toBe(false);
    expect(monitorShouldRun([{ label: "Mic" }], "idle")).toBe(true);
  });

  it("samples every 90 ms, restarts on a preference change and stops when the labels go", async () => {
    vi.useFakeTimers();
    const { media, graphs } = testMedia();
    const levels: number[] = [];
    let visible: (() => void) | null = null;
    const monitor = createLiveMonitor({ media, onLevel: (l) => levels.push(l), onError: vi.fn(), onVisibility: (cb) => ((visible = cb), () => (visible = null)) });
    const mic = [{ label: "Mic" }];
    await monitor.sync(readVoicePrefs(), [{ label: "" }], "idle");
    expect(media.getUserMedia).not.toHaveBeenCalled();
    await monitor.sync(readVoicePrefs(), mic, "idle");
    await monitor.sync(readVoicePrefs(), mic, "idle");
    expect(media.getUserMedia).toHaveBeenCalledTimes(1);
    vi.advanceTimersByTime(270);
    expect(levels).toHaveLength(3);
    visible!();
    expect(levels).toHaveLength(4);
    await monitor.sync(updateVoicePrefs({ micVolume: 120 }), mic, "idle");
    expect(media.getUserMedia).toHaveBeenCalledTimes(2);
    expect(graphs[0].dispose).toHaveBeenCalled();
    await monitor.sync(readVoicePrefs(), [], "idle");
    expect(monitor.running()).toBe(false);
    expect(graphs[1].dispose).toHaveBeenCalled();
    vi.advanceTimersByTime(1000);
    expect(levels).toHaveLength(4);
  });
});

describe("live monitor failures", () => {
  it("clears its failure once it runs, and tries again on the next sync with the same settings", async () => {
    vi.useFakeTimers();
    const { media } = testMedia();
    (media.getUserMedia as ReturnType<typeof vi.fn>).mockRejectedValueOnce(new Error("Permission denied"));
    const errors: string[] = [];
    const monitor = createLiveMonitor({ media, onLevel: () => {}, onError: (e) => errors.push(e), onVisibility: () => () => {} });
    const prefs = readVoicePrefs();
    await monitor.sync(prefs, [{ label: "Mic" }], "idle");
    expect(errors).toEqual(["Permission denied"]);
    expect(monitor.running()).toBe(false);
    // A device refresh after access is granted hands in a fresh list.
    await monitor.sync(prefs, [{ label: "Mic" }], "idle");
    expect(media.getUserMedia).toHaveBeenCalledTimes(2);
    expect(monitor.running()).toBe(true);
    expect(errors[errors.length - 1]).toBe("");
    monitor.stop();
  });
});

describe("device section", () => {
  const devices = [
    { kind: "audioinput" as const, deviceId: "m1", label: "Mic" },
    { kind: "audiooutput" as const, deviceId: "o1", label: "" },
    { kind: "videoinput" as const, deviceId: "c1", label: "Cam" },
  ];

  it("lists the three kinds with their defaults and keeps both permission states", async () => {
    const section = await refreshDeviceSection(env({}, devices), async () => false);
    expect(section.inputs).toEqual([{ value: "default", label: "Системный микрофон" }, { value: "m1", label: "Mic" }]);
    expect(section.outputs).toEqual([{ value: "default", label: "Системный вывод" }, { value: "o1", label: "Системный вывод" }]);
    expect(section.cameras).toEqual([{ value: "default", label: "Системная камера" }, { value: "c1", label: "Cam" }]);
    expect(section.permissions.audioinput?.state).toBe("ready");
    expect(section.permissions.audiooutput?.state).toBe("prompt");
    expect((await refreshDeviceSection(env({ enumerateDevices: undefined }), async () => false)).error).toBe("Браузер не поддерживает выбор устройств.");
    expect((await refreshDeviceSection(env({ enumerateDevices: () => Promise.reject(new Error("boom")) }), async () => false)).error).toBe("boom");
  });

  it("reads a refused request as denied and reports the device-wide request", async () => {
    const refusing = env({ getUserMedia: () => Promise.reject(new Error("no")) });
    expect(await requestKindAccess(refusing, "audioinput")).toEqual({ state: "denied", message: "Доступ к микрофону не разрешён." });
    expect(await requestAllDevices(refusing)).toBe("Не удалось запросить доступ к микрофону и камере");
    expect(await requestAllDevices({ getUserMedia: undefined })).toBe("Браузер не поддерживает доступ к устройствам.");
    const gum = vi.fn(async (_c: MediaStreamConstraints) => stream());
    expect(await requestAllDevices({ getUserMedia: gum })).toBe("");
    expect(gum.mock.calls.map((c) => c[0])).toEqual([{ audio: true }, { video: true }]);
  });
});

describe("following preferences and diagnostics", () => {
  it("passes on preference changes once per changed text, from the event and from storage", () => {
    const seen: number[] = [];
    const stop = followVoicePrefs((p) => seen.push(p.speakerVolume));
    updateVoicePrefs({ speakerVolume: 50 });
    updateVoicePrefs({ speakerVolume: 50 });
    window.localStorage.setItem("vl:voicePrefs", JSON.stringify({ ...readVoicePrefs(), speakerVolume: 70 }));
    window.dispatchEvent(new StorageEvent("storage", { key: "vl:voicePrefs" }));
    stop();
    updateVoicePrefs({ speakerVolume: 10 });
    expect(seen).toEqual([50, 70]);
  });

  it("reads the diagnostics at start and throttles later events", () => {
    vi.useFakeTimers();
    const seen: (string | undefined)[] = [];
    const stop = followDiagnostics((s) => seen.push(s?.runtime.gateState), window, () => Date.now());
    writeVoiceDiagnostics({ runtime: { gateState: "open" } });
    writeVoiceDiagnostics({ runtime: { gateState: "closed" } });
    expect(seen).toEqual([undefined]);
    vi.advanceTimersByTime(480);
    expect(seen).toEqual([undefined, "closed"]);
    stop();
  });
});

describe("camera preview", () => {
  it("asks for the exact camera at 720p and reports failures", async () => {
    expect(cameraConstraints("default")).toEqual({ audio: false, video: { width: { ideal: 1280 }, height: { ideal: 720 } } });
    expect(cameraConstraints("c1").video).toMatchObject({ deviceId: { exact: "c1" } });
    const views: { stream: MediaStream | null; error: string }[] = [];
    const s = stream();
    const preview = createCameraPreview(async () => s, (v) => views.push(v));
    await preview.start("c1");
    expect(views[views.length - 1]?.stream).toBe(s);
    preview.stop();
    expect(s.track.stop).toHaveBeenCalled();
    const failing = createCameraPreview(() => Promise.reject(new Error("")), (v) => views.push(v));
    await failing.start("default");
    expect(views[views.length - 1]).toEqual({ stream: null, error: "Не удалось запустить камеру" });
  });
});
