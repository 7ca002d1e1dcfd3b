// Keeps one LiveKit room per attempt of the voice connection: a room is made
// on the tick after the connection has an address and a token, and ended as
// soon as the connection stops wanting it (a leave, a loss, another join, a
// sign-out).
import type { VoiceConnection } from "./connection/voiceConnection";

export type FollowedRoom = { connect(): void; disconnect(): Promise<void> };
export type RoomTargetOf = ReturnType<VoiceConnection["roomTarget"]>;

export function followRooms<R extends FollowedRoom>(
  connection: Pick<VoiceConnection, "roomTarget" | "subscribe">,
  make: (target: RoomTargetOf) => R,
  onRoom: (room: R | null) => void,
): () => void {
  let key = "";
  let current: R | null = null;
  let pending: ReturnType<typeof setTimeout> | null = null;
  const end = () => {
    if (pending !== null) clearTimeout(pending);
    pending = null;
    const ending = current;
    current = null;
    if (ending) void ending.disconnect().finally(() => onRoom(current));
  };
  const follow = () => {
    const target = connection.roomTarget();
    const next = target.connect ? `${target.attempt}\n${target.url}\n${target.token}` : "";
    if (next === key) return;
    key = next;
    end();
    if (!next) return;
    pending = setTimeout(() => {
      pending = null;
      current = make(target);
      onRoom(current);
      current.connect();
    }, 0);
  };
  const unsubscribe = connection.subscribe(follow);
  follow();
  return () => {
    unsubscribe();
    key = "";
    end();
  };
}
