// The browser media surfaces the voice tab's tests use, injectable for tests.
import { captureConstraints } from "../engine/policy";
import { createMicTestGraph, type MicTestGraph } from "../engine/testGraph";
import { meterLevel } from "../engine/meter";
import { type VoicePrefs } from "../../../service/voice/voicePrefs";

export type RecorderLike = {
  state: string;
  ondataavailable: ((event: { data: Blob }) => void) | null;
  onstop: (() => void) | null;
  start(): void;
  stop(): void;
};

export type TestMedia = {
  getUserMedia?: (constraints: MediaStreamConstraints) => Promise<MediaStream>;
  createGraph: (stream: MediaStream, prefs: VoicePrefs) => MicTestGraph;
  readLevel: (graph: MicTestGraph) => number;
  // Absent when the browser has no media recorder.
  recorder?: {
    isTypeSupported(type: string): boolean;
    create(stream: MediaStream, mimeType?: string): RecorderLike;
  };
  createObjectURL: (blob: Blob) => string;
  revokeObjectURL: (url: string) => void;
  createAudio: (src?: string) => HTMLAudioElement;
  // Absent when the browser has no audio contexts.
  createContext?: () => AudioContext;
};

// The microphone opened with the browser processing flags of the current policy.
export function microphoneRequest(prefs: VoicePrefs): MediaStreamConstraints {
  return { audio: captureConstraints(prefs) as MediaTrackConstraints, video: false };
}

export function stopStream(stream: MediaStream | null | undefined): void {
  stream?.getTracks().forEach((t) => t.stop());
}

export function browserTestMedia(): TestMedia {
  const media = typeof navigator === "undefined" ? undefined : navigator.mediaDevices;
  // Each analyser keeps its own buffer and its last level (the meter falls slowly).
  const meters = new WeakMap<AnalyserNode, { data: Float32Array<ArrayBuffer>; level: number }>();
  return {
    getUserMedia: media?.getUserMedia ? (c) => media.getUserMedia(c) : undefined,
    createGraph: createMicTestGraph,
    readLevel: (graph) => {
      let meter = meters.get(graph.analyser);
      if (!meter) {
        meter = { data: new Float32Array(graph.analyser.fftSize), level: 0 };
        meters.set(graph.analyser, meter);
      }
      graph.analyser.getFloatTimeDomainData(meter.data);
      meter.level = meterLevel(meter.data, 1, meter.level);
      return meter.level;
    },
    recorder:
      typeof MediaRecorder === "undefined"
        ? undefined
        : {
            isTypeSupported: (type) => MediaRecorder.isTypeSupported(type),
            create: (stream, mimeType) => new MediaRecorder(stream, mimeType ? { mimeType } : undefined) as unknown as RecorderLike,
          },
    createObjectURL: (blob) => URL.createObjectURL(blob),
    revokeObjectURL: (url) => URL.revokeObjectURL(url),
    createAudio: (src) => new Audio(src),
    createContext: typeof AudioContext === "undefined" ? undefined : () => new AudioContext(),
  };
}
