import { describe, expect, it } from "vitest";
import { applyChannelEvent } from "./liveEvents";
import { message } from "./testMessages";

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
