// Test stand-in: the recording LiveKit room double of the microphone
// controller, grown by the parts the room media controller uses (camera,
// screen, remote participants, speakers, permissions).
import { createRoomDouble } from "../../../platform/livekit/livekitPortDouble";
import type { ControllerRoom, RoomParticipant, RoomPublication } from "./roomSurface";

export type ControllerRoomDouble = ControllerRoom & { calls: string[]; addRemote(p: Partial<RoomParticipant> & { identity: string }): RoomParticipant };

export function remotePublication(source: string, kind: string, extra: Partial<RoomPublication> = {}): RoomPublication {
  const track = { sid: `TR_${source}`, volume: 1, setVolume(v: number) { (this as { volume: number }).volume = v; } };
  const pub: RoomPublication & { subscribed?: boolean } = {
    trackSid: `${source}-${Math.random().toString(36).slice(2, 8)}`,
    source,
    kind,
    isMuted: false,
    track,
    setSubscribed(on: boolean) {
      pub.subscribed = on;
    },
    ...extra,
  };
  return pub;
}

export function createControllerRoomDouble(): ControllerRoomDouble {
  const base = createRoomDouble();
  const local = base.localParticipant;
  const micLookup = local.getTrackPublication.bind(local);
  let camera: RoomPublication | undefined;
  const room = base as unknown as ControllerRoomDouble;
  room.remoteParticipants = new Map();
  room.activeSpeakers = [];
  Object.assign(local, {
    sid: "PA_local",
    identity: "me",
    trackPublications: new Map<string, RoomPublication>(),
    getTrackPublication: (source: never) => ((source as string) === "camera" ? camera : micLookup(source)),
    async setCameraEnabled(enabled: boolean) {
      base.calls.push(`camera:${enabled ? "on" : "off"}`);
      camera = { source: "camera", kind: "video", isMuted: !enabled };
    },
    async setScreenShareEnabled(enabled: boolean) {
      base.calls.push(`screen:${enabled ? "on" : "off"}`);
    },
  });
  room.addRemote = (p) => {
    const participant: RoomParticipant = { sid: `PA_${p.identity}`, trackPublications: new Map(), ...p };
    room.remoteParticipants.set(participant.sid, participant);
    return participant;
  };
  return room;
}
