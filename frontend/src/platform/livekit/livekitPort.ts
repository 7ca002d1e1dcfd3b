// The one module that reaches the LiveKit browser client. Unit tests replace
// it with a recording double; the voice and stream code import the
// client's values and types from here and nowhere else.
export { AudioPresets, LogLevel, Room, Room as LiveKitRoom, RoomEvent, Track, VideoPresets, VideoQuality, setLogLevel } from "livekit-client";
export type {
  RemoteParticipant,
  RemoteTrack,
  AudioCaptureOptions,
  AudioProcessorOptions,
  LocalAudioTrack,
  LocalTrackPublication,
  RemoteTrackPublication,
  RoomOptions,
  TrackProcessor,
  TrackPublishOptions,
} from "livekit-client";
