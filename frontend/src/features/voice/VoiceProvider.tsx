// The page's one voice connection for every screen of the signed-in page:
// the connection state, join, call and leave operations, the LiveKit room
// of the current join and the page's voice realtime store.
import { createContext, useContext, useEffect, useMemo, useRef, useState, useSyncExternalStore, type ReactNode } from "react";

import { useAuth } from "../../service/session/authContext";
import { voiceCall } from "./api";
import { bindConnectionEvents } from "./connection/bindings";
import { VoiceConnectionContext } from "./connection/VoiceConnectionContext";
import { VoiceConnection, type JoinCallOptions, type JoinVoiceOptions, type VoiceKind, type VoiceState } from "./connection/voiceConnection";
import { pageIceCache } from "./devices/api";
import type { IceCache } from "./devices/ice";
import { installRealtimeHealth } from "./presence/healthSink";
import { installVoiceLiveSink } from "./presence/liveSink";
import { VoiceRealtimeStore } from "./presence/realtimeStore";
import { PresenceHub } from "./presence/usePresence";
import { patchVoiceUi } from "../../service/voice/voiceUi";
import { readVoicePrefs } from "../../service/voice/voicePrefs";
import { followRooms } from "./roomFollower";
import { VoiceRoomSession } from "./VoiceRoomSession";
import { announcePageEvent } from "../../service/pageEvents";

export type VoiceContextValue = {
  voice: VoiceState;
  joinVoice: (serverId: string, channelId: string, options?: JoinVoiceOptions) => Promise<void>;
  joinDmCall: (threadId: string, options?: JoinCallOptions) => Promise<void>;
  leaveVoice: (options?: { notifyRemote?: boolean }) => void;
  connection: VoiceConnection;
  store: VoiceRealtimeStore;
  presence: PresenceHub;
  ice: IceCache;
  // The LiveKit room of the current join, once it exists.
  room: VoiceRoomSession | null;
};

const VoiceContext = createContext<VoiceContextValue | null>(null);

export function useVoice(): VoiceContextValue {
  const value = useContext(VoiceContext);
  if (!value) throw new Error("useVoice must be used inside VoiceProvider");
  return value;
}

export function useOptionalVoice(): VoiceContextValue | null {
  return useContext(VoiceContext);
}

type Props = { children: ReactNode };

export function VoiceProvider({ children }: Props) {
  const { user } = useAuth();
  const selfUserId = String(user?.id ?? "");
  const [runtime] = useState(() => {
    const ice = pageIceCache();
    // The kind of the room the next connect makes; a new room every join.
    let nextKind: VoiceKind = "server";
    const connection = new VoiceConnection({
      call: voiceCall,
      announce: announcePageEvent,
      readPrefs: () => {
        const p = readVoicePrefs();
        return { micMuted: p.micMuted, deafened: p.deafened, camEnabled: p.camEnabled };
      },
      patchVoiceUi,
      createRoom: (kind) => (nextKind = kind),
      dropIceCache: () => ice.reset(),
    });
    const store = new VoiceRealtimeStore();
    return { connection, ice, store, presence: new PresenceHub(connection, store), kind: () => nextKind };
  });
  const { connection, ice, store, presence } = runtime;
  presence.setUser(user ?? null);
  const voice = useSyncExternalStore(
    (fn) => connection.subscribe(fn),
    () => connection.getState(),
  );

  useEffect(() => bindConnectionEvents(connection), [connection]);
  useEffect(() => installVoiceLiveSink(store), [store]);
  useEffect(() => installRealtimeHealth(store), [store]);
  // Signing out unmounts the provider: the connection and its room stop for good.
  useEffect(() => {
    connection.revive();
    return () => connection.dispose();
  }, [connection]);

  const room = useRoomSession(connection, runtime.kind, ice, selfUserId);

  const value = useMemo<VoiceContextValue>(
    () => ({
      voice,
      joinVoice: (serverId, channelId, options) => connection.joinVoice(serverId, channelId, options),
      joinDmCall: (threadId, options) => connection.joinDmCall(threadId, options),
      leaveVoice: (options) => connection.leaveVoice(options),
      connection,
      store,
      presence,
      ice,
      room,
    }),
    [voice, connection, store, presence, ice, room],
  );
  // The user panel reads the connection through its own context.
  return (
    <VoiceConnectionContext.Provider value={connection}>
      <VoiceContext.Provider value={value}>{children}</VoiceContext.Provider>
    </VoiceConnectionContext.Provider>
  );
}

// The LiveKit room of the connection's current attempt, for the screens.
function useRoomSession(connection: VoiceConnection, kind: () => VoiceKind, ice: IceCache, selfUserId: string) {
  const [session, setSession] = useState<VoiceRoomSession | null>(null);
  // The user as he is when a room is made.
  const self = useRef(selfUserId);
  self.current = selfUserId;
  useEffect(
    () =>
      followRooms<VoiceRoomSession>(
        connection,
        (target) => new VoiceRoomSession({ connection, attempt: target.attempt, kind: kind(), url: target.url, token: target.token, ice, selfUserId: self.current }),
        setSession,
      ),
    [connection, kind, ice],
  );
  return session;
}
