// The shared structure of the open server for components, and the feed that
// keeps it current while a server page is open.
import { useEffect, useSyncExternalStore } from "react";

import { realtimeClient } from "../../../service/realtime/RealtimeClient";
import { useOptionalVoice } from "../../../ui/slots/voiceSlots";
import { structureStore } from "../api";
import { followServerStructure } from "../structureFeed";
import type { StructureSnapshot } from "../structureStore";

const NOTHING: StructureSnapshot = { serverId: "", structure: null, reading: 0, failure: null };

// The store's record when it is this server's, else an empty one.
export function useServerStructure(serverId: string | null): StructureSnapshot {
  const store = structureStore();
  const snapshot = useSyncExternalStore(store.subscribe, store.getSnapshot);
  return serverId && snapshot.serverId === serverId ? snapshot : NOTHING;
}

export function useStructureFeed(serverId: string | null): void {
  const health = useOptionalVoice()?.store ?? null;
  useEffect(() => {
    if (!serverId) return;
    return followServerStructure(serverId, {
      store: structureStore(),
      realtime: realtimeClient(),
      events: window,
      sync: health ? (topic, state, resynced) => health.setTopicSync(topic, state, resynced) : undefined,
    });
  }, [serverId, health]);
}
