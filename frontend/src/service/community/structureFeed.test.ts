import { describe, expect, it, vi } from "vitest";

import type { RealtimeHandlers as TopicHandlers } from "../realtime/RealtimeClient";
import { followServerStructure } from "./structureFeed";
import { ServerStructureStore } from "./structureStore";
import { pageEventNames } from "../pageEvents";

const S = "s1";
const structure = (names: string[]) => ({
  id: S,
  name: "Клуб",
  categories: [],
  channels: names.map((n, i) => ({ id: n, type: n.startsWith("live") ? "stream" : "text", name: n, position: i })),
});

function harness(answers: Array<unknown | Error>) {
  const changed = vi.fn();
  const read = vi.fn(async () => {
    const next = answers.shift();
    if (next instanceof Error) throw next;
    return next;
  });
  const store = new ServerStructureStore({ read, changed });
  const topics = new Map<string, TopicHandlers>();
  const closed: string[] = [];
  const realtime = {
    subscribe: async (topic: string, handlers: TopicHandlers) => {
      topics.set(topic, handlers);
      return { close: () => closed.push(topic) };
    },
  };
  const sync = vi.fn();
  const events = new EventTarget();
  const stop = followServerStructure(S, { store, realtime, events, sync });
  const frame = (topic: string, type: string, data: Record<string, unknown> = {}) => {
    const sent = { op: "event" as const, channel_id: topic, type, data };
    topics.get(topic)!.onMessage({ data: JSON.stringify(sent), frame: sent });
  };
  const settle = () => new Promise((r) => setTimeout(r, 0));
  return { store, read, changed, sync, closed, events, stop, frame, settle };
}

describe("following the open server's structure", () => {
  it("re-reads on every structure event, announces a change and marks the topic's sync", async () => {
    const h = harness([structure(["a"]), structure(["a", "b"]), new Error("нет связи")]);
    await h.settle();
    expect(h.store.structureOf(S)?.channels.map((c) => c.id)).toEqual(["a"]);
    expect(h.changed).not.toHaveBeenCalled();
    h.frame(`server:${S}:structure`, "server.structure.changed");
    await h.settle();
    expect(h.store.structureOf(S)?.channels.map((c) => c.id)).toEqual(["a", "b"]);
    expect(h.changed).toHaveBeenCalledTimes(1);
    expect(h.sync.mock.calls).toEqual([
      [`server:${S}:structure`, "resyncing", false],
      [`server:${S}:structure`, "synced", true],
    ]);
    h.frame(`server:${S}:structure`, "server.structure.changed");
    await h.settle();
    expect(h.sync).toHaveBeenLastCalledWith(`server:${S}:structure`, "resync-failed", false);
  });

  it("sets the live flag from the stream-room topic and the window event, and leaves both topics on stop", async () => {
    const h = harness([structure(["live1", "live2"])]);
    await h.settle();
    h.frame(`server:${S}:stream-room`, "stream.room.updated", { channel_id: "live1", is_live: true });
    h.events.dispatchEvent(new CustomEvent(pageEventNames.streamRoomState, { detail: { serverId: S, channelId: "live2", isLive: true } }));
    h.events.dispatchEvent(new CustomEvent(pageEventNames.streamRoomState, { detail: { serverId: "other", channelId: "live1", isLive: false } }));
    expect(h.store.structureOf(S)?.channels.map((c) => c.stream_is_live)).toEqual([true, true]);
    h.stop();
    expect(h.closed).toEqual([`server:${S}:structure`, `server:${S}:stream-room`]);
    h.events.dispatchEvent(new CustomEvent(pageEventNames.streamRoomState, { detail: { serverId: S, channelId: "live1", isLive: false } }));
    expect(h.store.structureOf(S)?.channels[0].stream_is_live).toBe(true);
  });
});
