// Servers, channels, chat, members, friends and stream rooms against the
// stand-in service: unread badges from pushed events, the drag-and-drop and
// channel-edit bodies, chat paging and send limits, the channel page's
// screens, the new-account texts, the stream room with a published camera,
// and the first page and scrolling of a channel of 10 000 messages.
import { roomTestCertificates } from "../harness.mjs";
import { launchChromium as launchPublisherBrowser, startPageServer, startRoomServer } from "../../../tools/room-server/test/harness.js";
import { goTo, pathOf, seeded, shot, signIn, textOf } from "../steps.mjs";

// The room server's test certificates, shared with the other room scenarios
// of the run and made before the engines start: the desktop engine's test
// home trusts their authority, and its page (not on plain HTTP) reaches the
// room server over wss.
const roomTls = process.env.VELMORA_NETNS === "1" ? await roomTestCertificates() : null;


async function text(page, selector) {
  return page.$eval(selector, (el) => el.textContent ?? "");
}

const journalOf = async (ctx, method, path) => (await ctx.service.journal()).filter((e) => e.method === method && e.path === path);

// Drags the element under `from` onto the element under `to` with the mouse,
// in steps so that the drag starts after its threshold.
async function drag(page, from, to) {
  const box = async (sel) => {
    const el = await page.waitForSelector(sel, { timeout: 8000 });
    const b = await el.boundingBox();
    return { x: b.x + b.width / 2, y: b.y + b.height / 2 };
  };
  const a = await box(from);
  const b = await box(to);
  await page.mouse.move(a.x, a.y);
  await page.mouse.down();
  for (let i = 1; i <= 8; i++) await page.mouse.move(a.x + ((b.x - a.x) * i) / 8, a.y + ((b.y - a.y) * i) / 8);
  await page.mouse.up();
}

// Files made in the page and handed to the composer's file input.
async function chooseFiles(page, specs) {
  await page.evaluate(async (list) => {
    const input = document.querySelector('input[name="chat-files"]');
    const transfer = new DataTransfer();
    for (const spec of list) {
      let blob;
      if (spec.png) {
        const canvas = document.createElement("canvas");
        canvas.width = spec.png[0];
        canvas.height = spec.png[1];
        const g = canvas.getContext("2d");
        // Noise, so that the picture does not compress to nothing: a little
        // seeded noise in the red channel (a repeating pattern alone packs so
        // well that some engines' recompressed copy is not smaller; a little
        // keeps the lossy copy small at its first quality).
        const img = g.createImageData(canvas.width, canvas.height);
        let seed = 0x2545f491;
        for (let i = 0; i < img.data.length; i += 4) {
          seed ^= seed << 13;
          seed ^= seed >>> 17;
          seed ^= seed << 5;
          img.data[i] = ((i * 7) & 0xf8) | (seed & 7);
          img.data[i + 1] = (i * 13) & 255;
          img.data[i + 2] = (i >> 9) & 255;
          img.data[i + 3] = 255;
        }
        g.putImageData(img, 0, 0);
        blob = await new Promise((r) => canvas.toBlob(r, "image/png"));
      } else blob = new Blob([new Uint8Array(spec.size ?? 10)], { type: spec.type ?? "application/zip" });
      transfer.items.add(new File([blob], spec.name, { type: blob.type }));
    }
    input.files = transfer.files;
    input.dispatchEvent(new Event("change", { bubbles: true }));
  }, specs);
}

const fileDialogText = (page) => page.$eval('[data-dialog="file-problem"] [data-field="file-problem"]', (el) => el.textContent);

async function closeFileDialog(page) {
  await page.click('[data-dialog="file-problem"] .vl-button-primary');
  await page.waitForFunction(() => !document.querySelector('[data-dialog="file-problem"]'), { timeout: 5000 });
}

async function openChannel(ctx, serverId, channelId) {
  await goTo(ctx, `/hub/${serverId}/channel/${channelId}`);
  await ctx.page.waitForSelector(`[data-part="channel-chat"][data-channel-id="${channelId}"]`, { timeout: 8000 });
}

export default [
  {
    name: "community: a read-only channel never shows a writable composer, also while it opens",
    freshPage: true,
    async run(ctx) {
      const { page, assert } = ctx;
      const { owner, ids } = await seeded(ctx);
      const { accessToken } = await ctx.service.session(owner.id);
      const roles = await ctx.service.api(accessToken, "GET", `/servers/${ids.free.id}/roles`);
      const everyone = roles.find((r) => r.name === "@everyone");
      await ctx.service.api(accessToken, "PATCH", `/servers/${ids.free.id}/channels/${ids.free.news}`, {
        name: "новости",
        description: "",
        permission_overwrites: [{ role_id: everyone.id, allow: 0, deny: 2 }],
      });
      await signIn(ctx, "mila");
      await openChannel(ctx, ids.free.id, ids.free.general);
      // Every drawn state of the page is seen, painted or not.
      await page.evaluate((news) => {
        const writable = `[data-part="channel-chat"][data-channel-id="${news}"] textarea[name="chat-composer"]:not([disabled])`;
        window.__writableSeen = false;
        new MutationObserver(() => {
          if (document.querySelector(writable)) window.__writableSeen = true;
        }).observe(document.body, { childList: true, subtree: true, attributes: true });
      }, ids.free.news);
      const locked = `[data-part="channel-chat"][data-channel-id="${ids.free.news}"] .vl-composer-locked`;
      for (let round = 0; round < 2; round++) {
        // Opened by a click, then again from the page cache after another channel.
        await page.click(`li[data-channel-id="${ids.free.news}"] a`);
        await page.waitForSelector(locked, { timeout: 8000 });
        await page.click(`li[data-channel-id="${ids.free.general}"] a`);
        await page.waitForSelector(`[data-part="channel-chat"][data-channel-id="${ids.free.general}"]`, { timeout: 8000 });
      }
      // And by its address from another server.
      await openChannel(ctx, ids.pro.id, ids.pro.general);
      await goTo(ctx, `/hub/${ids.free.id}/channel/${ids.free.news}`);
      await page.waitForSelector(locked, { timeout: 8000 });
      assert.equal(await textOf(page, locked), "У вас нет прав писать в этот канал.");
      assert.equal(await page.evaluate(() => window.__writableSeen), false, "a writable composer showed in the read-only channel");
    },
  },
  {
    name: "community: unread events show 9+ and a dot, the open channel is marked read instead, the server page with its chat",
    freshPage: true,
    async run(ctx) {
      const { page, assert } = ctx;
      const { owner, member, ids } = await seeded(ctx);
      await ctx.service.control("POST", "/community/messages", { channelId: ids.free.general, authorId: owner.id, count: 6, text: "Привет" });
      await signIn(ctx, "mila");
      // The landing opens the first server's general channel.
      await ctx.waitFor(async () => (await pathOf(page)) === `/hub/${ids.free.id}/channel/${ids.free.general}`, { what: "the default channel" });
      await page.waitForSelector('[data-part="channel-chat"]', { timeout: 8000 });
      const badge = (id) =>
        page.evaluate((sid) => {
          const el = document.querySelector(`.vl-rail-server[data-server-id="${sid}"] .vl-badge`);
          return el ? { text: el.textContent, title: el.getAttribute("title"), kind: el.dataset.badge } : null;
        }, id);
      await ctx.waitFor(async () => (await ctx.service.realtime()).some((s) => s.channels.includes(`channels-unread:${member.id}`)), {
        what: "the unread topic",
      });
      await ctx.service.control("POST", "/community/unread", { userId: member.id, channelId: ids.pro.general, count: 10 });
      const nine = await ctx.waitFor(async () => ((await badge(ids.pro.id))?.text === "9+" ? badge(ids.pro.id) : null), {
        what: "9+",
      }).catch(async (e) => {
        throw new Error(`${e.message}: ${JSON.stringify(await badge(ids.pro.id))} ${await page.$$eval(".vl-rail-server", (els) => els.map((x) => x.outerHTML).join("\n"))}`);
      });
      assert.equal(nine.title, "10 непрочитанных сообщений");
      await ctx.service.control("POST", "/community/unread", { userId: member.id, channelId: ids.pro.general, count: 91 });
      const dot = await ctx.waitFor(async () => ((await badge(ids.pro.id))?.kind === "dot" ? badge(ids.pro.id) : null), { what: "the dot" });
      assert.equal(dot.title, "Есть непрочитанные сообщения");
      // The open channel's event posts a read mark and shows no badge.
      await ctx.service.clearJournal();
      await ctx.service.control("POST", "/community/unread", { userId: member.id, channelId: ids.free.general, count: 1 });
      await ctx.waitFor(async () => (await ctx.service.journal()).some((e) => e.path === `/channels/${ids.free.general}/read`), {
        what: "the read mark",
      });
      assert.equal(await badge(ids.free.id), null);
      return shot(ctx, "community-server-chat");
    },
  },
  {
    name: "community: drags send the changed category positions and the full channel order; an edit keeps the overwrites' other bits",
    freshPage: true,
    async run(ctx) {
      const { page, assert } = ctx;
      const { ids } = await seeded(ctx);
      await signIn(ctx, "olga");
      await openChannel(ctx, ids.free.id, ids.free.general);
      await page.waitForSelector('[name="create-channel"]', { timeout: 8000 });
      // The second category onto the edge before the first.
      await ctx.service.clearJournal();
      await drag(page, `[data-category-id="${ids.free.games}"] .vl-category-head`, '[data-drop-id="catDrop:0"]');
      const [cats] = await ctx.waitFor(async () => {
        const j = await journalOf(ctx, "PATCH", `/servers/${ids.free.id}/categories/reorder`);
        return j.length ? j : null;
      }, { what: "the categories reorder" });
      assert.deepEqual(cats.body.items, [
        { category_id: ids.free.games, position: 0 },
        { category_id: ids.free.talk, position: 1 },
      ]);
      // The request can reach the stand-in before the page has drawn the new
      // order; the next drag aims at where the channels are drawn then.
      await ctx.waitFor(async () => {
        const order = await page.$$eval("[data-category-id]", (els) => els.map((el) => el.dataset.categoryId));
        return order.indexOf(ids.free.games) >= 0 && order.indexOf(ids.free.games) < order.indexOf(ids.free.talk);
      }, { what: "the categories drawn in their new order" });
      await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
      // A root channel onto a channel of a category: the full order goes out.
      await drag(page, `[data-channel-id="${ids.free.news}"]`, `[data-channel-id="${ids.free.voice}"]`);
      const [chans] = await ctx.waitFor(async () => {
        const j = await journalOf(ctx, "PATCH", `/servers/${ids.free.id}/channels/reorder`);
        return j.length ? j : null;
      }, { what: "the channels reorder" }).catch(async (e) => {
        const drawn = await page.$$eval("[data-channel-id]", (els) => els.map((el) => el.dataset.channelId).join(" "));
        const sent = (await ctx.service.journal()).map((j) => `${j.method} ${j.path}`).join(", ");
        throw new Error(`${e.message}; channels drawn: ${drawn}; requests: ${sent}`);
      });
      assert.deepEqual(chans.body.items, [
        { channel_id: ids.free.general, category_id: null, position: 0 },
        { channel_id: ids.free.lobby, category_id: ids.free.games, position: 0 },
        { channel_id: ids.free.closed, category_id: ids.free.games, position: 1 },
        { channel_id: ids.free.news, category_id: ids.free.talk, position: 0 },
        { channel_id: ids.free.voice, category_id: ids.free.talk, position: 1 },
        { channel_id: ids.free.stream, category_id: ids.free.talk, position: 2 },
      ]);
      // Editing the closed channel: the moderators lose only their view bit.
      await page.click(`[data-channel-id="${ids.free.closed}"] .vl-row-menu-button`);
      await page.click(`[data-channel-id="${ids.free.closed}"] .vl-menu button`);
      await page.waitForSelector(`[data-dialog="edit-channel"] [data-role-id="${ids.free.moderators}"]`, { timeout: 8000 });
      const file = await shot(ctx, "community-channel-dialog");
      await page.click(`[data-dialog="edit-channel"] [data-role-id="${ids.free.moderators}"]`);
      await ctx.service.clearJournal();
      await page.click('[name="save-channel"]');
      const [edit] = await ctx.waitFor(async () => {
        const j = await journalOf(ctx, "PATCH", `/servers/${ids.free.id}/channels/${ids.free.closed}`);
        return j.length ? j : null;
      }, { what: "the channel edit" });
      const byRole = Object.fromEntries(edit.body.permission_overwrites.map((o) => [o.role_id, [String(o.allow), String(o.deny)]]));
      assert.deepEqual(byRole[ids.free.moderators], ["2", "4"], "the moderators' other bits are kept");
      assert.equal(Object.keys(byRole).length, 2);
      return file;
    },
  },
  {
    name: "community: chat paging keeps the view, file limits by plan, the busy answer, image recompression, a message after midnight under its own day",
    freshPage: true,
    async run(ctx) {
      const { page, assert } = ctx;
      const { owner, ids } = await seeded(ctx);
      await ctx.service.control("POST", "/community/messages", { channelId: ids.pro.general, authorId: owner.id, count: 120, text: "История" });
      await signIn(ctx, "mila");
      await openChannel(ctx, ids.pro.id, ids.pro.general);
      await page.waitForFunction(() => Number(document.querySelector(".vl-chat-list")?.dataset.loaded) === 50, { timeout: 8000 });
      await page.waitForSelector('.vl-chat-list[data-settled="true"]', { timeout: 8000 });
      // Scrolled to the top: the next page arrives and the message in view stays in place.
      const before = await page.evaluate(() => {
        const list = document.querySelector(".vl-chat-list");
        list.scrollTop = 0;
        const first = list.querySelector("[data-message-id]");
        window.__anchor = first.dataset.messageId;
        return first.getBoundingClientRect().top;
      });
      await page.waitForFunction(() => Number(document.querySelector(".vl-chat-list")?.dataset.loaded) === 100, { timeout: 8000 });
      const after = await page.evaluate(() => document.querySelector(`[data-message-id="${window.__anchor}"]`).getBoundingClientRect().top);
      assert.ok(Math.abs(after - before) < 2, `the view jumped by ${after - before} px`);

      await chooseFiles(page, Array.from({ length: 10 }, (_, i) => ({ name: `f${i}.zip` })));
      await page.waitForSelector('[data-dialog="file-problem"]', { timeout: 5000 });
      assert.equal(await fileDialogText(page), "Нельзя прикрепить больше 9 файлов за одно сообщение.");
      await closeFileDialog(page);
      await chooseFiles(page, [{ name: "big.zip", size: 30 * 1048576 }]);
      await page.waitForSelector('[data-dialog="file-problem"]', { timeout: 5000 });
      assert.equal(await fileDialogText(page), "Файл big.zip превышает лимит 25 MB для текущего тарифа");
      await closeFileDialog(page);

      // An overloaded chat.
      await ctx.service.fault({ method: "POST", path: `/channels/${ids.pro.general}/messages`, status: 429, body: { error: { code: "rate_limited", message: "429 too many messages" } } });
      await page.type('[name="chat-composer"]', "привет");
      await page.keyboard.press("Enter");
      await page.waitForSelector(".vl-chat-error", { timeout: 5000 });
      assert.equal(await text(page, ".vl-chat-error"), "Чат перегружен. Попробуйте отправить сообщение чуть позже.");

      // Platinum takes 30 MB, and a 4000 x 3000 PNG goes as a 1600 x 1200 WebP.
      await openChannel(ctx, ids.platinum.id, ids.platinum.general);
      await chooseFiles(page, [{ name: "big.zip", size: 30 * 1048576 }, { name: "photo.png", png: [4000, 3000] }]);
      await page.waitForSelector(".vl-chosen-files[data-count='2']", { timeout: 5000 });
      await ctx.service.clearJournal();
      await page.click('[name="send"]');
      const [sent] = await ctx.waitFor(async () => {
        const j = await journalOf(ctx, "POST", `/channels/${ids.platinum.general}/messages`);
        return j.length ? j : null;
      }, { timeoutMs: 90000, what: "the send with files" });
      assert.equal(sent.status, 201);
      const names = sent.form.files.map((f) => [f.filename, f.contentType]);
      assert.deepEqual(names, [["big.zip", "application/zip"], ["photo.webp", "image/webp"]]);
      const size = await page.waitForFunction(() => {
        const img = [...document.querySelectorAll(".vl-image-tile img")].find((i) => i.complete && i.naturalWidth > 0);
        return img ? { w: img.naturalWidth, h: img.naturalHeight, policy: img.referrerPolicy, token: new URL(img.src).searchParams.has("access_token") } : null;
      }, { timeout: 15000 }).catch(async (e) => {
        throw new Error(`${e.message}: ${await page.evaluate(() => [...document.querySelectorAll(".vl-message")].slice(-2).map((m) => m.outerHTML).join("\n"))}`);
      });
      assert.deepEqual(await size.jsonValue(), { w: 1600, h: 1200, policy: "no-referrer", token: true });

      // Messages group by the reader's calendar day (engines differ in the
      // kind of space the date carries).
      if (typeof page.emulateTimezone === "function") {
        await page.emulateTimezone("Europe/Moscow");
        await ctx.service.control("POST", "/community/messages", { channelId: ids.free.news, authorId: owner.id, count: 1, text: "вечер", startAt: "2026-12-15T20:00:00Z" });
        await ctx.service.control("POST", "/community/messages", { channelId: ids.free.news, authorId: owner.id, count: 1, text: "ночь", startAt: "2026-12-15T21:30:00Z" });
        await openChannel(ctx, ids.free.id, ids.free.news);
        await page.waitForFunction(() => document.querySelectorAll(".vl-chat-day").length === 2, { timeout: 8000 });
        const days = await page.$$eval(".vl-chat-day", (els) => els.map((d) => [d.querySelector(".vl-chat-day-head").textContent.replace(/\s+/g, " "), d.querySelectorAll("[data-message-id]").length]));
        assert.deepEqual(days, [["15 декабря 2026 г.", 1], ["16 декабря 2026 г.", 1]]);
      }
    },
  },
  {
    name: "community: banned, blocked, closed and deleted servers; the new account's text; an offline member in the list and on the card",
    freshPage: true,
    async run(ctx) {
      const { page, assert } = ctx;
      const { ids } = await seeded(ctx, { created_at: new Date(Date.now() - 9 * 60000).toISOString(), status: "online" });
      const ghost = await ctx.service.addUser({ login: "ghost", nickname: "Ghost", status: "offline" });
      await ctx.service.control("POST", "/community/members", { serverId: ids.free.id, userId: ghost.id });
      await signIn(ctx, "mila");
      await page.waitForSelector(".vl-rail-dm", { timeout: 8000 });
      assert.equal(
        await page.$eval(".vl-rail-dm", (el) => el.title),
        "Личные сообщения откроются примерно через 1 минуту. Это временное ограничение после регистрации.",
      );
      await goTo(ctx, `/hub/${ids.banned.id}`);
      await page.waitForSelector('[data-screen-part="banned"]', { timeout: 8000 });
      assert.equal(await text(page, '[data-screen-part="banned"] [data-field="term"]'), "Бессрочно");
      await goTo(ctx, `/hub/${ids.blocked.id}`);
      await page.waitForSelector('[data-screen-part="platform-blocked"]', { timeout: 8000 });
      assert.ok((await text(page, '[data-screen-part="platform-blocked"] h1')).includes("Сервер заблокирован Администрацией"));
      await goTo(ctx, `/hub/${ids.free.id}/channel/${ids.free.closed}`);
      await page.waitForSelector('[data-screen-part="channel-closed"]', { timeout: 8000 });
      assert.ok((await text(page, '[data-screen-part="channel-closed"]')).includes("Канал закрыт"));
      // The member list and the card of an offline member.
      await page.waitForSelector(`[data-part="member-list"] [data-user-id="${ghost.id}"]`, { timeout: 8000 });
      assert.equal(await text(page, `[data-part="member-list"] [data-user-id="${ghost.id}"] [data-field="status"]`), "Невидимка");
      await page.click(`[data-part="member-list"] [data-user-id="${ghost.id}"]`);
      await page.waitForSelector('[data-part="profile-card"] [data-field="status"]', { timeout: 8000 });
      assert.equal(await text(page, '[data-part="profile-card"] [data-field="status"]'), "Не в сети");
      // The card floats beside its row, left of the member column, and
      // offers writing and befriending as the service allows.
      const placed = await page.evaluate((id) => {
        const card = document.querySelector('[data-part="profile-card"]').getBoundingClientRect();
        const list = document.querySelector('[data-part="member-list"]').getBoundingClientRect();
        const row = document.querySelector(`[data-part="member-list"] [data-user-id="${id}"]`).getBoundingClientRect();
        return { right: card.right, listLeft: list.left, top: card.top, rowTop: row.top, bottom: card.bottom, height: innerHeight };
      }, ghost.id);
      assert.ok(placed.right <= placed.listLeft, JSON.stringify(placed));
      assert.ok(placed.top >= 0 && placed.bottom <= placed.height, JSON.stringify(placed));
      const actions = await text(page, '[data-part="profile-card"] .vl-card-actions');
      assert.ok(actions.includes("Написать") && actions.includes("В друзья"), actions);
      await shot(ctx, "community-profile-card");
      await page.keyboard.press("Escape");
      await page.waitForFunction(() => !document.querySelector('[data-part="profile-card"]'), { timeout: 5000 });
      // A deleted server: to /hub, and the saved last server is forgotten.
      await openChannel(ctx, ids.pro.id, ids.pro.general);
      assert.ok((await page.evaluate(() => sessionStorage.getItem("vl:lastHub"))).startsWith(`/hub/${ids.pro.id}`));
      await openChannel(ctx, ids.free.id, ids.free.general);
      await ctx.service.control("DELETE", "/community/servers", { id: ids.pro.id });
      await goTo(ctx, `/hub/${ids.pro.id}`);
      await ctx.waitFor(async () => !(await pathOf(page)).startsWith(`/hub/${ids.pro.id}`), { what: "leaving the deleted server" }).catch(async (e) => {
        throw new Error(`${e.message}: ${await pathOf(page)} ${await page.evaluate(() => document.querySelector(".vl-main")?.textContent)}`);
      });
      assert.equal(await page.evaluate((id) => sessionStorage.getItem("vl:lastHub")?.startsWith(`/hub/${id}`) ?? false, ids.pro.id), false);
    },
  },
  {
    name: "community: friends page and the add panel with the personal link",
    freshPage: true,
    async run(ctx) {
      const { page, assert } = ctx;
      const { owner, member } = await seeded(ctx);
      const pal = await ctx.service.addUser({ login: "pavel", nickname: "Pavel", first_name: "Павел", created_at: "2024-01-20T10:00:00Z" });
      await ctx.service.control("POST", "/friendships", { userId: member.id, friendId: pal.id, since: "2026-03-05T10:00:00Z", note: "Коллега по работе" });
      await ctx.service.control("POST", "/friendships", { userId: owner.id, friendId: pal.id });
      await signIn(ctx, "mila");
      await goTo(ctx, "/friends?tab=all");
      await page.waitForSelector(`[data-screen-part="friends"] .vl-friend-row[data-user-id="${pal.id}"]`, { timeout: 8000 });
      const entry = await text(page, `.vl-friend-row[data-user-id="${pal.id}"]`);
      assert.ok(entry.includes("Дружба с 05 марта") && entry.includes("Коллега по работе"), entry);
      await page.click(`.vl-friend-row[data-user-id="${pal.id}"] [data-card-trigger]`);
      await page.waitForSelector('[data-part="friend-card"]', { timeout: 8000 });
      await ctx.waitFor(async () => (await text(page, '[data-part="friend-card"]')).includes("@Pavel"), { what: "the friend card's lookup" });
      await shot(ctx, "community-friend-card");
      await goTo(ctx, "/friends?tab=all&compose=1");
      await page.waitForSelector('[data-part="add-friend"]', { timeout: 8000 });
      await page.type('[name="friend_search"]', "olg");
      await page.keyboard.press("Enter");
      await page.waitForSelector('[data-part="add-friend"] .vl-friend-row', { timeout: 8000 });
      // A request sent stays sent: searched again, the result cannot be asked twice.
      await page.click(`[data-part="add-friend"] .vl-friend-row[data-user-id="${owner.id}"] button`);
      await ctx.waitFor(async () => (await text(page, `[data-part="add-friend"] .vl-friend-row[data-user-id="${owner.id}"] button`)) === "Заявка отправлена", { what: "the request sent" });
      await page.click('[name="friend-search"]');
      await ctx.waitFor(async () => (await journalOf(ctx, "GET", "/friends/search")).length === 2, { what: "the second search" });
      await ctx.waitFor(
        async () => page.$eval(`[data-part="add-friend"] .vl-friend-row[data-user-id="${owner.id}"] button`, (b) => b.disabled && b.textContent === "Заявка отправлена"),
        { what: "the searched-again result marked sent" },
      );
      const link = await text(page, '[data-field="invite-link"]');
      assert.ok(link.includes("/friends/add/Mila-"), link);
      return shot(ctx, "community-friends");
    },
  },
  {
    name: "community: a voice channel picked in the sidebar is joined on arrival; one opened by its address is not",
    freshPage: true,
    async run(ctx) {
      const { page, assert } = ctx;
      const { ids } = await seeded(ctx);
      await signIn(ctx, "mila");
      const voiceStatus = () => page.evaluate(() => document.querySelector('[data-part="voice-channel"]')?.dataset.voiceStatus ?? null);
      // Opened by its address, without a click: the connect card waits.
      await goTo(ctx, `/hub/${ids.free.id}/channel/${ids.free.voice}`);
      await page.waitForSelector('[data-part="voice-channel"] [data-card="voice-connect"]', { timeout: 8000 });
      assert.equal(await voiceStatus(), "idle");
      assert.equal(await textOf(page, '[data-card="voice-connect"] [data-field="voice-card-text"]'), "Нажмите подключиться, чтобы войти в голосовой канал.");
      await shot(ctx, "community-voice-card");
      await openChannel(ctx, ids.free.id, ids.free.general);
      // Picked in the sidebar: the page joins once it shows the channel.
      await page.click(`.vl-channel-row[data-channel-id="${ids.free.voice}"] a`);
      await ctx.waitFor(async () => ((await voiceStatus()) ?? "idle") !== "idle", { what: "the automatic join" });
      assert.equal(await page.evaluate(() => sessionStorage.getItem("vl:voice:autoJoinIntent")), null, "the intent stays after the join");
    },
  },
  {
    name: "community: stream room offline for the broadcaster, then a published camera plays in the viewer",
    freshPage: true,
    async run(ctx) {
      const { page, assert } = ctx;
      // WebRTC stays on loopback only inside the test network namespace.
      if (!process.env.VELMORA_NETNS) return "skipped: needs the loopback-only network namespace (run under scripts/lib/netns)";
      const { ids } = await seeded(ctx);
      const rooms = await startRoomServer(["--tls-dir", roomTls.dir]);
      let publisher = null;
      let pages = null;
      try {
        await ctx.service.settings({ liveKitUrl: ctx.engine === "desktop" ? rooms.tlsUrl : rooms.url });
        await signIn(ctx, "olga");
        await goTo(ctx, `/hub/${ids.free.id}/channel/${ids.free.stream}`);
        await page.waitForSelector('[data-part="stream-offline"]', { timeout: 8000 });
        assert.ok((await text(page, '[data-part="stream-offline"]')).includes("Эфир офлайн"));
        // The outside encoder: a second page publishing a fake camera.
        const credentials = await ctx.service.control("POST", "/community/stream-publisher", { channelId: ids.free.stream });
        pages = await startPageServer();
        publisher = await launchPublisherBrowser();
        const encoder = await publisher.newPage();
        await encoder.goto(pages.url);
        await encoder.evaluate(([url, token]) => window.join(url, token, true), [rooms.url, credentials.token]);
        await ctx.service.control("POST", "/community/stream", { serverId: ids.free.id, channelId: ids.free.stream, isLive: true });
        const played = await page.waitForFunction(() => {
          const v = document.querySelector('[data-part="stream-viewer"] video');
          return v && v.videoWidth > 0 && v.currentTime > 0 ? { w: v.videoWidth, h: v.videoHeight } : null;
        }, { timeout: 30000 }).catch(async (e) => {
          const view = await page.evaluate(() => document.querySelector('[data-part="stream-room"]')?.outerHTML.slice(0, 1500));
          throw new Error(`${e.message}: ${view}`);
        });
        const size = await played.jsonValue();
        assert.ok(size.w > 0 && size.h > 0);
        await shot(ctx, "community-stream-room");
        // The room's full screen takes the page, hiding the rail; the
        // broadcast ending gives the page back.
        const rail = () => page.evaluate(() => !!document.querySelector('[data-part="server-rail"]'));
        await page.hover('[data-part="stream-viewer"]');
        await page.click('[data-part="stream-viewer"] [name="stream-fullscreen"]');
        await page.waitForSelector(".vl-stream-live.is-fullscreen", { timeout: 5000 });
        await ctx.waitFor(async () => !(await rail()), { what: "the rail hidden in full screen" });
        await shot(ctx, "community-stream-fullscreen");
        // A narrow window: the room's own full screen ends, the chat waits
        // behind its button, and the viewer goes full screen through the
        // window's operations, its button following the document.
        const wide = page.viewport();
        await page.setViewport({ width: 700, height: 760 });
        try {
          await page.waitForFunction(() => !document.querySelector(".vl-stream-live.is-fullscreen"), { timeout: 5000 });
          // Inside the program the room's full screen had taken the window: it
          // gives the window back (where a maximised window counts as full
          // screen, the viewer's button would otherwise read it as full).
          if (ctx.engine === "desktop") {
            await ctx.waitFor(async () => (await page.evaluate(() => document.documentElement.dataset.desktopMaximised)) === "0", {
              timeoutMs: 5000,
              what: "the window given back when the room's full screen ended",
            });
          }
          await ctx.waitFor(async () => (await textOf(page, '[name="stream-chat-toggle"]')) === "Открыть чат", { what: "the narrow chat button" });
          // The narrow layout draws the room anew: its viewer joins again.
          await page.waitForFunction(() => (document.querySelector('[data-part="stream-viewer"] video')?.videoWidth ?? 0) > 0, { timeout: 30000 });
          await page.hover('[data-part="stream-viewer"]');
          await page.click('[data-part="stream-viewer"] [name="stream-fullscreen"]');
          await page.waitForFunction(() => document.fullscreenElement?.matches('[data-part="stream-viewer"]'), { timeout: 5000 });
          await ctx.waitFor(async () => (await textOf(page, '[name="stream-fullscreen"]')).includes("Свернуть экран"), { what: "the button in full screen" });
          await shot(ctx, "community-stream-narrow-fullscreen");
          await page.hover('[data-part="stream-viewer"]');
          await page.click('[data-part="stream-viewer"] [name="stream-fullscreen"]');
          await page.waitForFunction(() => !document.fullscreenElement, { timeout: 5000 });
          await ctx.waitFor(async () => (await textOf(page, '[name="stream-fullscreen"]')).includes("На весь экран"), { what: "the button after full screen" });
        } finally {
          await page.setViewport(wide);
        }
        await ctx.waitFor(async () => (await textOf(page, '[name="stream-chat-toggle"]')) === "Скрыть чат", { what: "the wide layout back" });
        await ctx.service.control("POST", "/community/stream", { serverId: ids.free.id, channelId: ids.free.stream, isLive: false });
        await page.waitForSelector('[data-part="stream-room"][data-view="offline"]', { timeout: 8000 });
        await ctx.waitFor(rail, { what: "the rail back after the broadcast ended" });
        assert.equal(await page.evaluate(() => document.documentElement.style.overflow), "");
        // The settings asked for in the address open with the room.
        await goTo(ctx, `/hub/${ids.free.id}/channel/${ids.free.general}`);
        await page.waitForSelector(`[data-part="channel-chat"][data-channel-id="${ids.free.general}"]`, { timeout: 8000 });
        await goTo(ctx, `/hub/${ids.free.id}/channel/${ids.free.stream}?stream=settings`);
        await page.waitForSelector('[data-part="stream-room"][data-view="settings"]', { timeout: 8000 });
        return shot(ctx, "community-stream-settings");
      } finally {
        await publisher?.close();
        await pages?.close();
        await rooms.stop();
      }
    },
  },
  {
    name: "community: a channel of 10 000 messages opens its first page fast and scrolls smoothly through 2 000",
    freshPage: true,
    alone: true,
    async run(ctx) {
      const { page, assert } = ctx;
      const { owner, ids } = await seeded(ctx);
      // Five channels of 10 000 messages: the first page is the median of five
      // cold opens (each channel's newest page not yet cached), the last one
      // the lobby, which the scroll then pages through.
      const extra = [];
      for (let i = 1; i <= 4; i++) {
        extra.push((await ctx.service.control("POST", "/community/channels", { serverId: ids.free.id, type: "text", name: `нагрузка-${i}` })).id);
      }
      const loadChannels = [...extra, ids.free.lobby];
      const newest = new Map();
      for (const channelId of loadChannels) {
        const made = await ctx.service.control("POST", "/community/messages", { channelId, authorId: owner.id, count: 10000, text: "Нагрузка", stepMs: 1000 });
        newest.set(channelId, made.lastId);
      }
      await signIn(ctx, "mila");
      await openChannel(ctx, ids.free.id, ids.free.general);
      // First page: from the navigation to the first messages on screen.
      const opens = [];
      for (const channelId of loadChannels) {
        await page.waitForSelector('.vl-chat-list[data-settled="true"]', { timeout: 8000 });
        opens.push(
          await page.evaluate(async ([path, last]) => {
            const started = performance.now();
            history.pushState({}, "", path);
            window.dispatchEvent(new PopStateEvent("popstate"));
            await new Promise((resolve) => {
              const check = () => {
                const list = document.querySelector(".vl-chat-list");
                return list && Number(list.dataset.loaded) >= 50 && list.querySelector(`[data-message-id="${last}"]`)
                  ? resolve()
                  : requestAnimationFrame(check);
              };
              check();
            });
            return performance.now() - started;
          }, [`/hub/${ids.free.id}/channel/${channelId}`, newest.get(channelId)]),
        );
      }
      const firstPageMs = [...opens].sort((a, b) => a - b)[Math.floor(opens.length / 2)];
      // Older pages until 2 000 messages are loaded.
      await page.waitForSelector('.vl-chat-list[data-settled="true"]', { timeout: 8000 });
      // The user scrolls to the top until the next page is there: a page that
      // has just gone in may still move the view by what its rows measured
      // against their guessed heights, away from the top the scroll reached.
      for (let loaded = 50; loaded < 2000; ) {
        const next = loaded + 50;
        await page
          .waitForFunction(
            (n) => {
              const list = document.querySelector(".vl-chat-list");
              if (Number(list?.dataset.loaded) >= n) return true;
              if (list && list.scrollTop > 0 && !document.querySelector(".vl-chat-older")) list.scrollTop = 0;
              return false;
            },
            { timeout: 10000, polling: 100 },
            next,
          )
          .catch(async (e) => {
            const view = await page.$eval(".vl-chat-list", (el) => ({
              scrollTop: el.scrollTop,
              scrollHeight: el.scrollHeight,
              loaded: el.dataset.loaded,
              older: !!document.querySelector(".vl-chat-older"),
              error: document.querySelector(".vl-chat-error")?.textContent ?? "",
            }));
            throw new Error(`no page older than ${loaded} messages after scrolling to the top: ${JSON.stringify(view)} (${e.message})`);
          });
        loaded = next;
      }
      // A scripted scroll from the top to the bottom of the 2 000 messages, frame by frame.
      const frames = await page.evaluate(async () => {
        const list = document.querySelector(".vl-chat-list");
        // Just below the distance that asks for an older page: only loaded messages scroll by.
        list.scrollTop = 100;
        await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
        // Each frame's main-thread work: the scroll step, the page's handlers,
        // style and layout (forced here), and the interval between frames.
        const work = [];
        const gaps = [];
        const step = Math.max(1, (list.scrollHeight - list.clientHeight) / 240);
        let last = performance.now();
        await new Promise((resolve) => {
          const tick = (now) => {
            gaps.push(now - last);
            last = now;
            if (list.scrollTop + list.clientHeight >= list.scrollHeight - 1) return resolve();
            const started = performance.now();
            list.scrollTop += step;
            list.dispatchEvent(new Event("scroll"));
            void list.lastElementChild?.getBoundingClientRect().top;
            work.push(performance.now() - started);
            requestAnimationFrame(tick);
          };
          requestAnimationFrame(tick);
        });
        return { work, gaps: gaps.slice(1) };
      });
      const stats = (list) => {
        const sorted = [...list].sort((a, b) => a - b);
        return { median: sorted[Math.floor(sorted.length / 2)], p95: sorted[Math.floor(sorted.length * 0.95)], worst: sorted[sorted.length - 1] };
      };
      const { median, worst } = stats(frames.work);
      const gaps = stats(frames.gaps);
      const loadedNow = await page.$eval(".vl-chat-list", (el) => Number(el.dataset.loaded));
      const figure =
        `first page median of ${opens.length} ${firstPageMs.toFixed(0)} ms (limit 300; ${opens.map((o) => o.toFixed(0)).join(", ")}); scroll over ${loadedNow} messages, ${frames.work.length} frames: ` +
        `work median ${median.toFixed(2)} ms (limit 16.7), worst ${worst.toFixed(1)} ms (limit 50); ` +
        `frame interval median ${gaps.median.toFixed(1)} ms (limit 20), 95th percentile ${gaps.p95.toFixed(1)} ms (limit 50), worst ${gaps.worst.toFixed(1)} ms (limit 200)`;
      console.log(`  bench ${figure}`);
      assert.ok(firstPageMs <= 300, figure);
      assert.ok(median < 16.7, figure);
      assert.ok(worst <= 50, figure);
      // Smooth is what the user sees: frames drawn at the display's pace, no
      // run of dropped frames, no visible stall.
      assert.ok(gaps.median <= 20, figure);
      assert.ok(gaps.p95 <= 50, figure);
      assert.ok(gaps.worst <= 200, figure);
      return figure;
    },
  },
];
