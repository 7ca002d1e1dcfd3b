// The sign-in session against the stand-in service: an account blocked while
// signed in (learnt from the realtime socket alone, or from a REST call) shows
// its reason and nothing reconnects; a sign-out closes the user's socket, so
// the next user gets a socket of their own; and every sign-out sends the
// "offline" status before it ends the session on the service.

import { signIn, waitForPersonalTopics } from "../steps.mjs";

const BLOCK_REASON = "Рассылка спама";

// Signing out goes through the settings window once the landing has
// settled on its target, so the landing cannot replace that route.
async function signOutViaSettings(page) {
  await page.waitForFunction(() => location.pathname !== "/" && location.pathname !== "/hub", { timeout: 8000 });
  await page.evaluate(() => {
    history.pushState({}, "", "/settings");
    window.dispatchEvent(new PopStateEvent("popstate"));
  });
  await page.waitForSelector('[name="sign-out"]', { timeout: 8000 });
  await page.click('[name="sign-out"]');
  await page.waitForSelector('[name="sign-out-confirm"]', { timeout: 8000 });
  await page.click('[name="sign-out-confirm"]');
}

async function signOut(ctx) {
  await signOutViaSettings(ctx.page);
  await ctx.page.waitForSelector('[data-screen="login"]', { timeout: 8000 });
}

async function socketsOf(ctx, userId) {
  return (await ctx.service.realtime()).filter((s) => s.userId === userId);
}

const handshakes = (journal) => journal.filter((e) => e.method === "WS" && e.status !== 0);

async function blockedScreenText(ctx, timeoutMs) {
  await ctx.page.waitForSelector('[data-screen="account-blocked"]', { timeout: timeoutMs });
  return ctx.page.$eval('[data-screen="account-blocked"] .vl-account-blocked-reason', (el) => el.textContent);
}

export default [
  {
    name: "session: an account blocked while signed in, with no REST call after it, shows its reason within 5 s and the socket retries stop",
    freshPage: true,
    async run(ctx) {
      const { service, assert } = ctx;
      await ctx.useService();
      const user = await service.addUser({ login: "mallory", nickname: "Mallory" });
      await signIn(ctx, "mallory");
      await waitForPersonalTopics(ctx, user.id);

      await service.clearJournal();
      await service.updateUser({ id: user.id, blocked: true, blockReason: BLOCK_REASON });
      const blockedAt = Date.now();
      await service.dropSockets(user.id);
      const reason = await blockedScreenText(ctx, 5000);
      const tookMs = Date.now() - blockedAt;
      assert.equal(reason, BLOCK_REASON);

      const journal = await service.journal();
      assert.ok(handshakes(journal).some((e) => e.status === 403), "the handshake of the blocked account was refused");
      assert.ok(
        journal.some((e) => e.path === "/auth/refresh" && e.status === 403),
        "the blocked state came from the refused refresh",
      );
      assert.deepEqual(
        await ctx.inPage((m) => [m.apiClient.getAccessToken(), m.apiClient.readRefreshToken(), m.apiClient.isAuthInvalid()]),
        [null, null, true],
      );
      // Nothing tries again: the next retry would have come within 2.4 s.
      const seen = handshakes(await service.journal()).length;
      await new Promise((r) => setTimeout(r, 4000));
      assert.equal(handshakes(await service.journal()).length, seen, "the socket kept retrying after the block");
      return `blocked screen ${tookMs} ms after the block`;
    },
  },
  {
    name: "session: a blocked account's 403 on a REST call shows the service's reason, never its JSON",
    freshPage: true,
    async run(ctx) {
      const { service, assert } = ctx;
      await ctx.useService();
      const user = await service.addUser({ login: "oscar", nickname: "Oscar" });
      await signIn(ctx, "oscar");
      await service.updateUser({ id: user.id, blocked: true, blockReason: BLOCK_REASON });
      const status = await ctx.inPage((m) => m.apiClient.apiRequest("/users/me").then(() => 0, (err) => err.status ?? null));
      // The realtime answers may have found the block first; then the call
      // has no session left to send, and the screen must still read the reason.
      if (status !== 403) {
        assert.equal(status, null, `the REST call answered ${status}`);
        assert.ok(await ctx.page.$('[data-screen="account-blocked"]'), "no 403 and no blocked screen");
      }
      const reason = await blockedScreenText(ctx, 5000);
      assert.equal(reason, BLOCK_REASON);
      const text = await ctx.page.$eval('[data-screen="account-blocked"]', (el) => el.textContent);
      assert.ok(!/[{}]|"error"/.test(text), `the blocked screen shows JSON: ${text}`);
      await ctx.screenshot("account-blocked-reason");
    },
  },
  {
    name: "session: a sign-out closes the socket, and a user signing in 2 s later gets a socket of their own and their notification",
    freshPage: true,
    async run(ctx) {
      const { service, assert } = ctx;
      await ctx.useService();
      const alice = await service.addUser({ login: "alice", nickname: "Alice" });
      const bob = await service.addUser({ login: "bob", nickname: "Bob" });
      await signIn(ctx, "alice");
      await waitForPersonalTopics(ctx, alice.id);
      await signOut(ctx);
      // Well before the 10 s idle close.
      await ctx.waitFor(async () => (await socketsOf(ctx, alice.id)).length === 0, {
        timeoutMs: 3000,
        what: "the signed-out user's socket to close",
      });
      await new Promise((r) => setTimeout(r, 2000));
      await signIn(ctx, "bob");
      await waitForPersonalTopics(ctx, bob.id);
      // The workspace's first load settles before the push, so the event is
      // not raced by the loaded list.
      await ctx.waitFor(
        () => ctx.page.evaluate(() => document.querySelector(".vl-rail-dm")?.dataset.loading === "false"),
        { timeoutMs: 10000, what: "the second user's workspace to finish loading" },
      );
      await service.notify({ userId: bob.id, type: "friend_accept" });
      await ctx.waitFor(
        () => ctx.page.evaluate(() => document.querySelector(".vl-rail-dm")?.dataset.notifications === "1"),
        { timeoutMs: 8000, what: "the pushed notification on the second user's screen" },
      );
      assert.equal((await socketsOf(ctx, alice.id)).length, 0);
    },
  },
  {
    name: "session: in 10 of 10 sign-outs the offline status is accepted before the logout",
    freshPage: true,
    async run(ctx) {
      const { service, assert } = ctx;
      await ctx.useService();
      const user = await service.addUser({ login: "sam", nickname: "Sam" });
      const orders = [];
      for (let round = 0; round < 10; round++) {
        await signIn(ctx, "sam");
        await service.clearJournal();
        // Every other round the status is slow to be answered, as on a busy
        // network: the logout must still come after it.
        if (round % 2 === 1) await service.fault({ method: "PATCH", path: "/users/me/status", delayMs: 300 });
        await signOut(ctx);
        const journal = await ctx.waitFor(
          async () => {
            const entries = await service.journal();
            return entries.some((e) => e.path === "/auth/logout") ? entries : null;
          },
          { timeoutMs: 8000, what: `the logout of sign-out ${round + 1}` },
        );
        const offline = journal.find((e) => e.path === "/users/me/status" && e.body?.status === "offline");
        const logout = journal.find((e) => e.path === "/auth/logout");
        orders.push(offline && offline.status === 200 && offline.seq < logout.seq ? "status-first" : "late");
      }
      assert.deepEqual(orders, Array(10).fill("status-first"));
      const me = await service.updateUser({ id: user.id });
      assert.equal(me.status, "offline");
    },
  },
];
