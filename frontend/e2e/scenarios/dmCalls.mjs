// Direct-message calls against the stand-in service and the local room
// server: the engine's page (alice) and a page of a helper Chromium with
// fake media (bob). A callee who takes no calls is refused before anything
// rings; bob's call rings in alice's chat, she answers there and both are in
// the call, shown above the messages; bob's hang-up ends her side; answering
// while in a voice channel leaves that channel's room before the call is
// joined, and joining a voice channel from the call ends the call.
//
// WebRTC stays on loopback: the scenario runs only inside a network
// namespace whose only interface is lo (scripts/lib/netns); elsewhere it says
// so and checks nothing.
import { clickText, helperPage, IN_NETNS, join, keepConsole, launchHelperChromium, NEEDS_NETNS, onlinePage, pageText, signInAs, startRoomServer, waitHears } from "../rooms.mjs";
import { goToPage, shot } from "../steps.mjs";

const CALLS_DISABLED = "Этот пользователь отключил входящие личные звонки.";
const SWITCH_NOTE = "Текущий активный звонок будет завершен и переключится на новый.";

// Opens the chat with a peer and answers its thread's id once the chat has it.
async function openChat(ctx, page, peerId) {
  await goToPage(page, `/dm/${peerId}`);
  const handle = await page.waitForSelector(`[data-part="dm-chat"][data-peer-id="${peerId}"][data-thread-id]:not([data-thread-id=""])`, { timeout: 20000 });
  return handle.evaluate((el) => el.dataset.threadId);
}

// The status of the call view in the open chat ("" without one).
const callStatus = (page) => page.evaluate(() => document.querySelector('[data-part="dm-call"] .vl-voice-room')?.dataset.status ?? "");

async function waitCallStatus(ctx, page, want, who) {
  await ctx.waitFor(async () => (await callStatus(page)) === want, { timeoutMs: 60000, what: `${who}'s call ${want || "view gone"}` }).catch(async (err) => {
    throw new Error(`${err.message} (now "${await callStatus(page)}"; ${(await pageText(page)).slice(0, 300).replace(/\s+/g, " ")})`);
  });
}

const visible = (page, selector) => page.evaluate((s) => { const el = document.querySelector(s); return !!el && el.getClientRects().length > 0; }, selector);

export default [
  {
    name: "dmCalls: a callee who takes no calls, a call rung and answered in the chat with its view, the peer's hang-up, answering from a voice channel leaves it first",
    freshPage: true,
    async run(ctx) {
      if (!IN_NETNS) return NEEDS_NETNS;
      const { service, assert, page } = ctx;
      await onlinePage(ctx);
      const alice = await service.addUser({ login: "alice", password: "password123", nickname: "Alice" });
      const bob = await service.addUser({ login: "bob", password: "password123", nickname: "Bob" });
      const dave = await service.addUser({ login: "dave", password: "password123", nickname: "Dave", privacy_call_scope: "none" });
      const voiceIds = await service.control("POST", "/voice/server", { ownerId: alice.id, memberIds: [bob.id], name: "Голос", plan: "free" });

      const rooms = await startRoomServer({ service, stopReportLeadMs: 500 });
      // The desktop page is not on plain HTTP, so its rooms go over wss.
      await service.settings({ liveKitUrl: ctx.engine === "desktop" ? rooms.tlsUrl : rooms.url });
      const helper = await launchHelperChromium();
      try {
        const bobPage = await helperPage(helper, service);
        keepConsole(page);
        await signInAs(page, "alice");
        await signInAs(bobPage, "bob");

        // Dave takes no calls: the top bar's button refuses before anything rings.
        const daveThread = await openChat(ctx, page, dave.id);
        await page.waitForSelector('[data-action="dm-call"]:not([disabled])', { timeout: 10000 });
        await service.clearJournal();
        await page.click('[data-action="dm-call"]');
        const refusal = await page.waitForSelector('[data-dialog="call-refused"]', { timeout: 10000 });
        assert.ok((await refusal.evaluate((el) => el.textContent)).includes(CALLS_DISABLED), "the refusal names the callee's setting");
        // The chat's own read mark may land after the journal was cleared: only the call routes count.
        const daveCalls = (await service.journal()).filter((e) => /^\/dm\/[^/]+\/(call\/|livekit-token)/.test(e.path ?? "") && e.path.startsWith(`/dm/${daveThread}/`));
        assert.deepEqual(daveCalls.map((e) => e.path), [], "no call started or joined for a callee who takes none");
        await clickText(page, "Закрыть");

        // Bob calls; the call rings in alice's open chat with him.
        const thread = await openChat(ctx, bobPage, alice.id);
        assert.equal(await openChat(ctx, page, bob.id), thread, "both chats are the same thread");
        await service.clearJournal();
        await bobPage.click('[data-action="dm-call"]');
        await waitCallStatus(ctx, bobPage, "connected", "bob");
        const banner = await page.waitForSelector('[data-part="dm-call-banner"]', { timeout: 15000 });
        assert.ok((await banner.evaluate((el) => el.textContent)).includes("Bob звонит тебе"));
        await page.waitForSelector('[data-card="incoming-call"]', { timeout: 5000 });

        // Alice answers in the chat: both are in the call, hear each other,
        // and her chat shows the call view with bob's tile above the messages.
        await page.click('[data-part="dm-call-banner"] [data-action="dm-call-answer"]');
        await waitCallStatus(ctx, page, "connected", "alice");
        await page.waitForSelector(`[data-part="dm-call"] [data-tile-kind][data-identity="${bob.id}"]`, { timeout: 30000 });
        await bobPage.waitForSelector(`[data-part="dm-call"] [data-tile-kind][data-identity="${alice.id}"]`, { timeout: 30000 });
        await waitHears(ctx, page, "alice");
        await waitHears(ctx, bobPage, "bob");
        assert.ok(!(await visible(page, '[data-part="dm-call-banner"]')) && !(await visible(page, '[data-card="incoming-call"]')), "the ring is gone once answered");
        const starts = (await service.journal()).filter((e) => e.method === "POST" && e.path === `/dm/${thread}/call/start`);
        assert.equal(starts.length, 1, "only the caller starts the call");
        assert.ok(await visible(page, '[data-part="dm-chat"] .vl-chat-list'), "the messages show below the call");
        await shot(ctx, "dm-call-view");

        // The call view folds the chat away and back.
        await clickText(page, "Скрыть чат");
        assert.ok(!(await visible(page, '[data-part="dm-chat"] .vl-chat-list')), "the fold hides the messages");
        await clickText(page, "Показать чат");
        assert.ok(await visible(page, '[data-part="dm-chat"] .vl-chat-list'), "the messages are back");

        // Bob hangs up: alice's side ends without a second end request.
        await service.clearJournal();
        await clickText(bobPage, "Завершить звонок");
        await waitCallStatus(ctx, page, "", "alice");
        const ends = (await service.journal()).filter((e) => e.method === "POST" && e.path === `/dm/${thread}/call/end`);
        assert.equal(ends.length, 1, "only bob's end reaches the service");

        // Alice sits in a voice channel when bob calls again; answering
        // leaves the channel's room first: the room server's leave report
        // reaches the service before her call's token request.
        await join(ctx, page, voiceIds);
        await service.clearJournal();
        await bobPage.click('[data-action="dm-call"]');
        const card = await page.waitForSelector('[data-card="incoming-call"]', { timeout: 15000 });
        assert.ok((await card.evaluate((el) => el.textContent)).includes(SWITCH_NOTE), "the card says the channel will be left");
        await card.evaluate((el) => [...el.querySelectorAll("button")].find((b) => b.textContent === "Ответить")?.click());
        await waitCallStatus(ctx, page, "connected", "alice");
        await page.waitForSelector(`[data-part="dm-chat"][data-peer-id="${bob.id}"]`, { timeout: 5000 });
        await page.waitForSelector(`[data-part="dm-call"] [data-tile-kind][data-identity="${bob.id}"]`, { timeout: 30000 });
        const journal = await service.journal();
        const bobAuth = journal.find((e) => e.path === `/dm/${thread}/call/start`)?.headers?.authorization;
        const roomLeft = journal.find((e) => e.path === "/__control/voice/room-left" && e.body?.identity === alice.id);
        const aliceToken = journal.find((e) => e.method === "POST" && e.path === `/dm/${thread}/livekit-token` && e.headers?.authorization !== bobAuth);
        assert.ok(roomLeft, "the service learnt that alice left the voice channel");
        assert.equal(roomLeft.body.room, `voice_${voiceIds.serverId}_${voiceIds.channelId}`);
        assert.ok(aliceToken, "alice asked for the call's token");
        assert.ok(roomLeft.seq < aliceToken.seq, `the channel ended (#${roomLeft.seq}) before the call was joined (#${aliceToken.seq})`);
        await shot(ctx, "dm-call-view-switched");

        // From the call alice joins the voice channel: the call ends on the
        // service, so bob is not left alone in it.
        await service.clearJournal();
        await join(ctx, page, voiceIds);
        await waitCallStatus(ctx, bobPage, "", "bob");
        const aliceEnds = (await service.journal()).filter((e) => e.method === "POST" && e.path === `/dm/${thread}/call/end` && e.headers?.authorization !== bobAuth);
        assert.equal(aliceEnds.length, 1, "joining the channel ended alice's call on the service");
        return "refusal, ring, answer in the chat, hang-up, the switch from a voice channel and back to one checked";
      } finally {
        await helper.close().catch(() => {});
        await rooms.stop();
      }
    },
  },
];
