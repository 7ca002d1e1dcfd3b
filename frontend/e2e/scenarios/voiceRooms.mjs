// Voice rooms against the stand-in service and the local room server: the
// engine's page (alice, the server's owner) and two pages of a helper
// Chromium with fake media (bob, carol) join a voice channel, hear each
// other, are moderated, see a desktop sender's screen tile, lose and regain
// the room server, leave by hand and from a second page of alice's, and time
// their joins.
//
// WebRTC here stays on loopback, so the scenario runs only inside a network
// namespace whose only interface is lo (scripts/lib/netns); elsewhere it says
// so and checks nothing.
import { createRequire } from "node:module";
import net from "node:net";
import path from "node:path";
import { pathToFileURL } from "node:url";

import { freePort } from "../harness.mjs";
import {
  clickText,
  helperPage,
  IN_NETNS,
  join,
  keepConsole,
  launchHelperChromium,
  markHeard,
  NEEDS_NETNS,
  onlinePage,
  openChannel,
  pageText,
  receivedLevel,
  roomServerDir,
  signInAs,
  startRoomServer,
  voiceStatus,
  waitHears,
  waitStatus,
} from "../rooms.mjs";
import { goToPage, shot } from "../steps.mjs";

const roomRequire = createRequire(path.join(roomServerDir, "package.json"));
const roomSdk = () => import(pathToFileURL(roomRequire.resolve("livekit-server-sdk")).href);

// The room server on fixed ports, so a restart comes back where the pages
// look for it; when it stops, the service hears of every leave a moment
// before the rooms are told.
const startRooms = (service, ports) => startRoomServer({ ports, service, stopReportLeadMs: 500 });

const tokenRequests = async (service, ids) =>
  (await service.journal()).filter((e) => e.method === "POST" && e.path?.endsWith(`/servers/${ids.serverId}/channels/${ids.channelId}/livekit-token`)).length;

const ownPresenceReports = async (service, ids) =>
  (await service.journal()).filter((e) => e.method === "PATCH" && e.path?.endsWith(`/servers/${ids.serverId}/voice-presence/self`)).length;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Whether the room server lists the user in the room of a voice channel.
function roomRoster(rooms, sdk) {
  const client = new sdk.RoomServiceClient(rooms.url.replace(/^ws/, "http"), rooms.apiKey, rooms.apiSecret);
  return async (ids, userId) => {
    const participants = await client.listParticipants(`voice_${ids.serverId}_${ids.channelId}`).catch(() => []);
    return participants.some((p) => p.identity === userId || p.attributes?.user_id === userId);
  };
}

// A port that takes connections and never answers: a room server that does
// not respond, so a join stays "connecting".
async function silentPort() {
  const sockets = new Set();
  const server = net.createServer((socket) => {
    sockets.add(socket);
    socket.on("close", () => sockets.delete(socket));
    socket.on("error", () => {});
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  return {
    port: server.address().port,
    close: () => {
      for (const socket of sockets) socket.destroy();
      return new Promise((r) => server.close(r));
    },
  };
}

// The focused view of a tile: its quick actions and the control bar rest
// after 2 s without pointer movement and come back when it moves; the
// quality menu closes on a press outside it; full screen and Escape.
async function focusedViewChecks(ctx, page, tileSelector) {
  const { assert } = ctx;
  const quick = '.vl-voice-focus [aria-label="Быстрые действия"]';
  await page.click(tileSelector);
  await page.waitForSelector(quick, { timeout: 5000 });
  assert.ok(await page.$('[data-controls="room"]'), "the control bar beside the focused tile's quick actions");
  await shot(ctx, "voice-room-focused");
  await ctx.waitFor(() => page.evaluate((q) => !document.querySelector(q) && !document.querySelector('[data-controls="room"]'), quick), { timeoutMs: 5000, what: "the quick actions and the control bar at rest" });
  await shot(ctx, "voice-room-focused-rest");
  const wake = async () => {
    const box = await (await page.$(".vl-voice-focus")).boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.move(box.x + box.width / 2 + 24, box.y + box.height / 2 + 12, { steps: 3 });
    await page.waitForSelector(quick, { timeout: 3000 });
  };
  await wake();

  await clickText(page, "Качество");
  await page.waitForSelector('[data-menu="quality"]', { timeout: 3000 });
  await shot(ctx, "voice-room-quality-menu");
  await page.evaluate(() => document.querySelector('[data-controls="room"]')?.dispatchEvent(new PointerEvent("pointerdown", { bubbles: true })));
  await page.waitForSelector('[data-menu="quality"]', { hidden: true, timeout: 1000 });

  await wake();
  await page.click('.vl-voice-focus button[title="На весь экран"]');
  await page.waitForSelector('.vl-voice-room[data-pseudo-fullscreen="1"]', { timeout: 3000 });
  const windowMaximised = () => page.evaluate(() => document.documentElement.dataset.desktopMaximised);
  if (ctx.engine === "desktop") {
    // The program's window takes the whole screen and the view stays over it.
    await ctx.waitFor(async () => (await windowMaximised()) === "1", { timeoutMs: 5000, what: "the window maximised for the full screen" });
    assert.equal(await page.$eval(".vl-voice-room", (el) => el.dataset.pseudoFullscreen), "1", "the full screen kept once the window reports it");
  }
  await shot(ctx, "voice-room-fullscreen");
  await page.keyboard.press("Escape");
  await page.waitForSelector('.vl-voice-room[data-pseudo-fullscreen="0"]', { timeout: 3000 });
  if (ctx.engine === "desktop") await ctx.waitFor(async () => (await windowMaximised()) === "0", { timeoutMs: 5000, what: "the window restored after Escape" });

  // Back to the grid.
  await wake();
  await page.click(".vl-voice-focus .vl-voice-tile");
  await page.waitForSelector(".vl-voice-grid", { timeout: 3000 });
}

// Inside the desktop program with its native transport not ready, the
// browser picker previews the program's own screens and windows.
async function hostSourcesInBrowserPicker(ctx, page) {
  const { assert } = ctx;
  await page.evaluate(() => {
    const app = window.vlhost.app.App;
    const real = app.GetDesktopScreenCaptureCapabilities;
    window.__e2eRealCapabilities = real;
    window.__e2eCapabilitiesServed = 0;
    app.GetDesktopScreenCaptureCapabilities = async (...args) => {
      const answer = { ...(await real.apply(app, args)), nativeTransportReady: false };
      window.__e2eCapabilitiesServed += 1;
      return answer;
    };
  });
  try {
    await ctx.waitFor(() => page.evaluate(() => window.__e2eCapabilitiesServed > 0), { timeoutMs: 8000, what: "the native panel told its transport is not ready" });
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    await page.evaluate(() => window.dispatchEvent(new CustomEvent("vl:voice:screen-open")));
    await page.waitForSelector('[data-screen="screen-share-picker"] [role="tab"]', { timeout: 10000 });
    await clickText(page, "Весь экран");
    const card = '[data-screen="screen-share-picker"] [data-source-id]:not([disabled])';
    await page.waitForSelector(card, { timeout: 10000 });
    const before = await page.$eval(card, (el) => ({ text: el.textContent, thumbnail: el.querySelector("img")?.getAttribute("src")?.slice(0, 11) ?? "" }));
    assert.ok(before.text.includes("Быстрый выбор") && before.text.includes("Выбрать"), `an unchosen card: ${before.text}`);
    assert.equal(before.thumbnail, "data:image/", "the card shows the host's thumbnail");
    await page.click(card);
    await ctx.waitFor(() => page.$eval(card, (el) => el.textContent.includes("Выбрано") && el.textContent.includes("Активно")), { timeoutMs: 3000, what: "the chosen card" });
    assert.ok((await pageText(page)).includes("Источник: "), "the summary names the chosen source");
    await shot(ctx, "voice-share-picker-host-sources");
    await page.evaluate(() => [...document.querySelectorAll("button")].find((b) => b.textContent === "Отмена")?.click());
    await page.waitForSelector('[data-screen="screen-share-picker"]', { hidden: true, timeout: 5000 });
  } finally {
    await page.evaluate(() => {
      if (window.__e2eRealCapabilities) window.vlhost.app.App.GetDesktopScreenCaptureCapabilities = window.__e2eRealCapabilities;
    });
  }
}

export default [
  {
    name: "voiceRooms: join and hear, one token per double click, moderation, screen tile, picker, lost room server, leaves, join timing",
    freshPage: true,
    async run(ctx) {
      if (!IN_NETNS) return NEEDS_NETNS;
      const { service, assert, page } = ctx;
      const pageErrors = [];
      page.on("pageerror", (err) => pageErrors.push(String(err?.message ?? err)));
      await onlinePage(ctx);
      const alice = await service.addUser({ login: "alice", password: "password123", nickname: "Alice" });
      const bob = await service.addUser({ login: "bob", password: "password123", nickname: "Bob" });
      const carol = await service.addUser({ login: "carol", password: "password123", nickname: "Carol" });
      const ids = await service.control("POST", "/voice/server", { ownerId: alice.id, memberIds: [bob.id, carol.id], name: "Голос", plan: "free" });
      // A second voice channel of the same server, for alice's second page.
      const side = { serverId: ids.serverId, channelId: (await service.control("POST", "/community/channels", { serverId: ids.serverId, type: "voice", name: "Второй голосовой" })).id };
      const timing = await service.control("POST", "/voice/server", { ownerId: carol.id, memberIds: [alice.id], name: "Замеры", plan: "free" });

      const ports = { plain: await freePort(), tls: await freePort() };
      let rooms = await startRooms(service, ports);
      // The desktop page is not on plain HTTP, so its rooms go over wss.
      await service.settings({ liveKitUrl: ctx.engine === "desktop" ? rooms.tlsUrl : rooms.url });
      const helper = await launchHelperChromium();
      try {
        const open = () => helperPage(helper, service);
        keepConsole(page);
        const bobPage = await open();
        const carolPage = await open();
        await signInAs(page, "alice");
        await signInAs(bobPage, "bob");
        await signInAs(carolPage, "carol");

        // A double click asks for one token; both join and hear each other.
        try {
          await openChannel(page, ids);
        } catch (err) {
          await ctx.screenshot("voice-debug-open");
          throw err;
        }
        await service.clearJournal();
        await page.click('[data-action="voice-connect"]', { clickCount: 2 });
        await waitStatus(ctx, page, ids.channelId, "connected");
        assert.equal(await tokenRequests(service, ids), 1, "one token request for a double click");
        await join(ctx, bobPage, ids);
        await waitHears(ctx, page, "alice");
        await waitHears(ctx, bobPage, "bob");
        // The call: alice's room with bob's tile and the control bar.
        await page.waitForSelector(`[data-screen="voice-room"] [data-tile-kind][data-identity="${bob.id}"]`, { timeout: 15000 });
        await shot(ctx, "voice-call-view");

        // The sidebar lists both with their flags.
        await ctx.waitFor(
          () => page.evaluate((c) => document.querySelector(`.vl-voice-rows[data-channel-id="${c}"]`)?.dataset.count === "2", ids.channelId),
          { timeoutMs: 10000, what: "two participants in alice's sidebar" },
        );

        // A desktop sender of carol's shows as carol's screen tile.
        await join(ctx, carolPage, ids);
        const sender = await helper.newPage();
        await sender.goto(`${service.origin}/`);
        const { AccessToken } = await roomSdk();
        const at = new AccessToken(rooms.apiKey, rooms.apiSecret, { identity: `${carol.id}#screen#1`, ttl: "10m" });
        at.addGrant({ room: `voice_${ids.serverId}_${ids.channelId}`, roomJoin: true, canPublish: true, canSubscribe: false });
        await publishScreen(sender, rooms.url, await at.toJwt());
        await ctx.waitFor(
          () => page.evaluate((id) => !!document.querySelector(`[data-tile-kind="screen"][data-identity="${id}"]`), carol.id),
          { timeoutMs: 20000, what: "carol's screen tile at alice" },
        );
        const tiles = await page.evaluate(() => [...document.querySelectorAll("[data-tile-kind]")].map((t) => `${t.dataset.tileKind}:${t.dataset.identity}`));
        assert.ok(!tiles.some((t) => t.includes("#screen#")), `no tile of the sender itself: ${tiles}`);
        // The tile shows the sender's picture before it is photographed.
        await ctx.waitFor(
          () => page.evaluate((id) => { const v = document.querySelector(`[data-tile-kind="screen"][data-identity="${id}"] video`); return !!v && v.videoWidth > 0 && v.currentTime > 0; }, carol.id),
          { timeoutMs: 20000, what: "carol's screen tile playing at alice" },
        );
        await shot(ctx, "voice-room-screen-tile");
        await focusedViewChecks(ctx, page, `[data-tile-kind="screen"][data-identity="${carol.id}"]`);
        await sender.close();

        // The control bar's microphone arrow lists the devices; a press
        // outside closes the list.
        await page.click('[data-controls="room"] button[aria-label="Микрофон"]');
        await page.waitForSelector(".vl-device-menu", { timeout: 5000 });
        assert.equal(await page.$eval(".vl-device-menu .vl-device-menu__title", (el) => el.textContent), "Микрофон");
        await shot(ctx, "voice-room-mic-menu");
        await page.evaluate(() => document.querySelector(".vl-voice-grid, .vl-voice-room")?.dispatchEvent(new PointerEvent("pointerdown", { bubbles: true })));
        await page.waitForSelector(".vl-device-menu", { hidden: true, timeout: 5000 });

        // The picker on a free server offers the two free presets, starting
        // with Базовое. The desktop program's own picker, where the page
        // mounts it, takes the command instead and is only photographed.
        await page.evaluate(() => window.dispatchEvent(new CustomEvent("vl:voice:screen-open")));
        const picker = await page.waitForSelector('[data-screen="native-screen-share"], [data-screen="screen-share-picker"]', { timeout: 10000 });
        if ((await picker.evaluate((el) => el.dataset.screen)) === "screen-share-picker") {
          const presets = await page.evaluate(() =>
            [...document.querySelectorAll("[data-preset]")].map((b) => ({ id: b.dataset.preset, enabled: !b.disabled, pressed: b.getAttribute("aria-pressed") === "true", text: b.textContent })),
          );
          assert.deepEqual(presets.filter((p) => p.enabled).map((p) => p.id), ["360p30", "720p30"]);
          assert.equal(presets.find((p) => p.pressed)?.id, "720p30");
          assert.ok(presets[0].text.includes("Эконом") && presets[1].text.includes("Базовое"));
          // Outside the desktop program there are no sources to preview.
          if (ctx.engine !== "desktop") assert.equal(await page.$('[data-screen="screen-share-picker"] [role="tablist"]'), null, "no source tabs in a plain browser");
        }
        await shot(ctx, "voice-share-picker");
        await page.evaluate(() => [...document.querySelectorAll("button")].find((b) => b.textContent === "Отмена")?.click());
        await ctx.waitFor(() => page.evaluate(() => !document.querySelector('[data-screen="native-screen-share"], [data-screen="screen-share-picker"]')), { timeoutMs: 5000, what: "the picker closed" });
        if (ctx.engine === "desktop") await hostSourcesInBrowserPicker(ctx, page);

        // A failed server mute returns with its text; bob stays unmuted.
        await page.click(`.vl-voice-rows[data-channel-id="${ids.channelId}"] .vl-voice-row[data-user-id="${bob.id}"]`);
        await page.waitForSelector(`.vl-voice-panel[data-user-id="${bob.id}"]`, { timeout: 5000 });
        await shot(ctx, "voice-participant-panel");
        await service.fault({ method: "PATCH", path: `/servers/${ids.serverId}/voice-members/${bob.id}`, status: 500, body: { error: { message: "boom" } } });
        await clickText(page, "Откл. микрофон на сервере");
        await ctx.waitFor(async () => (await pageText(page)).includes("Не удалось применить действие. Попробуйте ещё раз."), { what: "the moderation error" });
        assert.ok((await pageText(page)).includes("Откл. микрофон на сервере"), "bob is back to unmuted");

        // A moderator's disconnect shows the removal on bob's page, with no retry.
        await clickText(page, "Отключить");
        await ctx.waitFor(async () => (await pageText(bobPage)).includes("Вас отключили от разговора администратором"), { timeoutMs: 15000, what: "bob sees the removal" });
        await service.clearJournal();
        await new Promise((r) => setTimeout(r, 5000));
        assert.equal(await tokenRequests(service, ids), 0, "no retry after a removal");
        assert.equal(await voiceStatus(bobPage, ids.channelId), "error");

        // The room server goes away and comes back: alice is told and
        // reconnects. The service announces her own leave before her room
        // hears of the stop; that is a lost server, not a removal.
        await rooms.stop();
        const seen = [];
        await ctx.waitFor(
          async () => {
            seen.push(await voiceStatus(page, ids.channelId));
            return (await pageText(page)).includes("Соединение потеряно. Пытаемся переподключиться…");
          },
          { timeoutMs: 20000, what: `the lost-connection text (statuses ${[...new Set(seen)].join(" ")}; page errors ${pageErrors.join(" | ")}; at ${page.url()}: ${(await pageText(page)).slice(0, 400).replace(/\s+/g, " ")})` },
        );
        rooms = await startRooms(service, ports);
        await waitStatus(ctx, page, ids.channelId, "connected");

        // Alice's second page joins the server's other channel and leaves it
        // by hand: her own leave there is a presence change for this page,
        // which stays in its call and shows no removal.
        // The page's realtime frames tell when her leave there has arrived.
        const frames = await page.createCDPSession();
        const presenceFrames = [];
        frames.on("Network.webSocketFrameReceived", ({ response }) => {
          const text = String(response?.payloadData ?? "");
          if (text.includes(side.channelId) && text.includes(alice.id)) presenceFrames.push(text);
        });
        await frames.send("Network.enable");
        const ownLeaveArrived = () => presenceFrames.some((t) => /"action"\s*:\s*"leave"/.test(t));
        const aliceAgain = await open();
        await signInAs(aliceAgain, "alice");
        await join(ctx, aliceAgain, side);
        await ctx.waitFor(() => presenceFrames.length > 0, { timeoutMs: 15000, what: "the first page told of alice's join in the other channel" });
        await clickText(aliceAgain, "Отключиться");
        await waitStatus(ctx, aliceAgain, side.channelId, "idle");
        await ctx.waitFor(ownLeaveArrived, { timeoutMs: 15000, what: "the first page told of alice's leave from the other channel" });
        await frames.detach().catch(() => {});
        // The page has handled that frame and drawn itself since.
        await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
        assert.equal(await voiceStatus(page, ids.channelId), "connected", "the first page stays in its call");
        assert.ok(!(await pageText(page)).includes("Вас отключили от разговора администратором"), "no removal text after the second page's leave");
        await aliceAgain.close();

        // Leaving by hand never shows the removal.
        await clickText(page, "Отключиться");
        await waitStatus(ctx, page, ids.channelId, "idle");
        await new Promise((r) => setTimeout(r, 1500));
        assert.ok(!(await pageText(page)).includes("Вас отключили от разговора администратором"), "no removal text after a manual leave");

        // From "Подключиться" on the engine's page to the other page's
        // received audio rising.
        await join(ctx, carolPage, timing);
        await openChannel(page, timing);
        const joins = [];
        for (let i = 0; i < 5; i++) {
          await markHeard(carolPage);
          const started = Date.now();
          await page.click('[data-action="voice-connect"]');
          await ctx.waitFor(async () => (await receivedLevel(carolPage, true)) > 0.01, { timeoutMs: 30000, intervalMs: 10, what: `carol hears alice's join ${i + 1}` }).catch(async (err) => {
            const audio = await carolPage.evaluate(() => [...document.querySelectorAll("audio[data-vl-voice-media]")].map((el) => `${el.dataset.e2eSeen ?? "-"}:${el.srcObject?.getAudioTracks().map((t) => t.readyState).join("/") ?? "none"}`));
            throw new Error(`${err.message} (alice ${await voiceStatus(page, timing.channelId)}, carol ${await voiceStatus(carolPage, timing.channelId)}, carol's audio ${audio.join(" ") || "none"})`);
          });
          joins.push(Date.now() - started);
          await clickText(page, "Отключиться");
          await waitStatus(ctx, page, timing.channelId, "idle");
          // Carol's page has let go of alice's audio, so the next join's is new.
          await ctx.waitFor(() => carolPage.evaluate(() => ![...document.querySelectorAll("audio[data-vl-voice-media]")].some((el) => el.srcObject)), { timeoutMs: 15000, what: "carol's page without alice's audio" });
        }
        const sorted = [...joins].sort((a, b) => a - b);
        const median = sorted[2];
        // A figure to read against the 1.5 s goal, not a pass mark: on a busy
        // machine the room server's handshakes take longer.
        console.log(`voice join to received audio [${ctx.engine}]: median ${median} ms of ${joins.join(", ")} ms (goal under 1500 ms)`);
        return `join-to-audio median ${median} ms (${joins.join(", ")})${median < 1500 ? "" : ", above the 1.5 s goal"}`;
      } finally {
        await helper.close().catch(() => {});
        await rooms.stop();
      }
    },
  },
  {
    name: "voiceRooms: a quick switch ends in the second room only, a quiet channel reports presence once, a sign-out leaves the room, and a leave ends the retries against an unreachable room server",
    freshPage: true,
    async run(ctx) {
      if (!IN_NETNS) return NEEDS_NETNS;
      const { service, assert, page } = ctx;
      await onlinePage(ctx);
      const alice = await service.addUser({ login: "alice", password: "password123", nickname: "Alice" });
      const first = await service.control("POST", "/voice/server", { ownerId: alice.id, memberIds: [], name: "Голос", plan: "free" });
      const second = { serverId: first.serverId, channelId: (await service.control("POST", "/community/channels", { serverId: first.serverId, type: "voice", name: "Второй голосовой" })).id };
      const rooms = await startRoomServer({ service });
      const roomUrl = ctx.engine === "desktop" ? rooms.tlsUrl : rooms.url;
      await service.settings({ liveKitUrl: roomUrl });
      const inRoom = roomRoster(rooms, await roomSdk());
      const silent = await silentPort();
      try {
        keepConsole(page);
        await signInAs(page, "alice");

        // Channel A, then channel B within 200 ms, picked in the sidebar.
        await openChannel(page, first);
        const clicked = Date.now();
        // The second click is queued 100 ms after the first, as a user's
        // would be, even while the page is still busy with the first.
        const apart = await page.evaluate(
          (a, b) =>
            new Promise((resolve) => {
              const link = (id) => document.querySelector(`.vl-channel-row[data-channel-id="${id}"] a`);
              const start = performance.now();
              setTimeout(() => {
                link(b).click();
                resolve(Math.round(performance.now() - start));
              }, 100);
              link(a).click();
            }),
          first.channelId,
          second.channelId,
        );
        await waitStatus(ctx, page, second.channelId, "connected");
        await sleep(Math.max(0, 5000 - (Date.now() - clicked)));
        assert.deepEqual([await inRoom(first, alice.id), await inRoom(second, alice.id)], [false, true], "the room server lists alice only in B");
        await shot(ctx, "voice-quick-switch");

        // Ten quiet seconds in the channel: at most one own presence report
        // to the service, and the page's orders and own presence events quiet.
        await service.clearJournal();
        await page.evaluate(() => {
          const counts = (window.__quiet = { orders: 0, local: 0 });
          window.addEventListener("vl:voice:server-moderation", () => counts.orders++);
          window.addEventListener("vl:voice-presence-local", () => counts.local++);
        });
        await sleep(10000);
        const reports = await ownPresenceReports(service, first);
        const quiet = await page.evaluate(() => window.__quiet);
        assert.ok(reports <= 1 && quiet.orders <= 1 && quiet.local <= 1, `in 10 quiet seconds: ${reports} presence reports, ${quiet.orders} server orders, ${quiet.local} own presence events`);

        // Signing out while connected: no token request follows and the
        // room server lets alice go.
        await service.clearJournal();
        await goToPage(page, "/settings");
        await page.waitForSelector('[name="sign-out"]', { timeout: 8000 });
        await page.click('[name="sign-out"]');
        await page.waitForSelector('[name="sign-out-confirm"]', { timeout: 8000 });
        await page.click('[name="sign-out-confirm"]');
        await page.waitForSelector('[data-screen="login"]', { timeout: 8000 });
        await ctx.waitFor(async () => !(await inRoom(second, alice.id)), { timeoutMs: 5000, what: "the room server without alice after her sign-out" });
        await sleep(5000);
        assert.equal((await service.journal()).filter((e) => e.method === "POST" && e.path?.endsWith("/livekit-token")).length, 0, "no token request after the sign-out");

        // An unreachable room server: the leave is there while connecting and
        // in the error state, and ends the retries in idle within 2 s.
        await signInAs(page, "alice");
        await openChannel(page, second);
        const refused = `ws://127.0.0.1:${await freePort()}`;
        const leaveWithin2s = async (what) => {
          const pressed = Date.now();
          await page.click('[data-action="voice-leave"]');
          await waitStatus(ctx, page, second.channelId, "idle", 2000).catch((err) => {
            throw new Error(`${what}: ${err.message}`);
          });
          return Date.now() - pressed;
        };
        const took = [];
        for (let i = 0; i < 20; i++) {
          const whileConnecting = i % 2 === 1;
          await service.settings({ liveKitUrl: whileConnecting ? `ws://127.0.0.1:${silent.port}` : refused });
          await page.click('[data-action="voice-connect"]');
          const what = `leave ${i + 1} ${whileConnecting ? "while connecting" : "in the error state"}`;
          if (whileConnecting) {
            await waitStatus(ctx, page, second.channelId, "connecting", 5000);
            // The room is made and trying the silent server.
            await sleep(500);
          } else {
            await waitStatus(ctx, page, second.channelId, "error", 15000);
            if (i === 0) await shot(ctx, "voice-unreachable-error");
          }
          await service.clearJournal();
          took.push(await leaveWithin2s(what));
          await sleep(2500);
          assert.equal(await tokenRequests(service, second), 0, `${what}: no retry after it`);
          assert.equal(await voiceStatus(page, second.channelId), "idle", `${what}: still idle`);
        }
        return `second click handled ${apart} ms after the first; leaves reached idle in ${Math.max(...took)} ms at most (${took.length} tries)`;
      } finally {
        await silent.close();
        await rooms.stop();
      }
    },
  },
];

// A bare LiveKit client in a helper page that publishes a fake camera as a
// screen share, the way the desktop program's sender does.
async function publishScreen(page, url, token) {
  const source = await import("node:fs/promises").then((fs) => fs.readFile(path.join(path.dirname(roomRequire.resolve("livekit-client")), "livekit-client.umd.js"), "utf8"));
  await page.addScriptTag({ content: source });
  await page.evaluate(
    async (u, t) => {
      const room = new window.LivekitClient.Room();
      // A busy machine's room server answers slowly: longer than the client's own limits.
      await room.connect(u, t, { peerConnectionTimeout: 45000, websocketTimeout: 30000 });
      const stream = await navigator.mediaDevices.getUserMedia({ video: { width: 1280, height: 720 } });
      await room.localParticipant.publishTrack(stream.getVideoTracks()[0], { source: "screen_share", simulcast: false });
      window.__sender = room;
    },
    url,
    token,
  );
}
