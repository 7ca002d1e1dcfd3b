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
import { spawn } from "node:child_process";
import { createRequire } from "node:module";
import path from "node:path";
import { pathToFileURL } from "node:url";

import puppeteer from "puppeteer-core";

import { CHROMIUM_FLAGS, freePort, repoRoot, roomTestCertificates } from "../harness.mjs";
import { distinctColours } from "../png.mjs";

export const IN_NETNS = process.env.VELMORA_NETNS === "1";
const roomServerDir = path.join(repoRoot, "tools/room-server");
export const MEDIA_FLAGS = ["--use-fake-device-for-media-stream", "--use-fake-ui-for-media-stream", "--allow-loopback-in-peer-connection", "--autoplay-policy=no-user-gesture-required"];

// The room server's test certificates are made before the engines start, so
// both engines trust them: Chromium takes the server key's hash, the desktop
// engine's test home has the authority in its certificate database (see the
// harness). The desktop page, not on plain HTTP, connects over wss.
export let tls = null;
if (IN_NETNS) {
  // Shared with the other room scenarios of this run: one trusted key for all.
  tls = await roomTestCertificates();
  const trust = `--ignore-certificate-errors-spki-list=${tls.spki}`;
  CHROMIUM_FLAGS.push(...MEDIA_FLAGS, trust);
  // The desktop engine takes the same media flags, and offers loopback
  // candidates as addresses (the helper Chromium does through the harness's flags).
  const flags = (process.env.QTWEBENGINE_CHROMIUM_FLAGS ?? "").split(" ").filter(Boolean);
  for (const flag of [...MEDIA_FLAGS, "--disable-features=WebRtcHideLocalIpsWithMdns"]) if (!flags.includes(flag)) flags.push(flag);
  process.env.QTWEBENGINE_CHROMIUM_FLAGS = flags.join(" ");
}

const roomRequire = createRequire(path.join(roomServerDir, "package.json"));
const roomSdk = () => import(pathToFileURL(roomRequire.resolve("livekit-server-sdk")).href);

// The room server on fixed ports, so a restart comes back where the pages
// look for it. Its reports of participants that left go to the stand-in
// service; when it stops, the service has heard of every leave a moment
// before the rooms are told, so a page sees the service's word of its own
// leave before its room's disconnect.
export async function startRoomServer(service, ports) {
  const args = [
    path.join(roomServerDir, "src/main.js"),
    "--port", String(ports.plain), "--tls-port", String(ports.tls), "--tls-dir", tls.dir,
    "--left-hook", `${service.origin}/__control/voice/room-left`,
    "--stop-report-lead", "500",
  ];
  const child = spawn(process.execPath, args, { stdio: ["ignore", "pipe", "inherit"] });
  const info = await new Promise((resolve, reject) => {
    let out = "";
    child.stdout.on("data", (chunk) => {
      out += chunk;
      const line = out.split("\n").find((l) => l.startsWith("{"));
      if (line) resolve(JSON.parse(line));
    });
    child.once("exit", (code) => reject(new Error(`room server ended with ${code}`)));
  });
  return {
    ...info,
    stop: () =>
      new Promise((resolve) => {
        if (child.exitCode !== null) return resolve();
        child.once("exit", resolve);
        child.kill("SIGTERM");
      }),
  };
}

export async function signIn(page, login, password) {
  await page.waitForSelector('[data-screen="login"]', { timeout: 15000 });
  await page.type('[name="email_or_login"]', login);
  await page.type('[name="password"]', password);
  await page.keyboard.press("Enter");
  await page.waitForSelector('[data-screen="signed-in"]', { timeout: 15000 });
}

// A namespace with only loopback reads as offline to the browser, which would
// hold the page's reconnection back; the pages are told they are online.
export const claimOnline = () => Object.defineProperty(Navigator.prototype, "onLine", { configurable: true, get: () => true });

const channelPath = (ids) => `/hub/${ids.serverId}/channel/${ids.channelId}`;

export async function openChannel(page, ids) {
  await page.evaluate((to) => {
    window.history.pushState({}, "", to);
    window.dispatchEvent(new PopStateEvent("popstate"));
  }, channelPath(ids));
  await page.waitForSelector(`[data-part="voice-channel"][data-channel-id="${ids.channelId}"]`, { timeout: 15000 });
}

const status = (page, channelId) =>
  page.evaluate((id) => document.querySelector(`[data-part="voice-channel"][data-channel-id="${id}"]`)?.dataset.voiceStatus ?? "", channelId);

// The last warnings and errors each page logged, named when a wait fails.
const consoleTails = new WeakMap();
export function keepConsole(page) {
  const tail = [];
  consoleTails.set(page, tail);
  page.on("console", (m) => {
    if (m.type() !== "warning" && m.type() !== "error") return;
    tail.push(`${m.type()}: ${m.text()}`.slice(0, 300));
    if (tail.length > 12) tail.shift();
  });
}

// A join passes through the service, the room server's signalling and ICE:
// on a machine loaded by builds beside it that takes many times the usual
// second or two, and a failed attempt is retried by the page after 2 s.
export async function waitStatus(ctx, page, channelId, want, timeoutMs = 60000) {
  try {
    await ctx.waitFor(async () => (await status(page, channelId)) === want, { timeoutMs, what: `voice status ${want}` });
  } catch (err) {
    const logged = (consoleTails.get(page) ?? []).join("\n  ");
    throw new Error(`${err.message} (now ${await status(page, channelId)})${logged ? `; the page logged:\n  ${logged}` : ""}`);
  }
}

const pageText = (page) => page.evaluate(() => document.body.innerText);

// The loudest received voice audio of the page right now (RMS of its voice
// media elements through an analyser of its own).
export const receivedLevel = (page, onlyNew = false) =>
  page.evaluate((fresh) => {
    const state = (window.__e2eAudio ??= { ctx: new AudioContext(), taps: new Map() });
    if (state.ctx.state === "suspended") void state.ctx.resume();
    let best = 0;
    for (const el of document.querySelectorAll("audio[data-vl-voice-media]")) {
      if (!el.srcObject || (fresh && el.dataset.e2eSeen === "1")) continue;
      let tap = state.taps.get(el);
      if (!tap) {
        const analyser = state.ctx.createAnalyser();
        state.ctx.createMediaStreamSource(el.srcObject).connect(analyser);
        tap = { analyser, data: new Float32Array(analyser.fftSize) };
        state.taps.set(el, tap);
      }
      tap.analyser.getFloatTimeDomainData(tap.data);
      let sum = 0;
      for (const v of tap.data) sum += v * v;
      best = Math.max(best, Math.sqrt(sum / tap.data.length));
    }
    return best;
  }, onlyNew);

// Marks the page's current voice audio, so that only later audio counts.
const markHeard = (page) => page.evaluate(() => document.querySelectorAll("audio[data-vl-voice-media]").forEach((el) => (el.dataset.e2eSeen = "1")));

export async function waitHears(ctx, page, who) {
  await ctx.waitFor(async () => (await receivedLevel(page)) > 0.01, { timeoutMs: 20000, intervalMs: 20, what: `${who} hears the room` });
}

export async function assertNotBlank(ctx, name) {
  const { png, file } = await ctx.screenshot(name);
  ctx.assert.ok(distinctColours(png) > 8, `the screenshot ${file} looks blank`);
}

const tokenRequests = async (service, ids) =>
  (await service.journal()).filter((e) => e.method === "POST" && e.path?.endsWith(`/servers/${ids.serverId}/channels/${ids.channelId}/livekit-token`)).length;

export default [
  {
    name: "voiceRooms: join and hear, one token per double click, moderation, screen tile, picker, lost room server, leaves, join timing",
    freshPage: true,
    async run(ctx) {
      if (!IN_NETNS) return "skipped: needs a loopback-only network namespace (run under scripts/lib/netns)";
      const { service, assert, page } = ctx;
      await page.evaluateOnNewDocument(claimOnline);
      const pageErrors = [];
      page.on("pageerror", (err) => pageErrors.push(String(err?.message ?? err)));
      await ctx.reload();
      await ctx.useService();
      const alice = await service.addUser({ login: "alice", password: "password123", nickname: "Alice" });
      const bob = await service.addUser({ login: "bob", password: "password123", nickname: "Bob" });
      const carol = await service.addUser({ login: "carol", password: "password123", nickname: "Carol" });
      const ids = await fetchControl(service, "/voice/server", { ownerId: alice.id, memberIds: [bob.id, carol.id], name: "Голос", plan: "free" });
      // A second voice channel of the same server, for alice's second page.
      const side = { serverId: ids.serverId, channelId: (await fetchControl(service, "/community/channels", { serverId: ids.serverId, type: "voice", name: "Второй голосовой" })).id };
      const timing = await fetchControl(service, "/voice/server", { ownerId: carol.id, memberIds: [alice.id], name: "Замеры", plan: "free" });

      const ports = { plain: await freePort(), tls: await freePort() };
      let rooms = await startRoomServer(service, ports);
      // The desktop page is not on plain HTTP, so its rooms go over wss.
      await service.settings({ liveKitUrl: ctx.engine === "desktop" ? rooms.tlsUrl : rooms.url });
      const helper = await puppeteer.launch({
        executablePath: process.env.VELMORA_CHROMIUM || "/usr/bin/chromium",
        headless: true,
        args: [...new Set([...CHROMIUM_FLAGS, ...MEDIA_FLAGS, `--ignore-certificate-errors-spki-list=${tls.spki}`])],
        defaultViewport: { width: 1180, height: 760 },
      });
      try {
        const open = async () => {
          const context = await helper.createBrowserContext();
          const p = await context.newPage();
          keepConsole(p);
          await p.evaluateOnNewDocument(claimOnline);
          await p.goto(`${service.origin}/`);
          return p;
        };
        keepConsole(page);
        const bobPage = await open();
        const carolPage = await open();
        await signIn(page, "alice", "password123");
        await signIn(bobPage, "bob", "password123");
        await signIn(carolPage, "carol", "password123");

        // A double click asks for one token; both join and hear each other.
        try {
          await openChannel(page, ids);
        } catch (err) {
          await ctx.screenshot("voice-debug-open");
          throw new Error(`${err.message}; at ${page.url()}: ${(await pageText(page)).slice(0, 300)}`);
        }
        await service.clearJournal();
        await page.click('[data-action="voice-connect"]', { clickCount: 2 });
        await waitStatus(ctx, page, ids.channelId, "connected");
        assert.equal(await tokenRequests(service, ids), 1, "one token request for a double click");
        await openChannel(bobPage, ids);
        await bobPage.click('[data-action="voice-connect"]');
        await waitStatus(ctx, bobPage, ids.channelId, "connected");
        await waitHears(ctx, page, "alice");
        await waitHears(ctx, bobPage, "bob");
        // The call: alice's room with bob's tile and the control bar.
        await page.waitForSelector(`[data-screen="voice-room"] [data-tile-kind][data-identity="${bob.id}"]`, { timeout: 15000 });
        await assertNotBlank(ctx, "voice-call-view");

        // The sidebar lists both with their flags.
        await ctx.waitFor(
          () => page.evaluate((c) => document.querySelector(`.vl-voice-rows[data-channel-id="${c}"]`)?.dataset.count === "2", ids.channelId),
          { timeoutMs: 10000, what: "two participants in alice's sidebar" },
        );

        // A desktop sender of carol's shows as carol's screen tile.
        await openChannel(carolPage, ids);
        await carolPage.click('[data-action="voice-connect"]');
        await waitStatus(ctx, carolPage, ids.channelId, "connected");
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
        await assertNotBlank(ctx, "voice-room-screen-tile");
        await sender.close();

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
        }
        await assertNotBlank(ctx, "voice-share-picker");
        await page.evaluate(() => [...document.querySelectorAll("button")].find((b) => b.textContent === "Отмена")?.click());
        await ctx.waitFor(() => page.evaluate(() => !document.querySelector('[data-screen="native-screen-share"], [data-screen="screen-share-picker"]')), { timeoutMs: 5000, what: "the picker closed" });

        // A failed server mute returns with its text; bob stays unmuted.
        await page.click(`.vl-voice-rows[data-channel-id="${ids.channelId}"] .vl-voice-row[data-user-id="${bob.id}"]`);
        await page.waitForSelector(`.vl-voice-panel[data-user-id="${bob.id}"]`, { timeout: 5000 });
        await assertNotBlank(ctx, "voice-participant-panel");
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
        assert.equal(await status(bobPage, ids.channelId), "error");

        // The room server goes away and comes back: alice is told and
        // reconnects. The service announces her own leave before her room
        // hears of the stop; that is a lost server, not a removal.
        await rooms.stop();
        const seen = [];
        await ctx.waitFor(
          async () => {
            seen.push(await status(page, ids.channelId));
            return (await pageText(page)).includes("Соединение потеряно. Пытаемся переподключиться…");
          },
          { timeoutMs: 20000, what: `the lost-connection text (statuses ${[...new Set(seen)].join(" ")}; page errors ${pageErrors.join(" | ")}; at ${page.url()}: ${(await pageText(page)).slice(0, 400).replace(/\s+/g, " ")})` },
        );
        rooms = await startRoomServer(service, ports);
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
        await signIn(aliceAgain, "alice", "password123");
        await openChannel(aliceAgain, side);
        await aliceAgain.click('[data-action="voice-connect"]');
        await waitStatus(ctx, aliceAgain, side.channelId, "connected");
        await ctx.waitFor(() => presenceFrames.length > 0, { timeoutMs: 15000, what: "the first page told of alice's join in the other channel" });
        await clickText(aliceAgain, "Отключиться");
        await waitStatus(ctx, aliceAgain, side.channelId, "idle");
        await ctx.waitFor(ownLeaveArrived, { timeoutMs: 15000, what: "the first page told of alice's leave from the other channel" });
        await frames.detach().catch(() => {});
        // The page has handled that frame and drawn itself since.
        await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
        assert.equal(await status(page, ids.channelId), "connected", "the first page stays in its call");
        assert.ok(!(await pageText(page)).includes("Вас отключили от разговора администратором"), "no removal text after the second page's leave");
        await aliceAgain.close();

        // Leaving by hand never shows the removal.
        await clickText(page, "Отключиться");
        await waitStatus(ctx, page, ids.channelId, "idle");
        await new Promise((r) => setTimeout(r, 1500));
        assert.ok(!(await pageText(page)).includes("Вас отключили от разговора администратором"), "no removal text after a manual leave");

        // From "Подключиться" on the engine's page to the other page's
        // received audio rising.
        await openChannel(carolPage, timing);
        await carolPage.click('[data-action="voice-connect"]');
        await waitStatus(ctx, carolPage, timing.channelId, "connected");
        await openChannel(page, timing);
        const joins = [];
        for (let i = 0; i < 5; i++) {
          await markHeard(carolPage);
          const started = Date.now();
          await page.click('[data-action="voice-connect"]');
          await ctx.waitFor(async () => (await receivedLevel(carolPage, true)) > 0.01, { timeoutMs: 30000, intervalMs: 10, what: `carol hears alice's join ${i + 1}` }).catch(async (err) => {
            const audio = await carolPage.evaluate(() => [...document.querySelectorAll("audio[data-vl-voice-media]")].map((el) => `${el.dataset.e2eSeen ?? "-"}:${el.srcObject?.getAudioTracks().map((t) => t.readyState).join("/") ?? "none"}`));
            throw new Error(`${err.message} (alice ${await status(page, timing.channelId)}, carol ${await status(carolPage, timing.channelId)}, carol's audio ${audio.join(" ") || "none"})`);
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
];

export async function fetchControl(service, route, body) {
  const response = await fetch(`${service.origin}/__control${route}`, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body) });
  if (!response.ok) throw new Error(`control ${route}: ${response.status} ${await response.text()}`);
  return response.json();
}

export async function clickText(page, text) {
  const clicked = await page.evaluate((t) => {
    const button = [...document.querySelectorAll("button")].find((b) => b.textContent?.trim() === t && !b.disabled);
    button?.click();
    return !!button;
  }, text);
  if (!clicked) throw new Error(`no enabled button "${text}"`);
}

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
