import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { RealtimeHandlers as TopicHandlers } from "../realtime/RealtimeClient";
import type { TopicClient } from "../realtime/topics";
import type { FrameScheduler } from "../../lib/frameBatch";
import { UnreadCounterStore, unreadBadge } from "./unreadStore";
import { pageEventNames } from "../pageEvents";

describe("unread badge", () => {
  it.each([
    [0, { kind: "none" }],
    [-3, { kind: "none" }],
    [1, { kind: "count", text: "1", title: "1 непрочитанных сообщений" }],
    [9, { kind: "count", text: "9", title: "9 непрочитанных сообщений" }],
    [10, { kind: "count", text: "9+", title: "10 непрочитанных сообщений" }],
    [100, { kind: "count", text: "9+", title: "100 непрочитанных сообщений" }],
    [101, { kind: "dot", title: "Есть непрочитанные сообщения" }],
  ])("%i", (count, badge) => {
    expect(unreadBadge(count)).toEqual(badge);
  });
});

function frame(data: Record<string, unknown>) {
  const sent = { op: "event" as const, channel_id: "channels-unread:u1", type: "channel.unread", data };
  return { data: JSON.stringify(sent), frame: sent };
}

// Applies each frame's events at once, or, given a list, when the test
// runs the frames it holds.
const immediately: FrameScheduler = (run) => {
  run(true);
  return () => undefined;
};
const heldIn = (frames: (() => void)[]): FrameScheduler => (run) => {
  frames.push(() => run(true));
  return () => undefined;
};

function setup(path = "/hub/s1", schedule = immediately) {
  const counts = { server_counts: { s1: 2 }, channel_counts: { c1: 2 }, channel_server: { c1: "s1" } };
  const caller = {
    loadUnreadCounts: vi.fn(async (): Promise<unknown> => counts),
    markChannelRead: vi.fn(async () => undefined),
  };
  // Like the client: every live subscription of the topic hears each frame
  // and each close.
  const live = new Set<TopicHandlers>();
  const close = vi.fn();
  const realtime: TopicClient = {
    subscribe: vi.fn(async (_topic: string, h: TopicHandlers) => {
      live.add(h);
      return {
        close: () => {
          live.delete(h);
          close();
        },
      };
    }),
  };
  const events = new EventTarget();
  const route = { path };
  const currentPath = vi.fn(() => route.path);
  const store = new UnreadCounterStore({ caller, realtime, currentPath, events, doc: document, schedule });
  const push = (data: Record<string, unknown>) => {
    for (const h of [...live]) h.onMessage(frame(data));
  };
  const closeTopic = () => {
    for (const h of [...live]) h.onClose?.();
  };
  return { store, caller, realtime, events, route, currentPath, push, close, counts, closeTopic };
}

describe("UnreadCounterStore", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("loads once for concurrent starts and opens the user's topic", async () => {
    const { store, caller, realtime } = setup();
    await Promise.all([store.startUnreadTracking("u1"), store.startUnreadTracking("u1")]);
    expect(caller.loadUnreadCounts).toHaveBeenCalledTimes(1);
    expect(realtime.subscribe).toHaveBeenCalledTimes(1);
    expect(vi.mocked(realtime.subscribe).mock.calls[0][0]).toBe("channels-unread:u1");
    expect(store.getSnapshot()).toMatchObject({ ready: true, serverCounts: { s1: 2 }, channelCounts: { c1: 2 } });
  });

  it("counts new messages by delta and ignores negative or incomplete events", async () => {
    const { store, push } = setup();
    await store.startUnreadTracking("u1");
    push({ server_id: "s2", channel_id: "c9", kind: "message.created" });
    push({ server_id: "s2", channel_id: "c9", kind: "message.created", delta: 3 });
    push({ server_id: "s2", channel_id: "c9", kind: "message.created", delta: -2 });
    push({ channel_id: "c9", kind: "message.created" });
    expect(store.getSnapshot().channelCounts.c9).toBe(4);
    expect(store.getSnapshot().serverCounts.s2).toBe(4);
  });

  it("posts a read mark instead of counting a message in the open channel", async () => {
    const { store, push, caller } = setup("/hub/s1/channel/c1");
    await store.startUnreadTracking("u1");
    push({ server_id: "s1", channel_id: "c1", kind: "message.created" });
    expect(store.getSnapshot().channelCounts.c1).toBe(2);
    await vi.advanceTimersByTimeAsync(119);
    expect(caller.markChannelRead).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(caller.markChannelRead).toHaveBeenCalledWith("c1");
    expect(store.getSnapshot()).toMatchObject({ channelCounts: { c1: 0 }, serverCounts: { s1: 0 } });
  });

  it("debounces read marks per channel", async () => {
    const { store, caller } = setup();
    await store.startUnreadTracking("u1");
    store.markChannelRead("c1");
    await vi.advanceTimersByTimeAsync(100);
    store.markChannelRead("c1");
    await vi.advanceTimersByTimeAsync(100);
    expect(caller.markChannelRead).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(20);
    expect(caller.markChannelRead).toHaveBeenCalledTimes(1);
  });

  it("refreshes 80 ms after a failed read mark or one with no known server", async () => {
    const { store, caller } = setup();
    await store.startUnreadTracking("u1");
    await vi.advanceTimersByTimeAsync(1000);
    caller.markChannelRead.mockRejectedValueOnce(new Error("down"));
    store.markChannelRead("c1");
    await vi.advanceTimersByTimeAsync(120 + 79);
    expect(caller.loadUnreadCounts).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(caller.loadUnreadCounts).toHaveBeenCalledTimes(2);
  });

  it("zeroing a channel already at 0 while its server still counts refreshes after 90 ms", async () => {
    const { store, push, caller, counts } = setup();
    counts.channel_counts = { c1: 0 };
    await store.startUnreadTracking("u1");
    await vi.advanceTimersByTimeAsync(1000);
    push({ server_id: "s1", channel_id: "c1", mark_read: true });
    await vi.advanceTimersByTimeAsync(89);
    expect(caller.loadUnreadCounts).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(caller.loadUnreadCounts).toHaveBeenCalledTimes(2);
  });

  it("page signals refresh after 100 ms, other kinds after 120 ms, and right after a refresh at least 180 ms", async () => {
    const { store, push, caller, events } = setup();
    await store.startUnreadTracking("u1");
    await vi.advanceTimersByTimeAsync(1000);
    events.dispatchEvent(new Event(pageEventNames.serversChanged));
    await vi.advanceTimersByTimeAsync(100);
    expect(caller.loadUnreadCounts).toHaveBeenCalledTimes(2);

    push({ server_id: "s1", channel_id: "c1", kind: "message.deleted" });
    await vi.advanceTimersByTimeAsync(179);
    expect(caller.loadUnreadCounts).toHaveBeenCalledTimes(2);
    await vi.advanceTimersByTimeAsync(1);
    expect(caller.loadUnreadCounts).toHaveBeenCalledTimes(3);

    await vi.advanceTimersByTimeAsync(1000);
    push({ server_id: "s1", channel_id: "c1", kind: "message.deleted" });
    await vi.advanceTimersByTimeAsync(120);
    expect(caller.loadUnreadCounts).toHaveBeenCalledTimes(4);
  });

  it("a new user resets the store, drops the old topic and ignores the old user's late answer", async () => {
    const { store, caller, close } = setup();
    let release!: (v: unknown) => void;
    caller.loadUnreadCounts.mockImplementationOnce(() => new Promise((r) => (release = r)));
    const first = store.startUnreadTracking("u1");
    await vi.advanceTimersByTimeAsync(0);
    const second = store.startUnreadTracking("u2");
    release({ server_counts: { old: 5 } });
    await Promise.all([first, second]);
    expect(close).toHaveBeenCalled();
    expect(store.getSnapshot()).toMatchObject({ userId: "u2", serverCounts: { s1: 2 } });
    await store.startUnreadTracking("");
    expect(store.getSnapshot()).toMatchObject({ userId: "", ready: false, serverCounts: {} });
  });

  it("reads the counts again when an event came while a load was in flight, whose answer may predate it", async () => {
    const { store, caller, push } = setup();
    let release!: (v: unknown) => void;
    caller.loadUnreadCounts.mockImplementationOnce(() => new Promise((r) => (release = r)));
    const started = store.startUnreadTracking("u1");
    await vi.advanceTimersByTimeAsync(0);
    push({ server_id: "s2", channel_id: "c9", kind: "message.created", delta: 10 });
    // The answer was made before the event and replaces the maps.
    release({ server_counts: {}, channel_counts: {}, channel_server: {} });
    await started;
    expect(store.getSnapshot().serverCounts.s2).toBeUndefined();
    caller.loadUnreadCounts.mockResolvedValueOnce({ server_counts: { s2: 10 }, channel_counts: { c9: 10 }, channel_server: { c9: "s2" } });
    // A refresh right after a load waits at least 180 ms.
    await vi.advanceTimersByTimeAsync(180);
    expect(caller.loadUnreadCounts).toHaveBeenCalledTimes(2);
    expect(store.getSnapshot().serverCounts.s2).toBe(10);
    // A load with no event meanwhile is not followed by another.
    await vi.advanceTimersByTimeAsync(1000);
    expect(caller.loadUnreadCounts).toHaveBeenCalledTimes(2);
  });

  it("opens the topic again after it closed", async () => {
    const { store, realtime, closeTopic } = setup();
    await store.startUnreadTracking("u1");
    await store.startUnreadTracking("u1");
    expect(realtime.subscribe).toHaveBeenCalledTimes(1);
    closeTopic();
    await store.startUnreadTracking("u1");
    expect(realtime.subscribe).toHaveBeenCalledTimes(2);
  });

  it("keeps hearing a closed topic until the reopened one holds, then lets the closed one go", async () => {
    const { store, closeTopic, close, push } = setup();
    await store.startUnreadTracking("u1");
    closeTopic();
    push({ server_id: "s1", channel_id: "c2", kind: "message.created" });
    expect(store.getSnapshot().channelCounts.c2).toBe(1);
    expect(close).not.toHaveBeenCalled();
    await store.startUnreadTracking("u1");
    await vi.advanceTimersByTimeAsync(0);
    // One subscription hears the topic again, not two.
    expect(close).toHaveBeenCalledTimes(1);
    // ...and a frame counts once.
    const before = store.getSnapshot().channelCounts.c2 ?? 0;
    push({ server_id: "s1", channel_id: "c2", kind: "message.created" });
    expect(store.getSnapshot().channelCounts.c2).toBe(before + 1);
  });

  it("applies a flood a frame at a time: one update, one read of the route and one read mark per frame", async () => {
    const frames: (() => void)[] = [];
    const { store, push, caller, currentPath } = setup("/hub/s1/channel/c1", heldIn(frames));
    await store.startUnreadTracking("u1");
    const updates = vi.fn();
    store.subscribe(updates);
    const heard = vi.fn();
    store.onChannelEvent(heard);
    currentPath.mockClear();
    for (let i = 0; i < 200; i++) {
      push({ server_id: "s1", channel_id: "c1", kind: "message.created" });
      push({ server_id: "s2", channel_id: "c9", kind: "message.created" });
    }
    expect(updates).not.toHaveBeenCalled();
    expect(frames).toHaveLength(1);
    frames.shift()!();
    expect(updates).toHaveBeenCalledTimes(1);
    expect(currentPath).toHaveBeenCalledTimes(1);
    expect(heard.mock.calls).toEqual([["c1"], ["c9"]]);
    expect(store.getSnapshot()).toMatchObject({ channelCounts: { c1: 2, c9: 200 }, serverCounts: { s1: 2, s2: 200 } });
    await vi.advanceTimersByTimeAsync(120);
    expect(caller.markChannelRead).toHaveBeenCalledTimes(1);
    expect(store.getSnapshot()).toMatchObject({ channelCounts: { c1: 0 }, serverCounts: { s1: 0 } });
  });

  it("applies a frame's events in order and drops those of a user who is gone", async () => {
    const frames: (() => void)[] = [];
    const { store, push } = setup("/hub/s1", heldIn(frames));
    await store.startUnreadTracking("u1");
    push({ server_id: "s1", channel_id: "c1", kind: "message.created", delta: 3 });
    push({ server_id: "s1", channel_id: "c1", mark_read: true });
    push({ server_id: "s1", channel_id: "c1", kind: "message.created" });
    frames.shift()!();
    expect(store.getSnapshot()).toMatchObject({ channelCounts: { c1: 1 }, serverCounts: { s1: 1 } });

    push({ server_id: "s1", channel_id: "c1", kind: "message.created", delta: 5 });
    await store.startUnreadTracking("u2");
    while (frames.length > 0) frames.shift()!();
    expect(store.getSnapshot()).toMatchObject({ userId: "u2", channelCounts: { c1: 2 }, serverCounts: { s1: 2 } });
  });
});
