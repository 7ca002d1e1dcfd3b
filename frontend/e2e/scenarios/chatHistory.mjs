// Chat history against the stand-in service: paging back through a long
// channel without the view moving and without a second request while one
// runs, edits and reactions on messages that are not loaded, removing one's
// own reaction after someone else added the same one, a flood of live
// messages into an open direct-message thread and into an open text channel,
// and one very long message.
import { readdirSync, readFileSync } from "node:fs";

import { goTo, seeded, shot, signIn } from "../steps.mjs";


async function openChannel(ctx, serverId, channelId) {
  await goTo(ctx, `/hub/${serverId}/channel/${channelId}`);
  await ctx.page.waitForSelector(`[data-part="channel-chat"][data-channel-id="${channelId}"] .vl-chat-list[data-settled="true"]`, { timeout: 8000 });
}

const loaded = (page) => page.$eval(".vl-chat-list", (el) => Number(el.dataset.loaded));

// The page requests of a channel's history, oldest first: the `before` of each.
async function historyRequests(ctx, channelId) {
  const prefix = `/channels/${channelId}/messages`;
  return (await ctx.service.journal())
    .filter((e) => e.method === "GET" && e.path.startsWith(prefix))
    .map((e) => new URLSearchParams(e.query ?? "").get("before") ?? "");
}

const frames = (page, n = 2) =>
  page.evaluate((count) => new Promise((r) => {
    const step = (left) => (left === 0 ? r() : requestAnimationFrame(() => step(left - 1)));
    step(count);
  }), n);

// Scrolls the list near its top, where the oldest loaded message is drawn,
// then to the top (two scroll events in one frame), and waits for the next
// older page; the previously oldest message's move on screen.
async function pageBack(page, expectLoaded) {
  await page.evaluate(() => {
    document.querySelector(".vl-chat-list").scrollTop = 120;
  });
  await frames(page);
  const before = await page.evaluate(() => {
    const list = document.querySelector(".vl-chat-list");
    list.scrollTop = 0;
    list.dispatchEvent(new Event("scroll"));
    list.dispatchEvent(new Event("scroll"));
    const first = list.querySelector("[data-message-id]");
    window.__oldest = first.dataset.messageId;
    return first.getBoundingClientRect().top;
  });
  await page.waitForFunction((n) => Number(document.querySelector(".vl-chat-list")?.dataset.loaded) >= n, { timeout: 10000 }, expectLoaded);
  // Two frames for the new rows to be drawn and measured.
  await frames(page);
  const after = await page.evaluate(() => document.querySelector(`[data-message-id="${window.__oldest}"]`)?.getBoundingClientRect().top ?? null);
  return { id: await page.evaluate(() => window.__oldest), moved: after === null ? Infinity : after - before };
}

// The oldest and newest of a bulk of messages the control just made ("cm<n>" ids in order).
function bulkIds(made, count) {
  const last = Number(made.lastId.slice(2));
  return { first: `cm${last - count + 1}`, at: (i) => `cm${last - count + 1 + i}`, last: made.lastId };
}

// Clicks an element found in the page (menus that show on hover included).
const clickIn = (page, selector) => page.$eval(selector, (el) => el.click());

const reactionButton = (page, messageId, emoji) =>
  page.evaluate(
    ([id, e]) => {
      const button = [...document.querySelectorAll(`[data-message-id="${id}"] .vl-reactions button`)].find((b) => b.textContent.startsWith(e));
      return button ? { label: button.textContent, mine: button.classList.contains("is-mine") } : null;
    },
    [messageId, emoji],
  );

async function waitForReaction(ctx, messageId, emoji, want) {
  return ctx.waitFor(
    async () => {
      const seen = await reactionButton(ctx.page, messageId, emoji);
      return seen && seen.label === want.label && seen.mine === want.mine ? seen : null;
    },
    { timeoutMs: 8000, what: `${emoji} on ${messageId} as ${JSON.stringify(want)}` },
  );
}

// Resident memory of the engine's page renderers, in MB: Chromium's renderer
// processes under the browser, or the desktop program's web engine
// renderers (which carry its DevTools port in their environment).
function rendererMegabytes(ctx) {
  const port = new URL(ctx.page.browser().wsEndpoint()).port;
  const browserPid = ctx.page.browser().process()?.pid ?? 0;
  const read = (pid, file) => {
    try {
      return readFileSync(`/proc/${pid}/${file}`, "utf8");
    } catch {
      return "";
    }
  };
  const parentOf = (pid) => Number(/^PPid:\s+(\d+)/m.exec(read(pid, "status"))?.[1] ?? 0);
  const under = (pid, root) => {
    for (let p = pid, depth = 0; p > 1 && depth < 32; depth++, p = parentOf(p)) if (p === root) return true;
    return false;
  };
  const pids = readdirSync("/proc").map(Number).filter(Boolean);
  // The desktop program is the process started with this DevTools port.
  const roots = browserPid ? [browserPid] : pids.filter((pid) => read(pid, "environ").split("\0").includes(`QTWEBENGINE_REMOTE_DEBUGGING=127.0.0.1:${port}`));
  let kb = 0;
  let found = 0;
  for (const pid of pids) {
    if (!read(pid, "cmdline").includes("--type=renderer")) continue;
    const ours = roots.some((root) => pid === root || under(pid, root));
    if (!ours) continue;
    kb += Number(/^VmRSS:\s+(\d+)/m.exec(read(pid, "status"))?.[1] ?? 0);
    found += 1;
  }
  if (found === 0) throw new Error("no renderer process of this engine found");
  return kb / 1024;
}

// How long a trivial call into the page takes to answer, asked back to back
// until stop() is called, so that any stall of the page's main thread holds
// up a call in flight; stop() gives the slowest and the number of calls.
function probeAnswers(page) {
  let running = true;
  let slowest = 0;
  let calls = 0;
  const loop = (async () => {
    while (running) {
      const started = performance.now();
      await page.evaluate(() => 1);
      slowest = Math.max(slowest, performance.now() - started);
      calls += 1;
    }
  })();
  return async () => {
    running = false;
    await loop;
    return { slowest, calls };
  };
}

// The runner's own network tracking copies every frame of the page's
// realtime socket into a DevTools event on the connection that also carries
// the probe's calls: under a flood of frames those calls queue behind the
// events (measured: about 40 ms a call and over 150 ms at worst, while the
// page itself is idle half the time). It is off while `run` measures the
// page, as the page runs without DevTools.
async function withoutNetworkTracking(page, run) {
  const session = page._client();
  await session.send("Network.disable");
  try {
    return await run();
  } finally {
    await session.send("Network.enable");
  }
}

// Long tasks of the page from now on (their durations, ms).
const watchLongTasks = (page) =>
  page.evaluate(() => {
    window.__longTasks = [];
    new PerformanceObserver((list) => window.__longTasks.push(...list.getEntries().map((e) => e.duration))).observe({ type: "longtask" });
  });
const longestTask = (page) => page.evaluate(() => Math.max(0, ...window.__longTasks));

// Floods the open chat `part` (start() sets the flood off) until `total`
// messages are in its list, and checks what the page must keep meanwhile:
// every trivial call answered and every task over within 100 ms, all of
// them in the list with only a few rows drawn and the view at the newest,
// and the renderers' memory 30 s on within 100 MB of before.
async function floodOpenChat(ctx, { part, total, start, shotName }) {
  const { page, assert } = ctx;
  const list = `[data-part="${part}"] .vl-chat-list`;
  const before = rendererMegabytes(ctx);
  await watchLongTasks(page);
  const { arrivedMs, slowest, calls } = await withoutNetworkTracking(page, async () => {
    const stop = probeAnswers(page);
    const started = performance.now();
    await start();
    await page.waitForFunction(([sel, n]) => Number(document.querySelector(sel)?.dataset.loaded) === n, { timeout: 60000, polling: 100 }, [list, total]);
    const arrivedMs = performance.now() - started;
    // A little beyond the flood, while the last of it settles.
    await new Promise((r) => setTimeout(r, 1000));
    return { arrivedMs, ...(await stop()) };
  });
  const longest = await longestTask(page);
  const drawn = await page.$$eval(`[data-part="${part}"] [data-message-id]`, (els) => els.length);
  const newest = await page.$eval(list, (el) => el.scrollHeight - el.scrollTop - el.clientHeight);
  await shot(ctx, shotName);
  await new Promise((r) => setTimeout(r, 30000));
  const after = rendererMegabytes(ctx);
  const figure =
    `all in the list after ${arrivedMs.toFixed(0)} ms; slowest of ${calls} trivial calls ${slowest.toFixed(0)} ms (limit 100); longest task ${longest.toFixed(0)} ms (limit 100); ` +
    `${drawn} messages drawn; renderer ${before.toFixed(0)} MB before, ${after.toFixed(0)} MB 30 s after (limit +100)`;
  console.log(`  bench ${figure}`);
  assert.ok(slowest <= 100, figure);
  assert.ok(longest <= 100, figure);
  assert.ok(after - before <= 100, figure);
  assert.ok(drawn < 200, figure);
  assert.ok(newest <= 2, `the view left the newest message: ${newest} px below`);
  return figure;
}

// Mila's open direct-message thread with Petr, who has written once.
async function openThread(ctx) {
  await ctx.useService();
  const mila = await ctx.service.addUser({ login: "mila", nickname: "Mila" });
  const petr = await ctx.service.addUser({ login: "petr", nickname: "Petr", status: "online" });
  const tokens = await ctx.service.session(petr.id);
  const thread = await ctx.service.api(tokens.accessToken, "GET", `/dm/direct/${mila.id}`);
  await ctx.service.api(tokens.accessToken, "POST", `/dm/${thread.id}/messages`, { content: "привет" });
  await signIn(ctx, "mila");
  await goTo(ctx, `/dm/${petr.id}`);
  await ctx.page.waitForSelector('[data-part="dm-chat"] .vl-chat-list[data-settled="true"]', { timeout: 8000 });
  return { mila, petr, thread, send: (body) => ctx.service.api(tokens.accessToken, "POST", `/dm/${thread.id}/messages`, body) };
}

export default [
  {
    name: "chat history: paging back through 10 000 messages keeps the previously oldest message in place, one request per page",
    freshPage: true,
    async run(ctx) {
      const { page, assert } = ctx;
      const { owner, ids } = await seeded(ctx);
      await ctx.service.control("POST", "/community/messages", { channelId: ids.free.lobby, authorId: owner.id, count: 10000, text: "Архив", stepMs: 45000 });
      await signIn(ctx, "mila");
      await ctx.service.clearJournal();
      await openChannel(ctx, ids.free.id, ids.free.lobby);
      assert.equal(await loaded(page), 50);
      const moves = [];
      for (let n = 100; n <= 500; n += 50) moves.push(await pageBack(page, n));
      const figure = moves.map((m) => m.moved.toFixed(1)).join(", ");
      assert.ok(moves.every((m) => Math.abs(m.moved) <= 10), `the previously oldest message moved by ${figure} px`);
      const requests = await historyRequests(ctx, ids.free.lobby);
      assert.equal(requests.length, 10, `history requests: ${requests.join(", ")}`);
      assert.deepEqual(requests.slice(1), moves.map((m) => m.id));
      // Only what is near the view is in the document.
      const drawn = await page.$$eval(".vl-chat-list [data-message-id]", (els) => els.length);
      assert.ok(drawn < 150, `${drawn} messages in the document`);
      await shot(ctx, "chat-history-paged");
      return `moves ${figure} px; ${drawn} of 500 drawn`;
    },
  },
  {
    name: "chat history: edits and reactions on a message not loaded yet leave paging intact; one's own reaction comes off after someone else's",
    freshPage: true,
    async run(ctx) {
      const { page, assert } = ctx;
      const { owner, ids } = await seeded(ctx);
      const channel = ids.free.news;
      const made = await ctx.service.control("POST", "/community/messages", { channelId: channel, authorId: owner.id, count: 120, text: "История" });
      const m = bulkIds(made, 120);
      const olga = await ctx.service.session(owner.id);
      const api = (method, route, body) => ctx.service.api(olga.accessToken, method, route, body);
      await signIn(ctx, "mila");
      await ctx.service.clearJournal();
      await openChannel(ctx, ids.free.id, channel);
      assert.equal(await loaded(page), 50);

      // Olga reacts to and edits the oldest message while only the newest page is loaded,
      // then reacts to the newest: once that shows, the earlier events have arrived too.
      await api("POST", `/channels/${channel}/messages/${m.first}/reactions`, { emoji: "👍" });
      await api("PATCH", `/channels/${channel}/messages/${m.first}`, { content: "История 1, исправлено" });
      await api("POST", `/channels/${channel}/messages/${m.last}/reactions`, { emoji: "🔥" });
      await waitForReaction(ctx, m.last, "🔥", { label: "🔥 1", mine: false });
      assert.equal(await loaded(page), 50, "an event for a message not loaded joined the list");

      // Scrolling up reads every message once: the pages before the oldest loaded ones, then nothing more.
      for (const n of [100, 120]) await pageBack(page, n);
      await page.evaluate(() => {
        const list = document.querySelector(".vl-chat-list");
        list.scrollTop = 0;
        list.dispatchEvent(new Event("scroll"));
      });
      await frames(page, 10);
      assert.equal(await loaded(page), 120);
      assert.deepEqual(await historyRequests(ctx, channel), ["", m.at(70), m.at(20)]);
      // The top rows are drawn once the list has taken the scroll in.
      await page.waitForSelector(`[data-message-id="${m.first}"] .vl-message-text`, { timeout: 5000 });
      const oldest = await page.$eval(`[data-message-id="${m.first}"]`, (el) => el.querySelector(".vl-message-text").textContent);
      assert.ok(oldest.startsWith("История 1, исправлено"), oldest);
      await waitForReaction(ctx, m.first, "👍", { label: "👍 1", mine: false });
      await shot(ctx, "chat-history-oldest");

      // Mila reacts to the newest, Olga adds the same; Mila's own stays hers and comes off.
      await page.evaluate(() => {
        const list = document.querySelector(".vl-chat-list");
        list.scrollTop = list.scrollHeight;
      });
      await page.waitForSelector(`[data-message-id="${m.last}"]`, { timeout: 5000 });
      await clickIn(page, `[data-message-id="${m.last}"] [title="Поставить реакцию"]`);
      await clickIn(page, `[data-message-id="${m.last}"] [data-menu="reactions"] button:nth-child(5)`);
      await waitForReaction(ctx, m.last, "❤️", { label: "❤️ 1", mine: true });
      await api("POST", `/channels/${channel}/messages/${m.last}/reactions`, { emoji: "❤️" });
      await waitForReaction(ctx, m.last, "❤️", { label: "❤️ 2", mine: true });
      await shot(ctx, "chat-history-reactions");
      await ctx.service.clearJournal();
      await page.evaluate(
        ([id]) => [...document.querySelectorAll(`[data-message-id="${id}"] .vl-reactions button`)].find((b) => b.textContent.startsWith("❤️")).click(),
        [m.last],
      );
      await waitForReaction(ctx, m.last, "❤️", { label: "❤️ 1", mine: false });
      const sent = (await ctx.service.journal()).filter((e) => e.path === `/channels/${channel}/messages/${m.last}/reactions`).map((e) => `${e.method} ${e.status}`);
      assert.deepEqual(sent, ["DELETE 200"]);
    },
  },
  {
    name: "chat history: 10 000 new messages in 2 s into the open direct-message thread keep the page answering and its memory bounded",
    freshPage: true,
    alone: true,
    async run(ctx) {
      const { petr, thread } = await openThread(ctx);
      return floodOpenChat(ctx, {
        part: "dm-chat",
        total: 10001,
        start: () => ctx.service.control("POST", "/dm/flood", { threadId: thread.id, authorId: petr.id, count: 10000, durationMs: 2000 }),
        shotName: "chat-flood",
      });
    },
  },
  {
    name: "chat history: 10 000 new messages in 2 s into the open text channel keep the page answering and its memory bounded",
    freshPage: true,
    alone: true,
    async run(ctx) {
      const { owner, ids } = await seeded(ctx);
      await ctx.service.control("POST", "/community/messages", { channelId: ids.free.general, authorId: owner.id, count: 1, text: "Начало" });
      await signIn(ctx, "mila");
      await openChannel(ctx, ids.free.id, ids.free.general);
      return floodOpenChat(ctx, {
        part: "channel-chat",
        total: 10001,
        start: () => ctx.service.control("POST", "/community/flood", { channelId: ids.free.general, authorId: owner.id, count: 10000, durationMs: 2000 }),
        shotName: "chat-flood-channel",
      });
    },
  },
  {
    name: "chat history: a message of 100 000 characters shows within a second without a long task",
    freshPage: true,
    alone: true,
    async run(ctx) {
      const { page, assert } = ctx;
      const { send } = await openThread(ctx);
      const words = "Очень длинное сообщение про всё на свете, ";
      let content = "";
      for (let i = 0; content.length < 100000; i++) content += i % 40 === 39 ? `${words.trim()}\n` : words;
      content = content.slice(0, 100000);
      await watchLongTasks(page);
      const started = performance.now();
      const sent = await send({ content });
      await page.waitForSelector(`[data-part="dm-chat"] [data-message-id="${sent.id}"] .vl-message-text`, { timeout: 5000, polling: "raf" });
      const shownMs = performance.now() - started;
      await frames(page, 3);
      const longest = await longestTask(page);
      const folded = await page.$eval(`[data-message-id="${sent.id}"] .vl-message-text`, (el) => ({ length: el.textContent.length, button: el.querySelector("button")?.textContent }));
      await shot(ctx, "chat-long-message");
      // Asked for, the whole text shows.
      await clickIn(page, `[data-message-id="${sent.id}"] .vl-message-more`);
      await frames(page, 3);
      const whole = await page.$eval(`[data-message-id="${sent.id}"] .vl-message-text`, (el) => el.textContent.length);
      const longestAll = await longestTask(page);
      const figure = `shown after ${shownMs.toFixed(0)} ms (limit 1000), longest task ${longest.toFixed(0)} ms (limit 200); whole text ${whole} characters, longest task then ${longestAll.toFixed(0)} ms`;
      console.log(`  bench ${figure}`);
      assert.ok(shownMs <= 1000, figure);
      assert.ok(longest <= 200, figure);
      assert.ok(folded.length < 4000 && folded.button === "Показать полностью", JSON.stringify(folded));
      assert.ok(whole >= 99000, figure);
      return figure;
    },
  },
];
