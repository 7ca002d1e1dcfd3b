// Room tokens never reach the disk: a program of its own joins a voice
// channel and shares its display through its own picker, then ends; no file
// under its home (configuration, store, log, the web engine's profile and
// caches) holds a room token, then or afterwards.
//
// WebRTC here stays on loopback, so the scenario runs only inside a network
// namespace whose only interface is lo (scripts/lib/netns); elsewhere it says
// so and checks nothing.
import { lstatSync, readdirSync, readFileSync } from "node:fs";
import path from "node:path";

import { launchDesktop, waitForFirstScreen } from "../harness.mjs";
import { claimOnline, clickText, IN_NETNS, join, NEEDS_NETNS, signInAs, startRoomServer } from "../rooms.mjs";

// Every regular file below dir.
function filesUnder(dir) {
  const out = [];
  for (const name of readdirSync(dir)) {
    const file = path.join(dir, name);
    const info = lstatSync(file);
    if (info.isDirectory()) out.push(...filesUnder(file));
    else if (info.isFile()) out.push(file);
  }
  return out;
}

// The room tokens in a file's bytes: signed tokens whose claims carry a room
// grant, whatever surrounds them (an address's query, a cache entry's key).
// The web engine keeps a page's strings as UTF-16 in its storage files, so
// the bytes are read as single-byte text and as UTF-16 at both alignments.
export function roomTokensIn(bytes) {
  const found = new Set();
  for (const text of [bytes.toString("latin1"), bytes.toString("utf16le"), bytes.subarray(1).toString("utf16le")]) {
    for (const m of text.matchAll(/eyJ[\w-]{8,}\.(eyJ[\w-]{8,})\.[\w-]{8,}/g)) {
      try {
        const claims = JSON.parse(Buffer.from(m[1], "base64url").toString("utf8"));
        if (claims && typeof claims === "object" && claims.video) found.add(m[0]);
      } catch {
        // not a token after all
      }
    }
  }
  return [...found];
}

// The reader itself must see a token however it is stored.
function checkTokenReader(assert) {
  const part = (value) => Buffer.from(JSON.stringify(value)).toString("base64url");
  const sample = [part({ alg: "HS256", typ: "JWT" }), part({ sub: "probe", video: { room: "probe", roomJoin: true } }), "c2lnbmF0dXJlLW9mLXByb2Jl"].join(".");
  for (const bytes of [Buffer.from(`?access_token=${sample}&`, "latin1"), Buffer.from(`x${sample}`, "utf16le"), Buffer.concat([Buffer.from([0]), Buffer.from(sample, "utf16le")])]) {
    assert.deepEqual(roomTokensIn(bytes), [sample], "the token reader misses a stored token");
  }
}

// Files below home holding a room token, by their path below home.
function filesWithTokens(home) {
  return filesUnder(home)
    .filter((file) => roomTokensIn(readFileSync(file)).length > 0)
    .map((file) => path.relative(home, file));
}

export default [
  {
    name: "tokens on disk: after a voice join and a native share, no file of the program holds a room token, also once it has ended",
    engines: ["desktop"],
    async run(ctx) {
      if (!IN_NETNS) return NEEDS_NETNS;
      if (!process.env.PULSE_SERVER) return "skipped: needs the test sound server (PULSE_SERVER, started by scripts/lib/services.sh)";
      const { service, assert } = ctx;
      checkTokenReader(assert);
      const alice = await service.addUser({ login: "alice", password: "password123", nickname: "Alice" });
      const ids = await service.control("POST", "/voice/server", { ownerId: alice.id, memberIds: [], name: "Про", plan: "pro" });
      const rooms = await startRoomServer({ service });
      await service.settings({ liveKitUrl: rooms.tlsUrl });
      const own = await launchDesktop({ service, binary: ctx.desktop.binary });
      try {
        const page = own.page;
        await page.evaluateOnNewDocument(claimOnline);
        await own.reload();
        await waitForFirstScreen(page);
        await signInAs(page, "alice");
        await join(ctx, page, ids, 30000);

        await ctx.waitFor(() => clickText(page, "Трансляция экрана").then(() => true), { timeoutMs: 15000, what: 'the "Трансляция экрана" button' });
        await page.waitForSelector('[data-screen="native-screen-share"]', { timeout: 10000 });
        await clickText(page, "Весь экран");
        await ctx.waitFor(
          () => page.evaluate(() => [...document.querySelectorAll("[data-source-id]")].some((c) => c.textContent.includes("Дисплей 1"))),
          { timeoutMs: 15000, what: "the display in the picker" },
        );
        await page.evaluate(() => [...document.querySelectorAll("[data-source-id]")].find((c) => c.textContent.includes("Дисплей 1"))?.click());
        await clickText(page, "Начать демонстрацию");
        await ctx.waitFor(
          () => page.evaluate(() => JSON.parse(localStorage.getItem("vl:voiceUi") ?? "{}").screenEnabled === true),
          { timeoutMs: 30000, what: "the native share in the voice record" },
        );
        const whileRunning = filesWithTokens(own.home);
        await clickText(page, "Остановить трансляцию");
        await clickText(page, "Отключиться");
        await own.stop();
        assert.deepEqual(whileRunning, [], "files holding a room token while the program ran");
        assert.deepEqual(filesWithTokens(own.home), [], "files holding a room token after the program ended");
        return `${filesUnder(own.home).length} files read`;
      } finally {
        await own.close();
        await rooms.stop();
      }
    },
  },
];
