// A recording stand-in for the LiveKit port in unit tests: the few client
// values the voice code reads, and a room whose local participant records
// every call the microphone controller makes. It keeps the client's rules
// for the microphone: turning it on publishes a new track only when there
// is no publication (else it unmutes the one there is, whatever the
// options say), turning it off mutes the publication, and only a restart
// changes what the track captures.
import type { AudioCaptureOptions } from "./livekitPort";
import type { MicProcessor, MicPublication, MicRoom, MicTrack } from "./micRoom";

export const Track = { Source: { Microphone: "microphone" } };
export const AudioPresets = { speech: { maxBitrate: 24000 } };

export type RoomDouble = MicRoom & {
  calls: string[];
  track: MicTrack & { processor?: MicProcessor };
  failProcessor: Error | null;
  withoutProcessorApi(): void;
  settings: MediaTrackSettings;
  // The device the microphone track captures now ("" before the first capture).
  capturedDevice(): string;
  // Devices a capture finds; an exact request for another one is refused as
  // the browser refuses it. Empty means every device is there.
  devices: Set<string>;
};

function requestedDevice(options?: AudioCaptureOptions): { id: string; exact: boolean } {
  const d = options?.deviceId as ConstrainDOMString | undefined;
  if (typeof d === "string") return { id: d, exact: false };
  if (d && typeof d === "object" && !Array.isArray(d)) {
    const exact = (d as ConstrainDOMStringParameters).exact;
    if (typeof exact === "string") return { id: exact, exact: true };
    const ideal = (d as ConstrainDOMStringParameters).ideal;
    if (typeof ideal === "string") return { id: ideal, exact: false };
  }
  return { id: "default", exact: false };
}

function overconstrained(): Error {
  const err = new Error("Requested device not found");
  err.name = "OverconstrainedError";
  return err;
}

export function createRoomDouble(): RoomDouble {
  const calls: string[] = [];
  let publication: MicPublication | undefined;
  let captures = 0;
  let captured = "";
  const settings: MediaTrackSettings = { deviceId: "default", noiseSuppression: false, echoCancellation: false, autoGainControl: false, sampleRate: 48000, channelCount: 1 };
  const media = { id: "track-1", readyState: "live", getSettings: () => settings, getConstraints: () => ({ deviceId: { exact: captured || "default" } }) } as unknown as MediaStreamTrack & { id: string };
  const room = {
    calls,
    settings,
    failProcessor: null as Error | null,
    state: "connected",
    devices: new Set<string>(),
  } as RoomDouble;
  room.capturedDevice = () => captured;

  // What getUserMedia does for the track: a new media track on the device.
  const capture = (options?: AudioCaptureOptions) => {
    const { id, exact } = requestedDevice(options);
    const present = room.devices.size === 0 || room.devices.has(id);
    if (!present && exact) throw overconstrained();
    captured = present ? id : "default";
    settings.deviceId = captured;
    captures += 1;
    (media as { readyState: string }).readyState = "live";
    (media as { id: string }).id = `track-${captures}`;
  };

  // While a processor is attached the client publishes (and names as the
  // track's media) the processor's output, not the capture.
  const processed = { id: "processed-1", readyState: "live", getSettings: () => ({ deviceId: "WebAudio-processed" }), getConstraints: () => ({}) } as unknown as MediaStreamTrack;
  const track: RoomDouble["track"] = {
    sid: "TR_1",
    get mediaStreamTrack() {
      return track.processor ? processed : media;
    },
    getSourceTrackSettings: () => media.getSettings(),
    get constraints() {
      return media.getConstraints();
    },
    async restartTrack(options) {
      calls.push(`restart:${JSON.stringify(options?.deviceId)}`);
      capture(options);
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
      if (enabled) {
        if (publication) {
          await track.unmute();
          return;
        }
        capture(options);
        publication = { trackSid: "PUB_1", isMuted: false, track };
      } else if (publication) publication.isMuted = true;
    },
    async setAttributes(attributes) {
      calls.push(`attr:${attributes.vl_voice_gate}`);
    },
  };
  return room;
}
