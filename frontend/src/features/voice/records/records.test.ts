import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { readVoiceDiagnostics, writeVoiceDiagnostics } from "./diagnostics";
import { readParticipantPrefs, updateParticipantPrefs } from "./participantPrefs";
import { voiceDebug } from "../../../service/voice/debugCounters";
import { CalibrationSaver } from "./calibrationSaver";
import { playbackGain, readVoicePrefs, saveVoiceCalibration, updateVoicePrefs, VOICE_PREFS_KEY } from "../../../service/voice/voicePrefs";
import { clearVoiceUi, patchVoiceUi, publishVoiceUi, readVoiceUi, setVoiceUiLiveSink, subscribeVoiceUi, VOICE_UI_KEY } from "../../../service/voice/voiceUi";
import { pageEventNames } from "../../../service/pageEvents";

function events(name: string) {
  const seen: unknown[] = [];
  const listener = (e: Event) => seen.push((e as CustomEvent).detail);
  window.addEventListener(name, listener);
  return { seen, stop: () => window.removeEventListener(name, listener) };
}

beforeEach(() => window.localStorage.clear());
afterEach(() => setVoiceUiLiveSink(null));

describe("voice preferences", () => {
  it.each([
    {
      name: "studio forces raw processing whatever is stored",
      stored: { selectedProfile: "studio", noiseSuppression: true, profiles: { studio: { noiseSuppression: true, standardProcessing: true, denoiseBackend: "rnnoise" } } },
      expect: { selectedProfile: "studio", standardProcessing: false, noiseSuppression: false, autoGainControl: false, echoCancellation: false, adaptiveGain: false, denoiseBackend: "fallback" },
    },
    {
      name: "a legacy top-level volume reaches auto and custom, not studio",
      stored: { micVolume: 100 },
      check: (p: ReturnType<typeof readVoicePrefs>) => [p.profiles.auto.micVolume, p.profiles.custom.micVolume, p.profiles.studio.micVolume],
      values: [100, 100, 78],
    },
    {
      name: "unreadable and out-of-range values take defaults or are clamped",
      stored: { selectedProfile: "loud", microphoneId: "", noSoundWarningAfterMs: 50, profiles: { custom: { micVolume: 500, gateSmoothing: "x", denoiseBackend: "magic" } } },
      check: (p: ReturnType<typeof readVoicePrefs>) => [p.selectedProfile, p.microphoneId, p.noSoundWarningAfterMs, p.profiles.custom.micVolume, p.profiles.custom.gateSmoothing, p.profiles.custom.denoiseBackend],
      values: ["auto", "default", 800, 140, 0.76, "system"],
    },
    {
      name: "a denoise backend that is not a text takes the profile's default",
      stored: { profiles: { auto: { denoiseBackend: null }, custom: { denoiseBackend: 3 }, studio: { denoiseBackend: false } } },
      check: (p: ReturnType<typeof readVoicePrefs>) => [p.profiles.auto.denoiseBackend, p.profiles.custom.denoiseBackend, p.profiles.studio.denoiseBackend],
      values: ["rnnoise", "rnnoise", "fallback"],
    },
    {
      name: "no standard processing turns browser suppression and gain control off",
      stored: { selectedProfile: "custom", profiles: { custom: { standardProcessing: false, noiseSuppression: true, autoGainControl: true } } },
      expect: { noiseSuppression: false, autoGainControl: false, echoCancellation: true },
    },
  ])("$name", (c) => {
    window.localStorage.setItem(VOICE_PREFS_KEY, JSON.stringify(c.stored));
    const prefs = readVoicePrefs();
    if (c.expect) expect(prefs).toMatchObject(c.expect);
    if (c.check) expect(c.check(prefs)).toEqual(c.values);
  });

  it("reads all defaults from an unreadable record", () => {
    window.localStorage.setItem(VOICE_PREFS_KEY, "{oops");
    expect(readVoicePrefs()).toMatchObject({ selectedProfile: "auto", inputSensitivity: 32, speakerVolume: 92, micVolume: 78, denoiseBackend: "rnnoise" });
  });

  it("merges profile fields of an update into the chosen profile and announces it", () => {
    const changes = events(pageEventNames.voicePrefs);
    const auto = updateVoicePrefs({ inputSensitivity: 50, micVolume: 100, micMuted: true });
    // "auto" follows its calibration, so the sensitivity stays at 32.
    expect(auto).toMatchObject({ inputSensitivity: 32, micVolume: 100, micMuted: true });
    const custom = updateVoicePrefs({ selectedProfile: "custom", inputSensitivity: 50 });
    expect(custom).toMatchObject({ selectedProfile: "custom", inputSensitivity: 50, micVolume: 78, micMuted: true });
    expect(custom.profiles.auto.micVolume).toBe(100);
    expect(readVoicePrefs()).toEqual(custom);
    expect(changes.seen).toHaveLength(2);
    changes.stop();
  });

  it.each([
    { profile: "auto" as const, input: { noiseFloor: 40, adaptiveThreshold: 30 }, floor: 40, threshold: 56 },
    { profile: "auto" as const, input: { noiseFloor: 80, adaptiveThreshold: 90 }, floor: 72, threshold: 72 },
    { profile: "auto" as const, input: { noiseFloor: 2, adaptiveThreshold: 10 }, floor: 2, threshold: 24 },
    { profile: "custom" as const, input: { noiseFloor: 40, adaptiveThreshold: 30 }, floor: 40, threshold: 30 },
  ])("saves a $profile calibration $input", ({ profile, input, floor, threshold }) => {
    const prefs = saveVoiceCalibration(profile, { ...input, calibratedAt: "2026-12-16T00:00:00.000Z" });
    expect(prefs.profiles[profile].calibration).toEqual({ noiseFloor: floor, adaptiveThreshold: threshold, calibratedAt: "2026-12-16T00:00:00.000Z" });
  });

  it("saves the gate's calibration once settled, and writes the store only when it changes", () => {
    const changes = events(pageEventNames.voicePrefs);
    const saver = new CalibrationSaver();
    const stored = () => readVoicePrefs().profiles.auto.calibration;
    saver.attached(0);
    saver.offer("auto", 0, 21);
    saver.offer("auto", 30, 4001);
    saver.offer("auto", 30, 8002);
    saver.offer("custom", 12, 12003);
    expect(changes.seen).toHaveLength(1);
    expect(stored()).toMatchObject({ noiseFloor: 30, adaptiveThreshold: 46 });
    // The next join starts from the saved calibration, not from its first reports.
    saver.attached(20000);
    saver.offer("auto", 1, 20021);
    expect(stored()).toMatchObject({ noiseFloor: 30, adaptiveThreshold: 46 });
    saver.offer("auto", 31, 24100);
    expect(stored()).toMatchObject({ noiseFloor: 31, adaptiveThreshold: 47 });
    expect(changes.seen).toHaveLength(2);
    changes.stop();
  });

  it("computes the playback gain from volume and boost, limited to 0..2", () => {
    expect([playbackGain({ speakerVolume: 92, speakerBoost: 100 }), playbackGain({ speakerVolume: 200, speakerBoost: 200 }), playbackGain({ speakerVolume: -5, speakerBoost: 100 })]).toEqual([0.92, 2, 0]);
  });
});

describe("participant preferences", () => {
  it("merges, clamps and reads back entries; an unknown user is unmuted at 100", () => {
    expect(readParticipantPrefs("u1")).toEqual({ muted: false, volume: 100 });
    expect(updateParticipantPrefs("u1", { volume: 250 })).toEqual({ muted: false, volume: 200 });
    updateParticipantPrefs("u1", { muted: true });
    expect(readParticipantPrefs("u1")).toEqual({ muted: true, volume: 200 });
  });
});

describe("voice interface record", () => {
  it("keeps only typed fields and never stores the live part", () => {
    const live = vi.fn();
    setVoiceUiLiveSink({ publish: live, resetParticipants: vi.fn() });
    publishVoiceUi({ active: true, status: "connected", channelName: "Общий", participantCount: 2, speakingUserIds: ["b", "a"] });
    expect(JSON.parse(window.localStorage.getItem(VOICE_UI_KEY)!)).toEqual({ active: true, status: "connected", channelName: "Общий" });
    expect(live).toHaveBeenCalledWith({ participantCount: 2, speakingUserIds: ["a", "b"] });
    window.localStorage.setItem(VOICE_UI_KEY, JSON.stringify({ active: "yes", status: "lost", scope: "x", voicePriorityMode: "protected", serverName: "S" }));
    expect(readVoiceUi()).toEqual({ scope: "server", voicePriorityMode: "protected", serverName: "S" });
  });

  it("writes and announces only when the stable part changes; subscribers see only new values", () => {
    const changes = events(pageEventNames.voiceUi);
    const seen: unknown[] = [];
    const stop = subscribeVoiceUi((r) => r.micMuted, (v) => seen.push(v));
    const debug = voiceDebug();
    debug.reset();
    setVoiceUiLiveSink({ publish: vi.fn(), resetParticipants: vi.fn() });
    publishVoiceUi({ active: true, micMuted: false });
    publishVoiceUi({ active: true, micMuted: false, participantCount: 3 });
    patchVoiceUi({ micMuted: true });
    patchVoiceUi({ channelName: "Общий" });
    expect(changes.seen).toHaveLength(3);
    // Counted where the console reads them, bytes in UTF-8.
    const written = ['{"active":true,"micMuted":false}', '{"active":true,"micMuted":true}', '{"active":true,"micMuted":true,"channelName":"Общий"}'];
    expect(window.localStorage.getItem(VOICE_UI_KEY)).toBe(written[2]);
    expect((window as unknown as { __VL_VOICE_DEBUG__: unknown }).__VL_VOICE_DEBUG__).toBe(debug);
    expect(debug.snapshot()).toMatchObject({
      voiceUiStableWrites: 3,
      voiceUiStableEventDispatches: 3,
      voiceUiStableBytes: written.reduce((sum, t) => sum + new TextEncoder().encode(t).length, 0),
      voiceUiLiveWrites: 1,
      voiceUiLiveEventDispatches: 1,
      voiceUiLiveBytes: '{"participantCount":3}'.length,
    });
    expect(seen).toEqual([false, true]);
    clearVoiceUi();
    expect(window.localStorage.getItem(VOICE_UI_KEY)).toBeNull();
    expect(seen).toEqual([false, true, undefined]);
    expect(changes.seen).toHaveLength(4);
    expect(debug.snapshot()).toMatchObject({ voiceUiStableWrites: 4, voiceUiStableEventDispatches: 4 });
    // Clearing again finds nothing stored: no event, nothing counted.
    clearVoiceUi();
    expect(changes.seen).toHaveLength(4);
    expect(debug.snapshot()).toMatchObject({ voiceUiStableWrites: 4, voiceUiStableEventDispatches: 4 });
    stop();
    changes.stop();
  });
});

describe("diagnostics snapshot", () => {
  it("stores, reads and removes the snapshot, announcing each write", () => {
    const changes = events(pageEventNames.voiceAudioDiagnostics);
    expect(readVoiceDiagnostics()).toBeNull();
    writeVoiceDiagnostics({ connected: true });
    expect(readVoiceDiagnostics()).toEqual({ connected: true });
    writeVoiceDiagnostics(null);
    expect(readVoiceDiagnostics()).toBeNull();
    expect(changes.seen).toEqual([{ connected: true }, null]);
    changes.stop();
  });
});
