// The desktop program's own screen share against the stand-in service, the
// local room server and the real capture helper: alice shares her display
// from the program's picker in a Pro server's voice channel, bob's page in a
// helper Chromium sees it as her screen tile and hears the sound played into
// the sink; the share follows the server's policy, stops on command, starts
// again after its helper was killed, ends when she leaves, moves to another
// channel or reloads the page, and its start is timed.
//
// WebRTC here stays on loopback, so the scenario runs only inside a network
// namespace whose only interface is lo (scripts/lib/netns); elsewhere it says
// so and checks nothing.
import { spawn } from "node:child_process";
import { mkdirSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import path from "node:path";

import { distinctColours } from "../png.mjs";
import { clickText, helperPage, IN_NETNS, join, launchHelperChromium, NEEDS_NETNS, onlinePage, openChannel, signInAs, startRoomServer, waitStatus } from "../rooms.mjs";
import { shot } from "../steps.mjs";

// The size of the first decoded frame of alice's screen tile at bob, or 0.
const tileVideo = (page, identity) =>
  page.evaluate((id) => {
    const video = document.querySelector(`[data-tile-kind="screen"][data-identity="${id}"] video`);
    return video && video.videoWidth > 0 ? { width: video.videoWidth, height: video.videoHeight } : null;
  }, identity);
// Gone also as a tile of the sender alone ("<id>#screen#..."), which is how
// it shows once its owner left the room.
const tileGone = (page, identity) =>
  page.evaluate((id) => !document.querySelector(`[data-tile-kind="screen"][data-identity^="${id}"] video`), identity);

// What bob's page knows of alice's screen when it shows no picture: the
// tile and its video element, and what each of his connections receives on
// its video streams (packets, frames, key frames, the loss and picture-loss
// reports it sent back); with the room server's last journal lines about
// participants, tracks and subscriptions, and the sharer's own panel. A
// share that never decodes then says whether it never started, nothing
// arrived, or packets arrived that never made a picture.
// A page that no longer answers gives its diagnosis up after 5 s.
const within = (promise, what) =>
  Promise.race([promise, new Promise((_, reject) => setTimeout(() => reject(new Error(`${what} did not answer within 5 s`)), 5000))]);

async function screenDiagnosis(page, identity, journal, sharer) {
  const seen = await within(page
    .evaluate(async (id) => {
      const tile = document.querySelector(`[data-tile-kind="screen"][data-identity="${id}"]`);
      const video = tile?.querySelector("video");
      const room = document.querySelector('[data-screen="voice-room"]');
      const voiceError = document.querySelector(".vl-voice-overlay-error")?.textContent ?? "";
      const screens = [...document.querySelectorAll('[data-tile-kind="screen"]')].map((t) => t.getAttribute("data-identity"));
      const tracks = video?.srcObject?.getTracks?.().map((t) => `${t.kind}:${t.readyState}${t.muted ? ":muted" : ""}`);
      const out = {
        voice: room?.getAttribute("data-status") ?? null,
        voiceError,
        screens,
        tile: !!tile,
        video: video ? { readyState: video.readyState, width: video.videoWidth, tracks } : null,
        inbound: [],
      };
      for (const pc of window.__e2ePeerConnections ?? []) {
        if (pc.connectionState === "closed") continue;
        const stats = await pc.getStats();
        stats.forEach((s) => {
          if (s.type !== "inbound-rtp" || s.kind !== "video") return;
          const codec = stats.get(s.codecId)?.mimeType;
          out.inbound.push({
            pc: pc.connectionState, mid: s.mid, ssrc: s.ssrc, codec, packetsReceived: s.packetsReceived, packetsLost: s.packetsLost,
            framesReceived: s.framesReceived, framesDecoded: s.framesDecoded, keyFramesDecoded: s.keyFramesDecoded, framesDropped: s.framesDropped,
            pliCount: s.pliCount, firCount: s.firCount, nackCount: s.nackCount, decoder: s.decoderImplementation,
          });
        });
      }
      return out;
    }, identity), "bob's page")
    .catch((err) => ({ error: String(err?.message ?? err) }));
  let lines = [];
  try {
    lines = readFileSync(journal, "utf8").trim().split("\n").filter((l) => /"event":"(join|leave|ping-timeout|track-ready|subscribe|unsubscribe|unpublished|track-ended|error)"/.test(l)).slice(-16);
  } catch {
    // no journal yet
  }
  // The sharer's side: its voice room and what its share panel says.
  const shares = await within(sharer
    .evaluate(() => ({
      voice: document.querySelector('[data-screen="voice-room"]')?.getAttribute("data-status") ?? null,
      voiceError: document.querySelector(".vl-voice-overlay-error")?.textContent ?? "",
      panel: [".vl-native-share-status", ".vl-native-share-error"].map((c) => document.querySelector(c)?.textContent ?? "").join(" | "),
    })), "alice's page")
    .catch((err) => ({ error: String(err?.message ?? err) }));
  return `bob sees ${JSON.stringify(seen)}; alice shows ${JSON.stringify(shares)}; room journal: ${lines.join(" ")}`;
}

// The live children of a process: [{pid, comm}].
function childrenOf(ppid) {
  const out = [];
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, "utf8");
      const close = stat.lastIndexOf(")");
      const [state, parent] = stat.slice(close + 2).split(" ");
      if (Number(parent) === ppid && state !== "Z") out.push({ pid: Number(name), comm: stat.slice(stat.indexOf("(") + 1, close) });
    } catch {
      // gone meanwhile
    }
  }
  return out;
}

// The program this run started, and the capture helpers it started.
const desktopPid = () => childrenOf(process.pid).find((p) => p.comm.startsWith("VelmoraDesktop"))?.pid ?? 0;
const captureHelpers = (pid) => childrenOf(pid).filter((p) => p.comm.startsWith("VelmoraCapture")).map((p) => p.pid);

// Keeps every peer connection the page makes, so the scenario can read what
// it receives.
function keepPeerConnections() {
  const Original = window.RTCPeerConnection;
  window.__e2ePeerConnections = [];
  window.RTCPeerConnection = class extends Original {
    constructor(...args) {
      super(...args);
      window.__e2ePeerConnections.push(this);
    }
  };
}

// The loudest audio level bob receives right now, over all his connections.
const receivedLevel = (page) =>
  page.evaluate(async () => {
    let level = 0;
    for (const pc of window.__e2ePeerConnections ?? []) {
      if (pc.connectionState === "closed") continue;
      const stats = await pc.getStats();
      stats.forEach((s) => {
        if (s.type === "inbound-rtp" && s.kind === "audio") level = Math.max(level, s.audioLevel ?? 0);
      });
    }
    return level;
  });

async function loudest(page, ms) {
  let level = 0;
  for (const end = Date.now() + ms; Date.now() < end; ) {
    level = Math.max(level, await receivedLevel(page));
    await new Promise((r) => setTimeout(r, 100));
  }
  return level;
}

// A 440 Hz stereo tone into the default sink (the test sound server's null
// sink, whose monitor the helper captures as the system sound).
function playTone(seconds = 20) {
  const rate = 48000;
  const pcm = new Float32Array(rate * seconds * 2);
  for (let i = 0; i < rate * seconds; i++) pcm[2 * i] = pcm[2 * i + 1] = 0.5 * Math.sin((2 * Math.PI * 440 * i) / rate);
  const child = spawn("pacat", ["--playback", "--raw", "--format=float32le", `--rate=${rate}`, "--channels=2"], { stdio: ["pipe", "ignore", "inherit"] });
  child.stdin.on("error", () => {});
  child.stdin.end(Buffer.from(pcm.buffer));
  return child;
}

export default [
  {
    name: "screenShare: the program's own picker shares the display into the voice room, follows the policy, stops, and is timed",
    engines: ["desktop"],
    freshPage: true,
    async run(ctx) {
      if (!IN_NETNS) return NEEDS_NETNS;
      if (!process.env.PULSE_SERVER) return "skipped: needs the test sound server (PULSE_SERVER, started by scripts/lib/services.sh)";
      const { service, assert, page } = ctx;
      await onlinePage(ctx);
      const alice = await service.addUser({ login: "alice", password: "password123", nickname: "Alice" });
      const bob = await service.addUser({ login: "bob", password: "password123", nickname: "Bob" });
      const ids = await service.control("POST", "/voice/server", { ownerId: alice.id, memberIds: [bob.id], name: "Про", plan: "pro" });
      // A second voice channel, for the switch at the end.
      const other = await service.control("POST", "/community/channels", { serverId: ids.serverId, type: "voice", name: "Второй голосовой" });
      const rooms = await startRoomServer({ service });
      await service.settings({ liveKitUrl: rooms.tlsUrl });
      const helper = await launchHelperChromium();
      try {
        const bobPage = await helperPage(helper, service, keepPeerConnections);
        // Bob's first decoded frame of alice's screen, within 30 s.
        const bobDecodes = (what, intervalMs = 50) =>
          ctx.waitFor(async () => !!(await tileVideo(bobPage, alice.id)), { timeoutMs: 30000, intervalMs, what }).catch(async (err) => {
            throw new Error(`${err.message}; ${await screenDiagnosis(bobPage, alice.id, rooms.journal, page)}`);
          });
        await signInAs(page, "alice");
        await signInAs(bobPage, "bob");
        await join(ctx, page, ids, 20000);
        await join(ctx, bobPage, ids, 20000);
        // Both microphones off (the engines' fake devices beep), so what bob
        // hears from alice is the shared system sound alone.
        for (const p of [page, bobPage]) {
          await clickText(p, "Выключить микрофон").catch(() => {});
          await p.waitForFunction(() => [...document.querySelectorAll("button")].some((b) => b.textContent?.trim() === "Включить микрофон"), { timeout: 10000 });
        }

        // "Трансляция экрана" opens the program's picker with the display and its thumbnail.
        const openPicker = async () => {
          // The control bar offers the share again once the voice record no longer shows one.
          await ctx.waitFor(() => clickText(page, "Трансляция экрана").then(() => true), { timeoutMs: 15000, what: 'the "Трансляция экрана" button' });
          await page.waitForSelector('[data-screen="native-screen-share"]', { timeout: 10000 });
          await clickText(page, "Весь экран");
          await ctx.waitFor(
            () => page.evaluate(() => [...document.querySelectorAll("[data-source-id]")].some((c) => c.textContent.includes("Дисплей 1 (1920x1080)") && c.querySelector("img")?.src.startsWith("data:image/"))),
            { timeoutMs: 15000, what: "the display with its thumbnail in the picker" },
          );
          await page.evaluate(() => [...document.querySelectorAll("[data-source-id]")].find((c) => c.textContent.includes("Дисплей 1"))?.click());
        };
        await openPicker();
        await clickText(page, "Профиль");
        await page.waitForSelector('[data-native-share="settings"]', { timeout: 5000 });
        // "Для игры": on a host that encodes in software this is the preset
        // that reaches 720 lines (a detailed screen stays at 540 there).
        await page.evaluate(() => document.querySelectorAll('input[name="vl-native-share-preset"]')[1]?.click());
        await ctx.waitFor(() => page.evaluate(() => document.body.innerText.includes("Для игры — ")), { timeoutMs: 5000, what: "the game preset chosen" });
        await shot(ctx, "native-share-picker");
        // A press outside the settings closes them and leaves the picker open.
        await page.evaluate(() => document.querySelector(".vl-native-share-status")?.dispatchEvent(new PointerEvent("pointerdown", { bubbles: true })));
        await page.waitForSelector('[data-native-share="settings"]', { hidden: true, timeout: 5000 });

        // Three starts, each timed to bob's first decoded frame.
        const starts = [];
        for (let i = 0; i < 3; i++) {
          if (i > 0) await openPicker();
          const started = Date.now();
          await clickText(page, "Начать демонстрацию");
          await bobDecodes(`bob decodes alice's screen (start ${i + 1})`, 20);
          starts.push(Date.now() - started);
          // The voice room's own publishes write their connection label into
          // the same field; the panel's status round marks the share again.
          let record = {};
          await ctx.waitFor(
            async () => {
              record = await page.evaluate(() => JSON.parse(localStorage.getItem("vl:voiceUi") ?? "{}"));
              return record.transportLabel === "Нативная демонстрация экрана" && record.screenEnabled === true;
            },
            { timeoutMs: 10000, what: `the native share in the voice record (${JSON.stringify({ transportLabel: record.transportLabel, screenEnabled: record.screenEnabled })})` },
          );
          if (i === 0) {
            // The display arrives whole: 1080 lines before any policy.
            const first = await tileVideo(bobPage, alice.id);
            const hostSession = () => ctx.inPage((m) => m.desktopBridge.getDesktopScreenCaptureSession());
            const before = await hostSession();
            console.log(`native share received at ${first.width} x ${first.height}; host target ${before.targetWidth} x ${before.targetHeight} at ${before.targetFrameRate} fps`);
            const tile = await bobPage.$(`[data-tile-kind="screen"][data-identity="${alice.id}"]`);
            const png = Buffer.from(await (tile ?? bobPage).screenshot({ type: "png" }));
            const file = path.join(ctx.shotsDir ?? "build/e2e-shots", "native-share-tile-chromium.png");
            mkdirSync(path.dirname(file), { recursive: true });
            writeFileSync(file, png);
            assert.ok(distinctColours(png) > 8, `the screenshot ${file} looks blank`);
            // The sound played into the sink reaches bob.
            const quiet = await loudest(bobPage, 2000);
            const tone = playTone();
            try {
              let heard = 0;
              await ctx.waitFor(async () => (heard = Math.max(heard, await loudest(bobPage, 500))) > Math.max(0.02, 4 * quiet), {
                timeoutMs: 20000,
                what: `the tone at bob (quiet ${quiet}, heard ${heard})`,
              });
            } finally {
              tone.kill();
            }
            // A low screen policy brings the received picture to 720 lines.
            await service.control("POST", "/voice/policy", { sources: { screen: { server_target: "low" } } });
            // The panel lowers the capture to 720 lines at 15 fps at most.
            await ctx.waitFor(
              async () => {
                const now = await hostSession();
                return now.targetHeight <= 720 && now.targetWidth <= 1280 && now.targetFrameRate <= 15;
              },
              { timeoutMs: 40000, what: "the capture lowered to 720p at 15 fps after a low policy" },
            );
            await ctx.waitFor(async () => (await tileVideo(bobPage, alice.id))?.height === 720, { timeoutMs: 40000, what: "720 lines received after a low policy" });
            await service.control("POST", "/voice/policy", { sources: { screen: { server_target: "high" } } });
          }
          await clickText(page, "Остановить трансляцию");
          await ctx.waitFor(() => tileGone(bobPage, alice.id), { timeoutMs: 20000, what: `alice's screen tile goes at bob (stop ${i + 1})` });
        }

        // A helper killed mid-share: the share is stopped, and the next start
        // publishes through a new helper.
        await openPicker();
        await clickText(page, "Начать демонстрацию");
        await bobDecodes("the share before the helper is killed");
        const desktop = desktopPid();
        assert.ok(desktop > 0, "the program's process");
        const [killed] = captureHelpers(desktop);
        assert.ok(killed > 0, "the capture helper's process");
        process.kill(killed, "SIGKILL");
        await ctx.waitFor(() => !captureHelpers(desktop).includes(killed), { timeoutMs: 20000, what: "the killed helper reaped" });
        await clickText(page, "Остановить трансляцию");
        await ctx.waitFor(() => tileGone(bobPage, alice.id), { timeoutMs: 30000, what: "the killed helper's tile goes at bob" });
        await openPicker();
        await clickText(page, "Начать демонстрацию");
        await bobDecodes("bob decodes alice's screen after the helper was killed");
        const [replacement] = captureHelpers(desktop);
        assert.ok(replacement > 0 && replacement !== killed, "a new helper publishes");
        await clickText(page, "Остановить трансляцию");
        await ctx.waitFor(() => tileGone(bobPage, alice.id), { timeoutMs: 20000, what: "the tile goes after the last stop" });

        // A stop that comes while the host is still starting the capture ends
        // the start: no capture is left running and nothing reaches bob.
        await openPicker();
        await page.evaluate(() => {
          const app = window.vlhost.app.App;
          const real = app.StartDesktopScreenCapture;
          app.StartDesktopScreenCapture = (...args) => {
            app.StartDesktopScreenCapture = real;
            const answer = real.apply(app, args);
            window.dispatchEvent(new CustomEvent("vl:voice:screen"));
            return answer;
          };
        });
        await clickText(page, "Начать демонстрацию");
        const captureSession = () => ctx.inPage((m) => m.desktopBridge.getDesktopScreenCaptureSession());
        await ctx.waitFor(async () => (await captureSession()).state === "idle", { timeoutMs: 10000, what: "the host's capture ended after a stop during its start" });
        await ctx.waitFor(() => page.evaluate(() => [...document.querySelectorAll("button")].some((b) => b.textContent?.trim() === "Трансляция экрана" && !b.disabled)), { timeoutMs: 10000, what: "the control bar offering the share again" });
        await new Promise((r) => setTimeout(r, 3000));
        assert.equal((await captureSession()).state, "idle", "no capture runs after the stopped start");
        assert.ok(await tileGone(bobPage, alice.id), "bob sees no screen of alice after the stopped start");
        await shot(ctx, "native-share-stopped-while-starting");

        const median = [...starts].sort((a, b) => a - b)[1];
        console.log(`native share start to first decoded frame: median ${median} ms of ${starts.join(", ")} ms (goal under 3000 ms)`);

        // The share ends wherever the user goes: out of the channel, into
        // another one, or away from the page. Each time bob's room loses
        // alice's screen and the host's capture is over.
        const hostSession = () => ctx.inPage((m) => m.desktopBridge.getDesktopScreenCaptureSession());
        const shareInto = async (what) => {
          await openPicker();
          await clickText(page, "Начать демонстрацию");
          await bobDecodes(`the share before ${what}`);
        };
        const shareEnds = async (what, since, withinMs) => {
          await ctx.waitFor(() => tileGone(bobPage, alice.id), { timeoutMs: withinMs, intervalMs: 50, what: `alice's screen gone from bob's room within ${withinMs} ms of ${what}` });
          const took = Date.now() - since;
          await ctx.waitFor(async () => (await hostSession()).state === "idle", { timeoutMs: 5000, what: `the host's capture ended after ${what}` });
          return took;
        };

        await shareInto("leaving");
        await clickText(page, "Отключиться");
        const leaveMs = await shareEnds("leaving the channel", Date.now(), 5000);

        // Another voice channel of the server: the old room loses the share
        // within 3 s.
        await join(ctx, page, ids, 20000);
        await shareInto("the switch");
        await openChannel(page, { serverId: ids.serverId, channelId: other.id });
        const switched = Date.now();
        await page.locator('[data-action="voice-connect"]').click();
        const switchMs = await shareEnds("the switch to another channel", switched, 3000);
        await waitStatus(ctx, page, other.id, "connected", 20000);
        await shot(ctx, "native-share-after-switch");

        // A reload: the capture of the page that went away ends, and the new
        // page shows no share.
        await join(ctx, page, ids, 20000);
        await shareInto("the reload");
        const reloaded = Date.now();
        await ctx.reload();
        const reloadMs = await shareEnds("the reload", reloaded, 15000);
        await ctx.waitFor(async () => (await page.evaluate(() => JSON.parse(localStorage.getItem("vl:voiceUi") ?? "{}").screenEnabled)) !== true, {
          timeoutMs: 10000,
          what: "the reloaded page's voice record shows no share",
        });
        await shot(ctx, "native-share-after-reload");
        console.log(`native share ended ${leaveMs} ms after leaving, ${switchMs} ms after a switch, ${reloadMs} ms after a reload`);
        return `start-to-first-frame median ${median} ms (${starts.join(", ")})${median < 3000 ? "" : ", above the 3 s goal"}; ended after leave/switch/reload in ${leaveMs}/${switchMs}/${reloadMs} ms`;
      } finally {
        await helper.close().catch(() => {});
        await rooms.stop();
      }
    },
  },
];
