import { afterEach, describe, expect, it, vi } from "vitest";

import { resetApiClientState, setAccessToken } from "../../service/api/client";
import { unreadStore } from "../../service/community/pageUnread";
import { channelMessageCache } from "./api";

describe("the page's first-page cache of channels", () => {
  afterEach(() => vi.unstubAllGlobals());

  it("drops a channel's page when its unread counter hears of a message there, so a quick return asks again", async () => {
    resetApiClientState();
    window.__VL_DESKTOP_RUNTIME__ = { network: { apiBaseUrl: "https://api.test" } } as never;
    setAccessToken("at");
    const asked: string[] = [];
    vi.stubGlobal(
      "fetch",
      vi.fn(async (input: RequestInfo | URL) => {
        asked.push(String(input));
        return new Response(JSON.stringify([{ id: "m1", content: "старое", created_at: "2026-12-16T10:00:00Z" }]), { status: 200, headers: { "Content-Type": "application/json" } });
      }),
    );
    const cache = channelMessageCache();
    await cache.newestPage("c1");
    await cache.newestPage("c2");
    expect(cache.peekFresh("c1")).not.toBeNull();
    const unread = (channel: string) =>
      ({ op: "event", channel_id: "channels-unread:u1", type: "channel.unread", data: { server_id: "s1", channel_id: channel, kind: "message.created", delta: 1 } }) as const;
    unreadStore().handleFrame(unread("c1"));
    // The store hears its frames a frame at a time.
    await vi.waitFor(() => expect(cache.peekFresh("c1")).toBeNull());
    expect(cache.peekFresh("c2")).not.toBeNull();
    await cache.newestPage("c1");
    expect(asked.filter((u) => u.includes("/channels/c1/messages"))).toHaveLength(2);
  });
});
