// The parts of the LiveKit room the microphone controller uses, as the
// client offers them.
import type { AudioCaptureOptions, TrackPublishOptions } from "./livekitPort";

export type MicProcessor = { name: string; updateConfig?: (config: never) => void };

export type MicTrack = {
  sid?: string;
  isMuted?: boolean;
  // The published track: the processor's output while one is attached.
  mediaStreamTrack?: MediaStreamTrack;
  // The capture's own settings and constraints, whatever processes it.
  getSourceTrackSettings?: () => MediaTrackSettings;
  constraints?: MediaTrackConstraints;
  restartTrack?: (options?: AudioCaptureOptions) => Promise<void>;
  unmute(): Promise<unknown>;
  setProcessor?: (processor: never) => Promise<void>;
  stopProcessor?: () => Promise<void>;
  getProcessor?: () => MicProcessor | undefined;
  enhancedNoiseCancellation?: boolean;
};

export type MicPublication = { trackSid?: string; isMuted?: boolean; track?: MicTrack };

export type MicRoom = {
  state?: string;
  localParticipant: {
    getTrackPublication(source: never): MicPublication | undefined;
    setMicrophoneEnabled(enabled: boolean, options?: AudioCaptureOptions, publishOptions?: TrackPublishOptions): Promise<unknown>;
    setAttributes(attributes: Record<string, string>): Promise<void> | void;
  };
};
