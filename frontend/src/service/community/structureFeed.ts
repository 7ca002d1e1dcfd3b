// Keeps the shared structure of the open server current: the first read on
// entering it, a re-read on every event of its structure topic (with the
// topic's sync state in the realtime health store), and the live flags of its
// stream channels from the stream-room topic and the window event.
import { frameFields, holdTopics, type TopicClient, type TopicHandler } from "../realtime/topics";
import { topicName } from "../routes";
import type { ServerStructureStore } from "./structureStore";
import { onPageEvent } from "../pageEvents";

export type TopicSyncState = "resyncing" | "synced" | "resync-failed";

export type StructureFeedDeps = {
  store: ServerStructureStore;
  realtime: TopicClient;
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

  // Both topics while the server is open; the realtime client subscribes
  // them again after a reconnect.
  const streamRoomTopic = topicName("serverStreamRoom", { serverId });
  const handlers: Record<string, TopicHandler> = {
    [structureTopic]: resync,
    [streamRoomTopic]: (frame) => {
      if (frame.type !== "stream.room.updated") return;
      const data = frameFields(frame);
      const id = String(data.channel_id ?? "");
      if (id) setLive(id, data.is_live === true);
    },
  };
  const topics = holdTopics(deps.realtime, [structureTopic, streamRoomTopic], (topic) => handlers[topic], undefined, { keepOnClose: true });
  const onStreamState = (state: unknown) => {
    const detail = state as { serverId?: unknown; channelId?: unknown; isLive?: unknown } | null;
    if (detail?.serverId === serverId && typeof detail.channelId === "string" && detail.channelId) setLive(detail.channelId, detail.isLive === true);
  };
  const offStreamState = onPageEvent("streamRoomState", onStreamState, { target: deps.events });
  return () => {
    alive = false;
    offStreamState();
    topics.stop();
  };
}
