// Options of the LiveKit room made for every join: calls get a fuller
// audio bitrate than server channels.
import { AudioPresets } from "../livekitPort";
import type { VoiceKind } from "./voiceConnection";

export const CALL_AUDIO_BITRATE = 98000;

export function voiceRoomOptions(kind: VoiceKind, pixelDensity: number | "screen" = "screen") {
  return {
    adaptiveStream: { pixelDensity, pauseVideoInBackground: true },
    dynacast: true,
    publishDefaults: {
      audioPreset: kind === "dm" ? { maxBitrate: CALL_AUDIO_BITRATE } : AudioPresets.speech,
      dtx: true,
      red: true,
      simulcast: true,
      videoEncoding: { maxBitrate: 1_700_000, maxFramerate: 30 },
      videoSimulcastLayers: [
        { width: 320, height: 180, encoding: { maxBitrate: 160_000, maxFramerate: 20 } },
        { width: 640, height: 360, encoding: { maxBitrate: 450_000, maxFramerate: 20 } },
      ],
      degradationPreference: "maintain-framerate" as const,
      backupCodec: true,
    },
    videoCaptureDefaults: { resolution: { width: 1280, height: 720, frameRate: 30 } },
  };
}
