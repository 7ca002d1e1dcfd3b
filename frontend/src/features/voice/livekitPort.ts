// The one module that reaches the LiveKit browser client. Unit tests replace
// it with a recording double; everything else in the voice code imports the
// client's values and types from here.
export { AudioPresets, LogLevel, Room, RoomEvent, Track, VideoPresets, setLogLevel } from "livekit-client";
export type {
  AudioCaptureOptions,
  AudioProcessorOptions,
  LocalAudioTrack,
  LocalTrackPublication,
  RemoteTrack,
  RemoteTrackPublication,
  RoomOptions,
  TrackProcessor,
  TrackPublishOptions,
} from "livekit-client";
