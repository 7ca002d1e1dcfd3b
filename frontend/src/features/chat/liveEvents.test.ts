import { describe, expect, it } from "vitest";
import { applyChannelEvent, applyChannelEvents } from "./liveEvents";
import { reactionMethod } from "../../ui/messages/reactions";
import { message } from "../../ui/messages/testMessages";

const loaded = [message("m1", { created_at: "2026-12-16T10:00:00Z" })];
const created = (channel: string, author: string) => ({
  channel_id: channel,
  type: "message.created",
  data: { ...message("m2", { author_id: author, created_at: "2026-12-16T10:05:00Z" }) } as Record<string, unknown>,
});

describe("live channel events", () => {
  it("merges a new message from someone else and asks for a read mark", () => {
    const outcome = applyChannelEvent(loaded, created("c1", "other"), "c1", "me")!;
    expect(outcome.messages.map((m) => m.id)).toEqual(["m1", "m2"]);
    expect(outcome).toMatchObject({ dropCache: true, markRead: true, created: true });
    expect(applyChannelEvent(loaded, created("c1", "me"), "c1", "me")!.markRead).toBe(false);
  });

  it("ignores another channel's events and unreadable ones", () => {
    expect(applyChannelEvent(loaded, created("c2", "other"), "c1", "me")).toBeNull();
    // An edit, a reaction or a deletion of a message with the same id in another channel.
    const m1 = message("m1", { content: "другой", reactions: [{ emoji: "👍", count: 1, reacted: false }] }) as unknown as Record<string, unknown>;
    expect(applyChannelEvent(loaded, { channel_id: "c2", type: "message.updated", data: m1 }, "c1", "me")).toBeNull();
    expect(applyChannelEvent(loaded, { channel_id: "c2", type: "message.deleted", data: { id: "m1" } }, "c1", "me")).toBeNull();
    expect(applyChannelEvent(loaded, { channel_id: "", type: "message.deleted", data: { id: "m1", channel_id: "c2" } }, "c1", "me")).toBeNull();
    expect(applyChannelEvent(loaded, { channel_id: "c1", type: "message.created", data: {} }, "c1", "me")).toBeNull();
    expect(applyChannelEvent(loaded, { channel_id: "c1", type: "typing", data: {} }, "c1", "me")).toBeNull();
  });

  it("replaces an updated message and removes a deleted one", () => {
    const updated = applyChannelEvent(
      loaded,
      { channel_id: "c1", type: "message.updated", data: { ...message("m1", { content: "new" }) } as Record<string, unknown> },
      "c1",
      "me",
    )!;
    expect(updated.messages.map((m) => m.content)).toEqual(["new"]);
    expect(applyChannelEvent(loaded, { channel_id: "c1", type: "message.deleted", data: { id: "m1" } }, "c1", "me")!.messages).toEqual([]);
  });
});

describe("updates of messages the view has or has not loaded", () => {
  const page = [message("m50", { created_at: "2026-12-16T10:50:00Z" }), message("m51", { created_at: "2026-12-16T10:51:00Z" })];
  const updated = (data: Record<string, unknown>) => ({ channel_id: "c1", type: "message.updated", data });

  it("keeps an update of an older, unloaded message out of the list so paging still starts at the oldest loaded one", () => {
    const old = message("m1", { created_at: "2026-12-16T09:00:00Z", reactions: [{ emoji: "👍", count: 1, reacted: false }] });
    const outcome = applyChannelEvent(page, updated({ ...old }), "c1", "me")!;
    expect(outcome.messages.map((m) => m.id)).toEqual(["m50", "m51"]);
    expect(outcome.dropCache).toBe(true);
  });

  it("keeps the viewer's own reaction flags across a broadcast copy", () => {
    const mine = [message("m50", { created_at: "2026-12-16T10:50:00Z", reactions: [{ emoji: "👍", count: 1, reacted: true }] })];
    // Someone else adds the same emoji and another one; the broadcast says nobody reacted.
    const broadcast = message("m50", {
      created_at: "2026-12-16T10:50:00Z",
      reactions: [
        { emoji: "👍", count: 2, reacted: false },
        { emoji: "🔥", count: 1, reacted: true },
      ],
    });
    const [next] = applyChannelEvent(mine, updated({ ...broadcast }), "c1", "me")!.messages;
    expect(next.reactions).toEqual([
      { emoji: "👍", count: 2, reacted: true },
      { emoji: "🔥", count: 1, reacted: false },
    ]);
    expect(reactionMethod(next, "👍")).toBe("DELETE");
  });
});

describe("a frame's worth of channel events", () => {
  it("comes to what the events one by one come to, with the news of all of them", () => {
    const at = (i: number) => `2026-12-16T11:${String(i).padStart(2, "0")}:00Z`;
    const made = (id: string, i: number, author = "other") => ({ channel_id: "c1", type: "message.created", data: { ...message(id, { author_id: author, created_at: at(i) }) } as Record<string, unknown> });
    const events = [
      made("m2", 2, "me"),
      made("m3", 3),
      { channel_id: "c2", type: "message.created", data: { ...message("x1", { created_at: at(4) }) } as Record<string, unknown> },
      { channel_id: "c1", type: "message.updated", data: { ...message("m2", { author_id: "me", content: "правка", created_at: at(2) }) } as Record<string, unknown> },
      made("m4", 4),
      // The same message again (a redelivery) and one older than the newest.
      made("m4", 4),
      made("m0", 0),
      { channel_id: "c1", type: "message.deleted", data: { id: "m3" } },
      made("m5", 5),
    ];
    let one = loaded;
    for (const e of events) one = applyChannelEvent(one, e, "c1", "me")?.messages ?? one;
    const all = applyChannelEvents(loaded, events, "c1", "me");
    expect(all.messages.map((m) => `${m.id}:${m.content}`)).toEqual(one.map((m) => `${m.id}:${m.content}`));
    expect(all.messages.map((m) => m.id)).toEqual(["m1", "m0", "m2", "m4", "m5"]);
    expect(all).toMatchObject({ dropCache: true, markRead: true, created: true, deleted: ["m3"] });
    const mine = applyChannelEvents(loaded, [made("m2", 2, "me")], "c1", "me");
    expect(mine).toMatchObject({ markRead: false, created: true });
    expect(applyChannelEvents(loaded, [events[2]], "c1", "me")).toMatchObject({ messages: loaded, dropCache: false, created: false });
  });
});
