// One LiveKit room of one join: connects with the connection's address and
// token, reports connect and disconnect to the connection, plays the remote
// participants' audio, runs the room media controller, and tells the room
// view when participants or tracks change.
import { voiceCall } from "./api";
import { voiceRoomOptions } from "./connection/roomOptions";
import type { VoiceConnection, VoiceKind } from "./connection/voiceConnection";
import { browserDeviceEnvironment } from "./devices/environment";
import type { IceCache } from "./devices/ice";
import { outputSelectionSupported } from "./devices/playback";
import { releaseElement, syncElement } from "./engine/referenceTap";
import { playTone } from "../../lib/tones";
import { LogLevel, Room, RoomEvent, setLogLevel, type RemoteTrack } from "../../platform/livekit/livekitPort";
import { bindControllerEvents } from "./room/bindings";
import { VoiceRoomController, type AudioRouter } from "./room/mediaController";
import type { ControllerRoom } from "./room/roomSurface";
import { measureTransportLabel } from "./room/transportLabel";

// The client's own log would carry the room address with its token.
setLogLevel(LogLevel.warn);

const VIEW_EVENTS = [
  RoomEvent.ParticipantConnected, RoomEvent.ParticipantDisconnected, RoomEvent.TrackPublished, RoomEvent.TrackUnpublished,
  RoomEvent.TrackSubscribed, RoomEvent.TrackUnsubscribed, RoomEvent.TrackMuted, RoomEvent.TrackUnmuted,
  RoomEvent.LocalTrackPublished, RoomEvent.LocalTrackUnpublished, RoomEvent.ActiveSpeakersChanged,
  RoomEvent.ConnectionQualityChanged, RoomEvent.ConnectionStateChanged, RoomEvent.ParticipantAttributesChanged,
  RoomEvent.ParticipantMetadataChanged, RoomEvent.TrackStreamStateChanged, RoomEvent.ParticipantPermissionsChanged,
];

// The parts of the page's playback context the router uses.
export type PlaybackContext = {
  state: string;
  destination: AudioNode;
  resume(): Promise<void>;
  close(): Promise<void>;
  createGain(): GainNode;
  createMediaStreamSource(stream: MediaStream): MediaStreamAudioSourceNode;
  setSinkId?: (id: string) => Promise<void>;
};

const pageContext = () => new AudioContext({ latencyHint: "interactive" }) as unknown as PlaybackContext;
const pageStream = (track: MediaStreamTrack) => new MediaStream([track]);

// Plays a remote track above 100 % through the page's playback context,
// on the chosen speaker: a speaker chosen during the call moves the
// context's output too ("" is the system's default output).
export function playbackRouter(createContext: () => PlaybackContext = pageContext, streamOf: (track: MediaStreamTrack) => MediaStream = pageStream): AudioRouter {
  let context: PlaybackContext | null = null;
  let sink = "default";
  const routes = new Map<unknown, { source: MediaStreamAudioSourceNode; gain: GainNode }>();
  return {
    route(track, gain, speakerId) {
      const media = (track as { mediaStreamTrack?: MediaStreamTrack }).mediaStreamTrack;
      if (!media) return;
      try {
        if (!context) {
          context = createContext();
          sink = "default";
        }
        const wanted = speakerId || "default";
        if (wanted !== sink && context.setSinkId) {
          sink = wanted;
          context.setSinkId(wanted === "default" ? "" : wanted).catch(() => {});
        }
        if (context.state === "suspended") void context.resume().catch(() => {});
        let node = routes.get(track);
        if (!node) {
          node = { source: context.createMediaStreamSource(streamOf(media)), gain: context.createGain() };
          node.source.connect(node.gain).connect(context.destination);
          routes.set(track, node);
        }
        node.gain.gain.value = gain;
      } catch {
        // without a playback context the track stays at its element volume
      }
    },
    unroute(track) {
      const node = routes.get(track);
      if (!node) return;
      node.source.disconnect();
      node.gain.disconnect();
      routes.delete(track);
    },
    close() {
      for (const track of [...routes.keys()]) this.unroute(track);
      void context?.close().catch(() => {});
      context = null;
    },
  };
}

export type RoomSessionDeps = {
  connection: VoiceConnection;
  // The connection's attempt this room belongs to; every report names it.
  attempt: number;
  kind: VoiceKind;
  url: string;
  token: string;
  ice: IceCache;
  selfUserId: string;
  // How long an ending room may take before its end is reported anyway.
  endWaitMs?: number;
};

export const ROOM_END_WAIT_MS = 1000;

export class VoiceRoomSession {
  readonly room: Room;
  readonly controller: VoiceRoomController;
  private readonly audio: HTMLDivElement;
  private readonly listeners = new Set<() => void>();
  private version = 0;
  private unbind: () => void = () => {};
  private readonly roomHandlers: [string, (...args: never[]) => void][] = [];
  private ended: Promise<void> | null = null;
  private endReported = false;

  constructor(private readonly deps: RoomSessionDeps) {
    this.room = new Room(voiceRoomOptions(deps.kind));
    this.audio = document.createElement("div");
    this.audio.hidden = true;
    this.audio.dataset.vlVoiceAudio = "1";
    document.body.appendChild(this.audio);
    const env = browserDeviceEnvironment();
    const surface = this.room as unknown as ControllerRoom;
    this.controller = new VoiceRoomController({
      room: surface,
      connection: () => deps.connection.getState(),
      call: voiceCall,
      selfUserId: deps.selfUserId,
      playJoinTone: () => void playTone("voice-join"),
      measureTransport: () => {
        const publisher = (this.room as unknown as { engine?: { pcManager?: { publisher?: { getStats(): Promise<RTCStatsReport> } } } }).engine?.pcManager?.publisher;
        return measureTransportLabel(publisher ? () => publisher.getStats() : undefined);
      },
      router: playbackRouter(),
      tapElement: syncElement,
      outputSelectable: () => outputSelectionSupported(env),
    });
  }

  // The number that changes whenever the view should look at the room again.
  getVersion = () => this.version;

  subscribe = (fn: () => void) => {
    this.listeners.add(fn);
    return () => {
      this.listeners.delete(fn);
    };
  };

  private changed = () => {
    this.version++;
    for (const fn of this.listeners) fn();
  };

  private on<A extends unknown[]>(name: string, fn: (...args: A) => void): void {
    this.room.on(name as never, fn as never);
    this.roomHandlers.push([name, fn as never]);
  }

  connect(): void {
    const { room, deps } = this;
    deps.connection.onRoomOpened(deps.attempt);
    this.on(RoomEvent.Connected, () => {
      if (this.ended) return;
      deps.connection.onRoomConnected(deps.attempt);
      this.changed();
    });
    this.on(RoomEvent.Disconnected, (reason: unknown) => {
      this.reportEnd(reason);
      this.changed();
    });
    // The client's own attempts to get a lost link back, and their success.
    this.on(RoomEvent.ConnectionStateChanged, (state: unknown) => {
      if (this.endReported || this.ended) return;
      if (state === "reconnecting" || state === "signalReconnecting") deps.connection.onRoomReconnecting(true);
      else if (state === "connected") deps.connection.onRoomReconnecting(false);
    });
    this.on(RoomEvent.TrackSubscribed, (track: RemoteTrack) => {
      if (track.kind !== "audio") return;
      const element = track.attach();
      element.dataset.vlVoiceMedia = "1";
      this.audio.appendChild(element);
    });
    this.on(RoomEvent.TrackUnsubscribed, (track: RemoteTrack) => {
      for (const element of track.detach()) {
        releaseElement(element);
        element.remove();
      }
    });
    for (const name of VIEW_EVENTS) this.on(name, this.changed);
    this.unbind = bindControllerEvents(this.controller, room as never);
    this.controller.start();
    void (async () => {
      const iceServers = await deps.ice.servers().catch(() => []);
      // Ended while the ICE list was on its way: this room never connects.
      if (this.ended) return;
      try {
        await room.connect(deps.url, deps.token, { rtcConfig: iceServers.length ? { iceServers } : undefined });
        // Ended while connecting: the room that just opened goes at once.
        if (this.ended) await room.disconnect().catch(() => {});
      } catch {
        // A refused or lost connect is a lost connection; the connection
        // decides on a retry. A room ended meanwhile reports its end itself.
        if (!this.ended) this.reportEnd(undefined);
      }
    })();
  }

  // The room's end reaches the connection once, whether the client reports
  // it as a disconnect, a failed connect, both, or neither (a room ended by
  // the page before it ever opened).
  private reportEnd(reason: unknown): void {
    if (this.endReported) return;
    this.endReported = true;
    this.deps.connection.onRoomDisconnected(reason, this.deps.attempt);
  }

  disconnect(): Promise<void> {
    if (!this.ended) {
      // The room ends first: the controller's clean-up may wait on a
      // microphone step that must not keep the old room connected.
      this.ended = (async () => {
        this.unbind();
        for (const [name, fn] of this.roomHandlers.splice(0)) this.room.off(name as never, fn as never);
        const cleanup = this.controller.dispose().catch(() => {});
        let waited: unknown = null;
        await Promise.race([
          this.room.disconnect().catch(() => {}),
          new Promise<void>((resolve) => (waited = setTimeout(resolve, this.deps.endWaitMs ?? ROOM_END_WAIT_MS))),
        ]);
        clearTimeout(waited as ReturnType<typeof setTimeout>);
        this.reportEnd(undefined);
        this.audio.remove();
        this.listeners.clear();
        await cleanup;
      })();
    }
    return this.ended;
  }
}
