// Test entry of the page's test build: end-to-end runs join a room of the
// local room server here without signing in, with the microphone controller
// publishing as the voice room would, listen to it from a second page, and
// play a remote voice while the echo canceller's playback reference copies it.
import { MicPublicationController } from "./publication/micPublication";
import type { MicRoom } from "../../platform/livekit/micRoom";
import { LiveKitRoom, RoomEvent, Track, type RemoteParticipant, type RemoteTrack, type Room } from "../../platform/livekit/livekitPort";
import { readVoicePrefs, updateVoicePrefs, type VoicePrefsPatch } from "../../service/voice/voicePrefs";
import { getStream as playbackReference, syncElement } from "./engine/referenceTap";
import { onPageEvent } from "../../service/pageEvents";

type Sample = { at: number; db: number };

export type PublisherHandle = {
  room: Room;
  controller: MicPublicationController;
  leave(): Promise<void>;
};

export type ListenerHandle = {
  room: Room;
  // Levels of the received audio in dBFS (20 ms apart) and the remote gate attribute over time.
  samples: Sample[];
  gate: { at: number; value: string }[];
  leave(): Promise<void>;
};

export type TapHandle = {
  // The remote voice's element, playing to the speakers.
  element: HTMLMediaElement | null;
  // Levels of the playback reference stream in dBFS, 20 ms apart.
  reference: Sample[];
  stop(): void;
};

const test = window as unknown as { __vlVoiceTest?: { publisher?: PublisherHandle; listener?: ListenerHandle; tap?: TapHandle } };
const slot = () => (test.__vlVoiceTest ??= {});

export async function publish(url: string, token: string, prefs: VoicePrefsPatch = {}, beforeConnect?: (room: Room) => void): Promise<void> {
  updateVoicePrefs(prefs);
  const room = new LiveKitRoom({ adaptiveStream: false, dynacast: false });
  beforeConnect?.(room);
  await room.connect(url, token);
  const controller = new MicPublicationController(room as unknown as MicRoom);
  const reconcile = (reason: string) =>
    controller.reconcile({ prefs: readVoicePrefs(), connectionState: room.state, serverMuted: false, pttActive: false, reason });
  const onPrefs = () => void reconcile("prefs-or-connection-sync").catch(() => {});
  const offPrefs = onPageEvent("voicePrefs", onPrefs);
  await reconcile("prefs-or-connection-sync");
  slot().publisher = {
    room,
    controller,
    async leave() {
      offPrefs();
      await controller.cleanup();
      await room.disconnect();
    },
  };
}

export function publisherSnapshot(): Record<string, unknown> | null {
  return slot().publisher?.controller.getSnapshot() ?? null;
}

// Samples the level of a stream every 20 ms into samples; returns the stop.
function traceLevel(context: AudioContext, stream: MediaStream, samples: Sample[]): () => void {
  const source = context.createMediaStreamSource(stream);
  const analyser = context.createAnalyser();
  analyser.fftSize = 1024;
  source.connect(analyser);
  const buffer = new Float32Array(analyser.fftSize);
  const timer = window.setInterval(() => {
    analyser.getFloatTimeDomainData(buffer);
    let energy = 0;
    for (let i = 0; i < buffer.length; i++) energy += buffer[i] * buffer[i];
    const rms = Math.sqrt(energy / buffer.length);
    samples.push({ at: performance.now(), db: 20 * Math.log10(Math.max(rms, 1e-7)) });
  }, 20);
  return () => {
    window.clearInterval(timer);
    source.disconnect();
  };
}

export async function listen(url: string, token: string): Promise<void> {
  const room = new LiveKitRoom({ adaptiveStream: false, dynacast: false });
  const samples: Sample[] = [];
  const gate: { at: number; value: string }[] = [];
  const context = new AudioContext({ sampleRate: 48000 });
  let stopTrace: (() => void) | null = null;
  const watchGate = (participant: RemoteParticipant) => {
    const value = participant.attributes?.vl_voice_gate;
    if (value !== undefined && gate[gate.length - 1]?.value !== value) gate.push({ at: performance.now(), value });
  };
  room.on(RoomEvent.ParticipantAttributesChanged, (_changed, participant) => watchGate(participant as RemoteParticipant));
  room.on(RoomEvent.TrackSubscribed, (track: RemoteTrack) => {
    if (track.kind !== Track.Kind.Audio || stopTrace) return;
    // The engine feeds a received stream to the audio graph only while an element plays it.
    const element = track.attach();
    element.muted = true;
    document.body.appendChild(element);
    void context.resume();
    stopTrace = traceLevel(context, new MediaStream([track.mediaStreamTrack]), samples);
  });
  await room.connect(url, token, { autoSubscribe: true });
  for (const participant of room.remoteParticipants.values()) watchGate(participant);
  slot().listener = {
    room,
    samples,
    gate,
    async leave() {
      stopTrace?.();
      await room.disconnect();
      await context.close();
    },
  };
}

export function listened(): { samples: Sample[]; gate: { at: number; value: string }[] } {
  const l = slot().listener;
  return { samples: l?.samples ?? [], gate: l?.gate ?? [] };
}

// Joins as a participant whose echo canceller works: publishes the
// microphone (the canceller takes the playback reference) and plays the
// first remote voice aloud, as the voice room does, without yet handing its
// element to the reference (tapRemote does).
export async function joinWithTap(url: string, token: string, prefs: VoicePrefsPatch = {}): Promise<void> {
  const reference: Sample[] = [];
  const context = new AudioContext();
  const stopTrace = traceLevel(context, playbackReference(), reference);
  const tap: TapHandle = {
    element: null,
    reference,
    stop() {
      stopTrace();
      void context.close();
    },
  };
  slot().tap = tap;
  await publish(url, token, prefs, (room) =>
    room.on(RoomEvent.TrackSubscribed, (track: RemoteTrack) => {
      if (track.kind !== Track.Kind.Audio || tap.element) return;
      const element = track.attach();
      element.dataset.vlVoiceMedia = "1";
      document.body.appendChild(element);
      tap.element = element;
    }),
  );
}

// Hands the remote voice's element to the playback reference (what the room's
// media controller does on every volume change).
export function tapRemote(active: boolean, gain: number): boolean {
  const tap = slot().tap;
  if (!tap?.element) return false;
  syncElement(tap.element, { active, gain });
  return true;
}

export function tapState(): { playing: boolean; muted: boolean; reference: Sample[] } {
  const tap = slot().tap;
  const el = tap?.element ?? null;
  return { playing: !!el && !el.paused && el.readyState >= 2, muted: !!el?.muted, reference: tap?.reference ?? [] };
}

export async function leaveAll(): Promise<void> {
  const s = slot();
  s.tap?.stop();
  s.tap?.element?.remove();
  await s.publisher?.leave();
  await s.listener?.leave();
  test.__vlVoiceTest = {};
}
