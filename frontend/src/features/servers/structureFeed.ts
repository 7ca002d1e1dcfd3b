// Keeps the shared structure of the open server current: the first read on
// entering it, a re-read on every event of its structure topic (with the
// topic's sync state in the realtime health store), and the live flags of its
// stream channels from the stream-room topic and the window event.
import { topicName } from "../../service/routes";
import { leaveTopic, parseRealtimeEvent, type TopicSubscriber, type TopicSubscription } from "./realtimePort";
import type { ServerStructureStore } from "./structureStore";
import { onPageEvent } from "../../service/pageEvents";

export type TopicSyncState = "resyncing" | "synced" | "resync-failed";

export type StructureFeedDeps = {
  store: ServerStructureStore;
  realtime: TopicSubscriber;
  events: Pick<Window, "addEventListener" | "removeEventListener">;
  // The realtime health store's sync state of a topic, when there is one.
  sync?: (topic: string, state: TopicSyncState, resynced: boolean) => void;
};

// Starts following a server; the returned function stops (leaving its topics).
export function followServerStructure(serverId: string, deps: StructureFeedDeps): () => void {
  const { store } = deps;
  let alive = true;
  store.open(serverId);
  store.reload(serverId).catch(() => undefined);

  const structureTopic = topicName("serverStructure", { serverId });
  const resync = () => {
    deps.sync?.(structureTopic, "resyncing", false);
    store.reload(serverId).then(
      () => alive && deps.sync?.(structureTopic, "synced", true),
      () => alive && deps.sync?.(structureTopic, "resync-failed", false),
    );
  };
  const setLive = (channelId: string, isLive: boolean) => store.setLive(serverId, channelId, isLive);

  const handles: Array<[string, TopicSubscription]> = [];
  const open = (topic: string, onFrame: (frame: NonNullable<ReturnType<typeof parseRealtimeEvent>>) => void) => {
    deps.realtime
      .subscribe(topic, {
        onMessage: (m) => {
          const frame = alive ? parseRealtimeEvent(m.data) : null;
          if (frame) onFrame(frame);
        },
      })
      .then((handle) => {
        if (alive) handles.push([topic, handle]);
        else leaveTopic(handle, topic);
      })
      .catch(() => undefined);
  };
  open(structureTopic, resync);
  open(topicName("serverStreamRoom", { serverId }), (frame) => {
    if (frame.type !== "stream.room.updated") return;
    const id = String(frame.data.channel_id ?? "");
    if (id) setLive(id, frame.data.is_live === true);
  });
  const onStreamState = (state: unknown) => {
    const detail = state as { serverId?: unknown; channelId?: unknown; isLive?: unknown } | null;
    if (detail?.serverId === serverId && typeof detail.channelId === "string" && detail.channelId) setLive(detail.channelId, detail.isLive === true);
  };
  const offStreamState = onPageEvent("streamRoomState", onStreamState, { target: deps.events });
  return () => {
    alive = false;
    offStreamState();
    for (const [topic, handle] of handles.splice(0)) leaveTopic(handle, topic);
  };
}
