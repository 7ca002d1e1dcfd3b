import { describe, expect, it, vi } from "vitest";
import { ChannelMessageCache } from "./messageCache";
import { chatMediaUrl, downloadUrl, mediaElementAttributes } from "../../ui/messages/mediaUrl";
import { isNearBottom, mergeMessages, mergePage, olderPageAnchor, pageHasMore } from "../../ui/messageHistory/paging";
import { reactionMethod } from "../../ui/messages/reactions";
import { message } from "../../ui/messages/testMessages";

describe("paging", () => {
  it("merges by id with the incoming copy winning, oldest first", () => {
    const current = [message("b", { created_at: "2026-12-16T10:02:00Z" }), message("c", { created_at: "2026-12-16T10:03:00Z" })];
    const merged = mergeMessages(current, [
      message("c", { created_at: "2026-12-16T10:03:00Z", content: "edited" }),
      message("a", { created_at: "2026-12-16T10:01:00Z" }),
    ]);
    expect(merged.map((m) => [m.id, m.content])).toEqual([
      ["a", "a"],
      ["b", "b"],
      ["c", "edited"],
    ]);
  });

  it.each([
    ["near the top with more history", { scrollTop: 80, hasMore: true, loading: false }, "first"],
    ["too far from the top", { scrollTop: 81, hasMore: true, loading: false }, null],
    ["last page was short", { scrollTop: 0, hasMore: pageHasMore(new Array(49)), loading: false }, null],
    ["a page is loading", { scrollTop: 0, hasMore: true, loading: true }, null],
  ])("older page when %s", (_label, state, anchor) => {
    expect(olderPageAnchor({ ...state, messages: [message("first"), message("second")] })).toBe(anchor);
  });

  it("appends live messages, also of the newest time, without taking a loaded one twice", () => {
    const t = "2026-12-16T10:03:00Z";
    const current = [message("b", { created_at: "2026-12-16T10:02:00Z" }), message("c", { created_at: t })];
    expect(mergeMessages(current, [message("d", { created_at: t }), message("e", { created_at: "2026-12-16T10:04:00Z" })]).map((m) => m.id)).toEqual(["b", "c", "d", "e"]);
    expect(mergeMessages(current, [message("c", { created_at: t, content: "again" })]).map((m) => [m.id, m.content])).toEqual([["b", "b"], ["c", "again"]]);
  });

  // Pages come newest first; messages of one millisecond keep the service's order.
  it.each([
    ["a first page", [], ["c", "b", "a"], ["a", "b", "c"]],
    ["an older page meeting the loaded ones in one millisecond", ["c", "d"], ["b", "a"], ["a", "b", "c", "d"]],
    ["the newest page under a message that came live meanwhile", ["d"], ["c", "b", "a"], ["a", "b", "c", "d"]],
  ])("keeps the order of one millisecond for %s", (_label, loaded, page, shown) => {
    const at = (id: string) => message(id, { created_at: "2026-12-16T10:00:00.123Z" });
    expect(mergePage(loaded.map(at), page.map(at)).map((m) => m.id)).toEqual(shown);
  });

  it("tells the bottom zone", () => {
    expect(isNearBottom({ scrollTop: 380, scrollHeight: 1000, clientHeight: 500 })).toBe(true);
    expect(isNearBottom({ scrollTop: 379, scrollHeight: 1000, clientHeight: 500 })).toBe(false);
  });
});

describe("ChannelMessageCache", () => {
  it("shares a request, stays fresh for 15 s and is dropped on change", async () => {
    let now = 0;
    const caller = { newestPage: vi.fn(async () => [message("m")]) };
    const cache = new ChannelMessageCache(caller, () => now);
    await Promise.all([cache.newestPage("c"), cache.newestPage("c")]);
    now = 14999;
    expect(cache.peekFresh("c")).not.toBeNull();
    await cache.newestPage("c");
    expect(caller.newestPage).toHaveBeenCalledTimes(1);
    now = 15000;
    expect(cache.peekFresh("c")).toBeNull();
    await cache.newestPage("c");
    cache.drop("c");
    await cache.newestPage("c");
    expect(caller.newestPage).toHaveBeenCalledTimes(3);
  });
});

describe("reactions", () => {
  it("removes only the viewer's own reaction with that emoji", () => {
    const m = message("m", {
      reactions: [
        { emoji: "🔥", count: 2, reacted: true },
        { emoji: "👍", count: 5, reacted: false },
      ],
    });
    expect(reactionMethod(m, "🔥")).toBe("DELETE");
    expect(reactionMethod(m, "👍")).toBe("POST");
    expect(reactionMethod(m, "🚀")).toBe("POST");
  });
});

describe("chat media addresses", () => {
  const deps = {
    resolve: (u: string) => new URL(u, "https://api.example.test/api/").toString(),
    accessToken: () => "tok123",
    bases: () => ["https://api.example.test/api/", "https://media.example.test"],
  };

  it("adds the access token only to chat media and loads it without a referrer", () => {
    const chat = chatMediaUrl("/media/chat/a.png?x=1", deps);
    expect(chat).toBe("https://api.example.test/media/chat/a.png?x=1&access_token=tok123");
    expect(mediaElementAttributes(chat)).toEqual({ src: chat, referrerPolicy: "no-referrer" });
    const avatar = chatMediaUrl("/media/avatars/b.png", deps);
    expect(avatar).not.toContain("access_token");
    expect(mediaElementAttributes(avatar)).toEqual({ src: avatar });
    expect(chatMediaUrl("/media/chat/a.png", { ...deps, accessToken: () => null })).not.toContain("access_token");
    expect(downloadUrl(chat)).toContain("download=1");
  });

  it("recognises chat media under an API base with a path of its own", () => {
    const underApi = { ...deps, resolve: (u: string) => `https://api.example.test/api${u}` };
    const chat = chatMediaUrl("/media/chat/a.png", underApi);
    expect(chat).toBe("https://api.example.test/api/media/chat/a.png?access_token=tok123");
    expect(mediaElementAttributes(chat).referrerPolicy).toBe("no-referrer");
  });

  it.each([
    ["the media host", "https://media.example.test/media/chat/a.png", true],
    ["another host with a chat-like path", "https://evil.example.test/media/chat/a.png", false],
    ["the API host with the path further in", "https://api.example.test/files/media/chat/a.png", false],
    ["the API host under another prefix", "https://api.example.test/x/api/media/chat/a.png", false],
  ])("gives the token to %s: %s", (_, url, token) => {
    expect(new URL(chatMediaUrl(url, deps)).searchParams.has("access_token")).toBe(token);
  });
});
