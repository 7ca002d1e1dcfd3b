// A recording stand-in for the LiveKit port in unit tests: the few client
// values the voice code reads, and a room whose local participant records
// every call the microphone controller makes.
import type { MicProcessor, MicPublication, MicRoom, MicTrack } from "./publication/roomSurface";

export const Track = { Source: { Microphone: "microphone" } };
export const AudioPresets = { speech: { maxBitrate: 24000 } };

export type RoomDouble = MicRoom & {
  calls: string[];
  track: MicTrack & { processor?: MicProcessor };
  failProcessor: Error | null;
  withoutProcessorApi(): void;
  settings: MediaTrackSettings;
};

export function createRoomDouble(): RoomDouble {
  const calls: string[] = [];
  let publication: MicPublication | undefined;
  const settings: MediaTrackSettings = { deviceId: "default", noiseSuppression: false, echoCancellation: false, autoGainControl: false, sampleRate: 48000, channelCount: 1 };
  const media = { id: "track-1", readyState: "live", getSettings: () => settings, getConstraints: () => ({ deviceId: { exact: "default" } }) } as unknown as MediaStreamTrack;
  const room = {
    calls,
    settings,
    failProcessor: null as Error | null,
    state: "connected",
  } as RoomDouble;
  const track: RoomDouble["track"] = {
    sid: "TR_1",
    mediaStreamTrack: media,
    async restartTrack(options) {
      calls.push(`restart:${JSON.stringify(options?.deviceId)}`);
    },
    async unmute() {
      if (publication) publication.isMuted = false;
      calls.push("unmute");
    },
    async setProcessor(processor: never) {
      if (room.failProcessor) throw room.failProcessor;
      track.processor = processor as MicProcessor;
      calls.push(`setProcessor:${(processor as MicProcessor).name}`);
    },
    async stopProcessor() {
      track.processor = undefined;
      calls.push("stopProcessor");
    },
    getProcessor: () => track.processor,
  };
  room.track = track;
  room.withoutProcessorApi = () => {
    delete track.setProcessor;
  };
  room.localParticipant = {
    getTrackPublication: () => publication,
    async setMicrophoneEnabled(enabled, options) {
      calls.push(`mic:${enabled ? "on" : "off"}:${JSON.stringify(options?.deviceId)}`);
      if (enabled) publication = { trackSid: "PUB_1", isMuted: false, track };
      else if (publication) publication.isMuted = true;
    },
    async setAttributes(attributes) {
      calls.push(`attr:${attributes.vl_voice_gate}`);
    },
  };
  return room;
}
