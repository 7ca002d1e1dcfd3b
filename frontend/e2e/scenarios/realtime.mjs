// The realtime client and the direct-message workspace against the stand-in
// service: the personal topics after sign-in, the unread counter kept by
// pushed events (a peer's edit is not a new message), notifications, and a
// dropped socket that comes back with every topic subscribed again.
import { existsSync, readFileSync } from "node:fs";
import { personalTopics, signIn, waitForPersonalTopics } from "../steps.mjs";

const counters = (page) =>
  page.evaluate(() => {
    const el = document.querySelector(".vl-rail-dm");
    return el ? { unread: Number(el.dataset.unreadTotal), notifications: Number(el.dataset.notifications), loading: el.dataset.loading } : null;
  });

async function waitForCounters(ctx, want) {
  return ctx.waitFor(
    async () => {
      const now = await counters(ctx.page);
      return now && Object.entries(want).every(([k, v]) => now[k] === v) ? now : null;
    },
    { timeoutMs: 8000, what: `counters ${JSON.stringify(want)} (now ${JSON.stringify(await counters(ctx.page))})` },
  );
}

export default [
  {
    name: "realtime: topics after sign-in, unread counter from pushed messages, edits not counted, resubscribed after a drop",
    freshPage: true,
    async run(ctx) {
      const { service, assert } = ctx;
      await ctx.useService();
      const alice = await service.addUser({ login: "alice", password: "password123", nickname: "Alice" });
      const bob = await service.addUser({ login: "bob", nickname: "Bob" });
      const bobTokens = await service.session(bob.id);
      await signIn(ctx, "alice", "password123");
      await waitForPersonalTopics(ctx, alice.id);
      await waitForCounters(ctx, { unread: 0, notifications: 0, loading: "false" });

      const thread = await service.api(bobTokens.accessToken, "GET", `/dm/direct/${alice.id}`);
      const first = await service.api(bobTokens.accessToken, "POST", `/dm/${thread.id}/messages`, { content: "привет" });
      await service.api(bobTokens.accessToken, "POST", `/dm/${thread.id}/messages`, { content: "как дела?" });
      await waitForCounters(ctx, { unread: 2 });

      // The edit reaches the page before the next message on the same socket.
      await service.api(bobTokens.accessToken, "PATCH", `/dm/${thread.id}/messages/${first.id}`, { content: "привет!" });
      await service.api(bobTokens.accessToken, "POST", `/dm/${thread.id}/messages`, { content: "ты тут?" });
      await waitForCounters(ctx, { unread: 3 });

      // Events arrive in order: once the notification pushed after them is
      // shown, the counter is final.
      await service.notify({ userId: alice.id, type: "stream_started", payload: { server_id: "s1", channel_id: "c1" } });
      assert.equal((await waitForCounters(ctx, { notifications: 1 })).unread, 3, "a peer's edit counted as unread");

      // The service drops the socket: the page connects again and subscribes
      // every topic once more.
      await service.clearJournal();
      await service.dropSockets(alice.id);
      await waitForPersonalTopics(ctx, alice.id);
      const journal = await service.journal();
      const subscribes = journal.filter((e) => e.method === "WS" && e.body?.op === "subscribe").map((e) => e.body.channel_id);
      assert.deepEqual(subscribes.sort(), personalTopics(alice.id).sort());
      await service.api(bobTokens.accessToken, "POST", `/dm/${thread.id}/messages`, { content: "снова тут" });
      await service.notify({ userId: alice.id, type: "friend_accept" });
      // Both pushes travel on their own topics: wait for each, not for the first.
      await waitForCounters(ctx, { notifications: 2, unread: 4 });

      if (ctx.desktop) {
        assert.ok(existsSync(ctx.desktop.logPath), `the desktop program wrote no log at ${ctx.desktop.logPath}`);
        const token = await ctx.inPage((m) => m.apiClient.getAccessToken());
        assert.ok(token, "the page holds an access token");
        assert.ok(!readFileSync(ctx.desktop.logPath, "utf8").includes(token), "the access token reached the desktop log");
      }
    },
  },
];
