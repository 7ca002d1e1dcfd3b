// Steps the voice and call scenarios share: the local room server with its
// test certificates, the media flags of both engines, the helper Chromium
// that holds the other participants' pages, and the voice channel's join,
// status and received sound.
//
// WebRTC stays on loopback: these scenarios run only inside a network
// namespace whose only interface is lo (scripts/lib/netns).
import { rmSync } from "node:fs";
import path from "node:path";

import puppeteer from "puppeteer-core";

import { CHROMIUM_FLAGS, repoRoot, roomTestCertificates, startAnnouncing } from "./harness.mjs";
import { goToPage, signInPage } from "./steps.mjs";

export const IN_NETNS = process.env.VELMORA_NETNS === "1";
export const NEEDS_NETNS = "skipped: needs a loopback-only network namespace (run under scripts/lib/netns)";
export const roomServerDir = path.join(repoRoot, "tools/room-server");

// Fake camera and microphone without prompts, loopback candidates, sound
// without a gesture.
export const MEDIA_FLAGS = ["--use-fake-device-for-media-stream", "--use-fake-ui-for-media-stream", "--allow-loopback-in-peer-connection", "--autoplay-policy=no-user-gesture-required"];
// The same, with loopback candidates shown as addresses (not mDNS names).
export const RTC_FLAGS = [...MEDIA_FLAGS, "--disable-features=WebRtcHideLocalIpsWithMdns"];

// The room server's test certificates are made before the engines start, so
// both engines trust them: Chromium takes the server key's hash, the desktop
// engine's test home has the authority in its certificate database (see the
// harness), and the program's own room client (and the capture helper it
// starts) the authority file. The desktop page, not on plain HTTP, connects
// over wss. One set serves every room scenario of a run.
export let tls = null;
if (IN_NETNS) {
  tls = await roomTestCertificates();
  const trust = `--ignore-certificate-errors-spki-list=${tls.spki}`;
  if (!CHROMIUM_FLAGS.includes(trust)) CHROMIUM_FLAGS.push(...MEDIA_FLAGS, trust);
  const flags = (process.env.QTWEBENGINE_CHROMIUM_FLAGS ?? "").split(" ").filter(Boolean);
  for (const flag of RTC_FLAGS) if (!flags.includes(flag)) flags.push(flag);
  process.env.QTWEBENGINE_CHROMIUM_FLAGS = flags.join(" ");
  process.env.SSL_CERT_FILE = tls.caFile;
}

// The room server as a child process; its JSON start line (URLs, API key and
// secret, folders) and stop().
// ports: fixed {plain, tls} ports, so a restart comes back where the pages
// look for it (free ones otherwise).
// service: its reports of participants that left go to the stand-in service.
// stopReportLeadMs: when it stops, the service hears of every leave this long
// before the rooms are told, so a page sees the service's word of its own
// leave before its room's disconnect.
// Its folder goes with the stop unless VOICE_E2E_LOGS asks to keep its journal.
export async function startRoomServer({ ports = null, service = null, stopReportLeadMs = null } = {}) {
  const args = [path.join(roomServerDir, "src/main.js")];
  if (ports) args.push("--port", String(ports.plain), "--tls-port", String(ports.tls));
  if (tls) args.push("--tls-dir", tls.dir);
  if (service) args.push("--left-hook", `${service.origin}/__control/voice/room-left`);
  if (stopReportLeadMs !== null) args.push("--stop-report-lead", String(stopReportLeadMs));
  const { child, info } = await startAnnouncing(args, "room server");
  return {
    ...info,
    stop: async () => {
      if (child.exitCode === null) {
        const exited = new Promise((r) => child.once("exit", r));
        child.kill("SIGTERM");
        await exited;
      }
      if (!process.env.VOICE_E2E_LOGS) rmSync(info.dir, { recursive: true, force: true });
      else console.log(`room server journal: ${info.journal}`);
    },
  };
}

// The helper Chromium for the other participants' pages, with fake media
// and trusting the room server's key.
export const launchHelperChromium = () =>
  puppeteer.launch({
    executablePath: process.env.VELMORA_CHROMIUM || "/usr/bin/chromium",
    headless: true,
    args: [...new Set([...CHROMIUM_FLAGS, ...MEDIA_FLAGS, `--ignore-certificate-errors-spki-list=${tls.spki}`])],
    defaultViewport: { width: 1180, height: 760 },
  });

// Signs a page in as a stand-in user of the usual password, with the longer
// wait these scenarios' loaded pages need.
export const signInAs = (page, login) => signInPage(page, login, "password123", { timeoutMs: 15000 });

// A page of its own browser context in the helper Chromium, online (see
// claimOnline) and on the stand-in service's page; init: more scripts for its
// new documents.
export async function helperPage(helper, service, ...init) {
  const page = await (await helper.createBrowserContext()).newPage();
  keepConsole(page);
  for (const script of [claimOnline, ...init]) await page.evaluateOnNewDocument(script);
  await page.goto(`${service.origin}/`);
  return page;
}

// A namespace with only loopback reads as offline to the browser, which would
// hold the page's reconnection back; the pages are told they are online.
export const claimOnline = () => Object.defineProperty(Navigator.prototype, "onLine", { configurable: true, get: () => true });

// The scenario's own page, newly loaded as online, on the stand-in service.
export async function onlinePage(ctx) {
  await ctx.page.evaluateOnNewDocument(claimOnline);
  await ctx.reload();
  await ctx.useService();
}

export const pageText = (page) => page.evaluate(() => document.body.innerText);

export async function clickText(page, text) {
  const clicked = await page.evaluate((t) => {
    const button = [...document.querySelectorAll("button")].find((b) => b.textContent?.trim() === t && !b.disabled);
    button?.click();
    return !!button;
  }, text);
  if (!clicked) throw new Error(`no enabled button "${text}"`);
}

// Opens a voice channel ({serverId, channelId}) in a page.
export async function openChannel(page, ids) {
  await goToPage(page, `/hub/${ids.serverId}/channel/${ids.channelId}`);
  await page.waitForSelector(`[data-part="voice-channel"][data-channel-id="${ids.channelId}"]`, { timeout: 15000 }).catch(async (err) => {
    throw new Error(`${err.message}; at ${page.url()}: ${(await pageText(page)).slice(0, 400)}`);
  });
}

export const voiceStatus = (page, channelId) =>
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
    await ctx.waitFor(async () => (await voiceStatus(page, channelId)) === want, { timeoutMs, what: `voice status ${want}` });
  } catch (err) {
    const logged = (consoleTails.get(page) ?? []).join("\n  ");
    throw new Error(
      `${err.message} (now ${await voiceStatus(page, channelId)} at ${page.url()}; ${(await pageText(page)).slice(-300)})${logged ? `; the page logged:\n  ${logged}` : ""}`,
    );
  }
}

// Opens the voice channel in a page and joins it.
export async function join(ctx, page, ids, timeoutMs = 60000) {
  await openChannel(page, ids);
  // The channel's card may render its button again right after it opens: the
  // locator clicks the one that is there and settled.
  await page.locator('[data-action="voice-connect"]').click();
  await waitStatus(ctx, page, ids.channelId, "connected", timeoutMs);
}

// The loudest received voice audio of the page right now (RMS of its voice
// media elements through an analyser of its own); onlyNew: only audio not
// marked by markHeard.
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
export const markHeard = (page) => page.evaluate(() => document.querySelectorAll("audio[data-vl-voice-media]").forEach((el) => (el.dataset.e2eSeen = "1")));

export async function waitHears(ctx, page, who) {
  await ctx.waitFor(async () => (await receivedLevel(page)) > 0.01, { timeoutMs: 20000, intervalMs: 20, what: `${who} hears the room` });
}
