// Options of the LiveKit room made for every join: calls get a fuller
// audio bitrate than server channels.
import { AudioPresets, VideoPresets } from "../../../platform/livekit/livekitPort";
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
      // The client's 720p camera preset with its 180p and 360p layers.
      videoEncoding: VideoPresets.h720.encoding,
      videoSimulcastLayers: [VideoPresets.h180, VideoPresets.h360],
      degradationPreference: "maintain-framerate" as const,
      backupCodec: true,
    },
    videoCaptureDefaults: { resolution: { width: 1280, height: 720, frameRate: 30 } },
  };
}
