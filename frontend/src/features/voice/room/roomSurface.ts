// The parts of the LiveKit room the room media controller and the room
// view use, as the browser client offers them (sources and qualities as the
// client's texts: "microphone", "camera", "screen_share",
// "screen_share_audio"; "excellent", "good", "poor", "lost", "unknown").
import type { MicRoom } from "../../../platform/livekit/micRoom";

export type RoomTrack = {
  sid?: string;
  kind?: string;
  mediaStreamTrack?: MediaStreamTrack;
  attachedElements?: HTMLMediaElement[];
  setVolume?: (volume: number) => void;
  setSinkId?: (id: string) => Promise<void>;
  dimensions?: { width: number; height: number };
  isMuted?: boolean;
  streamState?: string;
  setPublishingQuality?: (quality: number) => void;
  getSenderStats?: () => Promise<unknown[]>;
  getReceiverStats?: () => Promise<unknown>;
};

export type RoomPublication = {
  trackSid?: string;
  source: string;
  kind: string;
  isMuted: boolean;
  track?: RoomTrack;
  setSubscribed?: (subscribed: boolean) => void;
  setVideoQuality?: (quality: number) => void;
};

export type RoomParticipant = {
  sid: string;
  identity: string;
  name?: string;
  metadata?: string;
  attributes?: Record<string, string>;
  // As the room server grants them; canUpdateMetadata false means the
  // attributes and metadata are the ones the token carried.
  permissions?: { canUpdateMetadata?: boolean };
  isSpeaking?: boolean;
  connectionQuality?: string;
  trackPublications: Map<string, RoomPublication>;
};

export type LocalRoomParticipant = MicRoom["localParticipant"] &
  RoomParticipant & {
    permissions?: { canPublish?: boolean; canSubscribe?: boolean };
    setCameraEnabled(enabled: boolean): Promise<unknown>;
    setScreenShareEnabled(enabled: boolean, capture?: unknown, publish?: unknown): Promise<unknown>;
  };

export type ControllerRoom = Omit<MicRoom, "localParticipant"> & {
  state: string;
  localParticipant: LocalRoomParticipant;
  remoteParticipants: Map<string, RoomParticipant>;
  activeSpeakers: RoomParticipant[];
  switchActiveDevice?: (kind: MediaDeviceKind, deviceId: string, exact?: boolean) => Promise<unknown>;
};

// LiveKit's VideoQuality values.
export const VIDEO_QUALITY = { low: 0, medium: 1, high: 2 } as const;
