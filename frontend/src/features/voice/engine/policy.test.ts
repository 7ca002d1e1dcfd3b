import { beforeEach, describe, expect, it, vi } from "vitest";
import { readVoicePrefs, updateVoicePrefs, type VoicePrefs } from "../../../service/voice/voicePrefs";
import { meterLevel } from "./meter";
import { captureConstraints, cpuClassOf, engineConfig, initialDenoiseDescriptor, microphonePublishOptions, processingPolicy, type DeviceCapabilities, type PolicyInput } from "./policy";

vi.mock("../../../platform/livekit/livekitPort", () => ({ AudioPresets: { speech: { maxBitrate: 24000 } } }));

const caps = (cores: number, worklet = true, wasm = true): DeviceCapabilities => ({ supportsAudioWorklet: worklet, supportsWasm: wasm, hardwareConcurrency: cores, cpuClass: cpuClassOf(cores) });
const linux = "Mozilla/5.0 (X11; Linux x86_64) Chrome/102";
const mac = "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) Chrome/120";
const input = (over: Partial<PolicyInput>): PolicyInput => ({ selectedProfile: "custom", microphoneId: "default", denoiseBackend: "rnnoise", standardProcessing: true, noiseSuppression: true, echoCancellation: true, autoGainControl: true, ...over });

beforeEach(() => window.localStorage.clear());

describe("processing policy", () => {
  it.each([
    { name: "auto runs RNNoise whatever is stored", in: input({ selectedProfile: "auto", denoiseBackend: "system" }), caps: caps(8), out: { effectiveBackend: "rnnoise", dspPolicyReason: "RNNoise selected as primary local denoise backend", browserNoiseSuppression: false, browserAutoGainControl: false } },
    { name: "studio runs no local denoise", in: input({ selectedProfile: "studio" }), caps: caps(8), out: { requestedBackend: "fallback", effectiveBackend: "fallback", dspPolicyReason: "noise suppression disabled", preferLocalLimiter: false } },
    { name: "DeepFilterNet on 2 cores is downgraded", in: input({ denoiseBackend: "deepfilternet" }), caps: caps(2), out: { effectiveBackend: "rnnoise", dspPolicyReason: "DeepFilterNet downgraded to RNNoise on current device", denoiseFallbackApplied: true, denoiseCpuHint: "2 logical cores (low)" } },
    { name: "DeepFilterNet on 4 cores runs with the mid-class risk", in: input({ denoiseBackend: "deepfilternet" }), caps: caps(4), out: { effectiveBackend: "deepfilternet", denoisePerformanceRisk: "DeepFilterNet may increase local latency on mid-class devices", denoiseFallbackApplied: false } },
    { name: "no worklets: local backends go to the browser", in: input({ denoiseBackend: "rnnoise" }), caps: caps(8, false), out: { effectiveBackend: "system", browserNoiseSuppression: true, dspPolicyReason: "AudioWorklet/WASM unavailable, falling back to browser or raw path", denoiseFallbackApplied: true } },
    { name: "no wasm and no standard processing: raw path", in: input({ standardProcessing: false }), caps: caps(8, true, false), out: { effectiveBackend: "fallback", denoiseFallbackApplied: true } },
    { name: "system backend asks the browser", in: input({ denoiseBackend: "system", autoGainControl: false }), caps: caps(8), out: { effectiveBackend: "system", browserNoiseSuppression: true, browserAutoGainControl: false, dspPolicyReason: "browser noise suppression path selected" } },
  ])("$name", (c) => {
    expect(processingPolicy(c.in, c.caps, linux)).toMatchObject({ dspConflictResolved: true, ...c.out });
  });

  it.each([
    { name: "off", in: input({ echoCancellation: false }), caps: caps(8), ua: linux, out: { effectiveBackend: "none", browserEchoCancellation: false, echoCancellationActive: false } },
    { name: "worklets: the page's canceller over the browser's", in: input({}), caps: caps(8), ua: linux, out: { effectiveBackend: "advanced", browserEchoCancellation: true, echoCancellationActive: true, echoPolicyReason: "advanced echo cancellation is active" } },
    { name: "before DeepFilterNet", in: input({ denoiseBackend: "deepfilternet" }), caps: caps(8), ua: linux, out: { echoPolicyReason: "advanced echo cancellation is active before DeepFilterNet denoise" } },
    { name: "Mac default microphone uses the browser's", in: input({}), caps: caps(8), ua: mac, out: { effectiveBackend: "system", browserEchoCancellation: true, echoFallbackApplied: true } },
    { name: "no worklets", in: input({}), caps: caps(8, false), ua: linux, out: { effectiveBackend: "system", echoPolicyReason: "advanced echo backend is unavailable on this browser, using internal compatibility fallback" } },
  ])("echo: $name", (c) => {
    expect(processingPolicy(c.in, c.caps, c.ua).echoPolicy).toMatchObject(c.out);
  });

  it("describes the initial denoise stage for each backend", () => {
    expect(initialDenoiseDescriptor("fallback", caps(8))).toMatchObject({ id: "fallback", active: false, reason: "fallback" });
    expect(initialDenoiseDescriptor("system", caps(8))).toMatchObject({ id: "system", active: false, reason: "browser constraints" });
    expect(initialDenoiseDescriptor("deepfilternet", caps(2))).toMatchObject({ requestedId: "deepfilternet", id: "rnnoise", active: true, fallbackApplied: true, modelLoaded: false, deviceClass: "low" });
  });
});

describe("engine configuration", () => {
  function prefsWith(setup: () => void): VoicePrefs {
    setup();
    return readVoicePrefs();
  }

  it.each([
    {
      name: "auto calibration floor 40 and threshold 30 with no close threshold",
      prefs: () =>
        prefsWith(() =>
          window.localStorage.setItem("vl:voicePrefs", JSON.stringify({ profiles: { auto: { gateCloseThreshold: 0, calibration: { noiseFloor: 40, adaptiveThreshold: 30 } } } })),
        ),
      out: { openThreshold: 56, closeThreshold: 48, noiseFloor: 40 },
    },
    { name: "a volume of 140 is a gain of 1.79", prefs: () => prefsWith(() => updateVoicePrefs({ selectedProfile: "custom", micVolume: 140 })), out: { gain: 140 / 78, profile: "custom", openThreshold: 0, closeThreshold: 0 } },
    { name: "unity gain at 78; close threshold limited by open", prefs: () => prefsWith(() => updateVoicePrefs({ selectedProfile: "custom", inputSensitivity: 30, gateCloseThreshold: 50 })), out: { gain: 1, openThreshold: 30, closeThreshold: 30 } },
    { name: "studio never adapts its gain", prefs: () => prefsWith(() => updateVoicePrefs({ selectedProfile: "studio", adaptiveGain: true })), out: { adaptiveGain: false, denoiseBackend: "fallback" } },
  ])("$name", (c) => {
    expect(engineConfig(c.prefs(), linux)).toMatchObject(c.out);
  });

  it("marks the laptop and Mac paths only for the default microphone", () => {
    const prefs = readVoicePrefs();
    expect(engineConfig(prefs, mac)).toMatchObject({ macBuiltInMicPath: true, laptopMicPolicyActive: true });
    expect(engineConfig(prefs, "Mozilla/5.0 (Windows NT 10.0)")).toMatchObject({ macBuiltInMicPath: false, laptopMicPolicyActive: true });
    expect(engineConfig({ ...prefs, microphoneId: "usb-1" }, mac)).toMatchObject({ macBuiltInMicPath: false, laptopMicPolicyActive: false });
  });
});

describe("capture constraints and publish options", () => {
  it("asks the browser only for what the policy leaves to it, and only where supported", () => {
    const prefs = updateVoicePrefs({ selectedProfile: "custom", denoiseBackend: "system", microphoneId: "  mic-2 " });
    expect(captureConstraints(prefs, { noiseSuppression: true, echoCancellation: true }, caps(8), linux)).toEqual({
      channelCount: 1,
      deviceId: { exact: "mic-2" },
      noiseSuppression: true,
      // the browser cancels echo under the page's own stage
      echoCancellation: true,
    });
    const auto = updateVoicePrefs({ selectedProfile: "auto", microphoneId: "default" });
    expect(captureConstraints(auto, { noiseSuppression: true, echoCancellation: true, autoGainControl: true }, caps(8), mac)).toEqual({
      channelCount: 1,
      deviceId: "default",
      noiseSuppression: false,
      autoGainControl: false,
      echoCancellation: true,
    });
    expect(microphonePublishOptions()).toEqual({ audioPreset: { maxBitrate: 24000 }, dtx: true, red: true });
  });
});

describe("level meter", () => {
  const dc = (amplitude: number) => new Float32Array(64).fill(amplitude);
  const atDb = (db: number) => dc(Math.pow(10, db / 20) / 1.18);
  it.each([
    { name: "-72 dBFS is 0", samples: atDb(-72), gain: undefined, previous: undefined, level: 0 },
    { name: "silence is 0", samples: dc(0), gain: undefined, previous: undefined, level: 0 },
    { name: "-18 dBFS is 100", samples: atDb(-18), gain: undefined, previous: undefined, level: 100 },
    { name: "above full scale stays 100", samples: dc(1), gain: 3, previous: undefined, level: 100 },
    { name: "a gain of 0 silences", samples: dc(0.5), gain: 0, previous: undefined, level: 0 },
    { name: "8-bit samples centre at 128", samples: new Uint8Array(64).fill(128), gain: undefined, previous: undefined, level: 0 },
    { name: "rising moves 58 %", samples: atDb(-18), gain: undefined, previous: 0, level: 58 },
    { name: "falling moves 14 %", samples: dc(0), gain: undefined, previous: 100, level: 86 },
  ])("$name", ({ samples, gain, previous, level }) => {
    expect(meterLevel(samples, gain, previous)).toBe(level);
  });
});
