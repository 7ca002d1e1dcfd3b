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
export function roomTokensIn(bytes) {
  const found = [];
  for (const m of bytes.toString("latin1").matchAll(/eyJ[\w-]{8,}\.(eyJ[\w-]{8,})\.[\w-]{8,}/g)) {
    try {
      const claims = JSON.parse(Buffer.from(m[1], "base64url").toString("utf8"));
      if (claims && typeof claims === "object" && claims.video) found.push(m[0]);
    } catch {
      // not a token after all
    }
  }
  return found;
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
