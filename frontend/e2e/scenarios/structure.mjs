// The open server's structure against the stand-in service: a channel created
// through the sidebar opens, and what another admin changes (a new channel, a
// deleted one, a channel made read-only or closed to everyone) reaches the sidebar and the
// channel page alike; a voice row counts its participants.
import { goTo, pathOf, seeded, shot, signIn } from "../steps.mjs";


const chatOf = (id) => `[data-part="channel-chat"][data-channel-id="${id}"]`;

const rowIdNamed = (page, name) =>
  page.evaluate(
    (n) => [...document.querySelectorAll("[data-channel-id]")].find((el) => el.querySelector(".vl-channel-name")?.textContent === n)?.dataset.channelId ?? "",
    name,
  );

// What the page shows, for a failure's message.
const scene = async (page) =>
  `path ${await pathOf(page)}; rows ${await page.$$eval(".vl-channel-name", (els) => els.map((e) => e.textContent).join(", "))}; main: ${await page.evaluate(
    () => document.querySelector(".vl-main")?.textContent?.slice(0, 200) ?? "",
  )}`;

// Presses on the middle of `from` and moves in steps (past the drag's
// threshold) to the point `fraction` of the way down `to`.
async function dragTo(page, from, to, fraction) {
  const box = async (sel) => (await page.waitForSelector(sel, { timeout: 8000 })).boundingBox();
  const a = await box(from);
  const b = await box(to);
  const start = { x: a.x + a.width / 2, y: a.y + a.height / 2 };
  const end = { x: b.x + b.width / 2, y: b.y + b.height * fraction };
  await page.mouse.move(start.x, start.y);
  await page.mouse.down();
  for (let i = 1; i <= 8; i++) await page.mouse.move(start.x + ((end.x - start.x) * i) / 8, start.y + ((end.y - start.y) * i) / 8);
}

const rootOrder = (page) =>
  page.$$eval('[data-container="root"] > [data-channel-id]', (els) => els.map((el) => el.dataset.channelId));

async function waitOrExplain(ctx, what, check) {
  return ctx.waitFor(check, { what }).catch(async (e) => {
    throw new Error(`${e.message}: ${await scene(ctx.page)}`);
  });
}

export default [
  {
    name: "structure: a channel created through the sidebar opens and stays open, and lands where it is dragged; category keys",
    freshPage: true,
    async run(ctx) {
      const { page, assert } = ctx;
      const { ids } = await seeded(ctx);
      await signIn(ctx, "olga");
      await goTo(ctx, `/hub/${ids.free.id}/channel/${ids.free.general}`);
      await page.waitForSelector(chatOf(ids.free.general), { timeout: 8000 });
      await page.waitForSelector('[name="create-channel"]:not([disabled])', { timeout: 8000 });
      await page.click('[name="create-channel"]');
      await page.waitForSelector('[name="channel_name"]', { timeout: 5000 });
      await page.type('[name="channel_name"]', "  правила  ");
      await shot(ctx, "structure-create-dialog");
      await ctx.service.clearJournal();
      await page.click('[data-dialog="create-channel"] button[type="submit"]');
      const created = await waitOrExplain(ctx, "the new row", () => rowIdNamed(page, "правила"));
      await waitOrExplain(ctx, "the new channel's chat", async () => (await page.$(chatOf(created))) !== null);
      // The page's own re-read after the change must not send it elsewhere.
      await waitOrExplain(ctx, "the re-read after the change", async () => {
        const reads = (await ctx.service.journal()).filter((e) => e.method === "GET" && e.path === `/servers/${ids.free.id}`);
        return reads.length > 0;
      });
      await page.waitForSelector(`${chatOf(created)}`, { timeout: 5000 });
      assert.equal(await pathOf(page), `/hub/${ids.free.id}/channel/${created}`);
      assert.ok(await page.$(`[data-channel-id="${created}"].is-open`), "the new row is the open one");
      await waitOrExplain(ctx, "the dialog gone", async () => (await page.$('[data-dialog="create-channel"]')) === null);
      const file = await shot(ctx, "structure-created-channel");
      // Dragged onto the upper half of the middle root row (where the root
      // list's own centre lies) the new channel lands above that row, not at
      // the end of the list; the sidebar marks the place meanwhile.
      assert.deepEqual(await rootOrder(page), [ids.free.general, ids.free.news, created]);
      await ctx.service.clearJournal();
      // The service takes its time over the order, and over the re-read that follows it.
      await ctx.service.fault({ method: "PATCH", path: `/servers/${ids.free.id}/channels/reorder`, delayMs: 1500 });
      await ctx.service.fault({ method: "GET", path: `/servers/${ids.free.id}`, delayMs: 600, count: 3 });
      const firstTop = () => page.$eval('[data-container="root"] > [data-channel-id]', (el) => el.getBoundingClientRect().top);
      const topBefore = await firstTop();
      await dragTo(page, `[data-channel-id="${created}"]`, `[data-channel-id="${ids.free.news}"]`, 0.3);
      await waitOrExplain(ctx, "the drop mark", async () => (await page.$(`[data-channel-id="${ids.free.news}"][data-drop-over="before"]`)) !== null);
      await shot(ctx, "structure-channel-drag");
      await page.mouse.up();
      const dropped = [ids.free.general, created, ids.free.news];
      // Until the service has answered, the new order stays: no re-read puts the old one back.
      const answered = async () => (await ctx.service.journal()).some((e) => e.method === "PATCH" && e.path === `/servers/${ids.free.id}/channels/reorder`);
      while (!(await answered())) {
        assert.deepEqual(await rootOrder(page), dropped, "the order while the service answers");
        await new Promise((r) => setTimeout(r, 50));
      }
      // The re-read after the answer is marked in the header's line; the tree does not move.
      await waitOrExplain(ctx, "the re-read's note", async () => (await page.$('[data-field="structure-reading"]')) !== null);
      assert.equal(await firstTop(), topBefore, "the tree stays where it was during the re-read");
      await shot(ctx, "structure-rereading");
      const [reorder] = await waitOrExplain(ctx, "the channels reorder", async () => {
        const j = (await ctx.service.journal()).filter((e) => e.method === "PATCH" && e.path === `/servers/${ids.free.id}/channels/reorder`);
        return j.length ? j : null;
      });
      assert.deepEqual(
        reorder.body.items.filter((i) => i.category_id === null),
        dropped.map((id, position) => ({ channel_id: id, category_id: null, position })),
      );
      await waitOrExplain(ctx, "the re-read done", async () => (await page.$('[data-field="structure-reading"]')) === null);
      assert.deepEqual(await rootOrder(page), dropped);
      assert.equal(await page.$("[data-drop-over]"), null, "the mark is gone after the drop");
      // Keys: Enter on a category's menu button opens the menu and leaves the
      // category as it was; Space on the header collapses it.
      const head = `[data-category-id="${ids.free.talk}"] .vl-category-head`;
      await page.focus(`${head} .vl-row-menu-button`);
      await page.keyboard.press("Enter");
      await page.waitForSelector(`[data-category-id="${ids.free.talk}"] .vl-menu`, { timeout: 5000 });
      assert.ok(await page.$(`[data-category-id="${ids.free.talk}"] [data-channel-id="${ids.free.voice}"]`), "still expanded");
      await page.focus(head);
      await page.keyboard.press(" ");
      await waitOrExplain(ctx, "the category collapsed", async () => (await page.$(`[data-channel-id="${ids.free.voice}"]`)) === null);
      return file;
    },
  },
  {
    name: "structure: another admin adds, deletes and closes channels while a member watches",
    freshPage: true,
    async run(ctx) {
      const { page, assert } = ctx;
      const { owner, ids } = await seeded(ctx);
      const { accessToken } = await ctx.service.session(owner.id);
      const admin = (method, route, body) => ctx.service.api(accessToken, method, route, body);
      await signIn(ctx, "mila");
      await goTo(ctx, `/hub/${ids.free.id}/channel/${ids.free.news}`);
      await page.waitForSelector(chatOf(ids.free.news), { timeout: 8000 });
      const followed = (topic) => ctx.service.realtime().then((subs) => subs.some((s) => s.channels.includes(topic)));
      await waitOrExplain(ctx, "the structure and presence topics", async () =>
        (await followed(`server:${ids.free.id}:structure`)) && (await followed(`server:${ids.free.id}:voice-presence`)),
      );
      // The voice row counts who is in it, out of its limit.
      await admin("PATCH", `/servers/${ids.free.id}/voice-presence/self`, { channel_id: ids.free.voice, self_muted: false, self_deafened: false });
      const occupancy = `li[data-channel-id="${ids.free.voice}"] [data-field="voice-occupancy"]`;
      await waitOrExplain(ctx, "the voice row's count", async () => (await page.$eval(occupancy, (el) => el.textContent).catch(() => "")) === "1/8");
      const added = await admin("POST", `/servers/${ids.free.id}/channels`, { type: "text", name: "анонсы", category_id: null });
      await admin("DELETE", `/servers/${ids.free.id}/channels/${ids.free.news}`);
      // The open channel is gone: the page moves to the default channel.
      await waitOrExplain(ctx, "the deleted channel closed", async () => (await pathOf(page)) === `/hub/${ids.free.id}/channel/${ids.free.general}`);
      await page.waitForSelector(chatOf(ids.free.general), { timeout: 8000 });
      assert.equal(await page.$(`[data-channel-id="${ids.free.news}"]`), null, "the deleted row is gone");
      // The channel someone else made opens on a click.
      await page.waitForSelector(`li[data-channel-id="${added.id}"] a`, { timeout: 8000 });
      await page.click(`li[data-channel-id="${added.id}"] a`);
      await waitOrExplain(ctx, "the other admin's channel open", async () => (await page.$(chatOf(added.id))) !== null);
      assert.equal(await pathOf(page), `/hub/${ids.free.id}/channel/${added.id}`);
      const file = await shot(ctx, "structure-remote-channel");
      // Made read-only, then closed to everyone while open: the open chat
      // follows both.
      const roles = await admin("GET", `/servers/${ids.free.id}/roles`);
      const everyone = roles.find((r) => r.name === "@everyone");
      assert.ok(await page.$('textarea[name="chat-composer"]:not([disabled])'), "the member may write at first");
      await admin("PATCH", `/servers/${ids.free.id}/channels/${added.id}`, {
        name: "анонсы",
        description: "",
        permission_overwrites: [{ role_id: everyone.id, allow: 0, deny: 2 }],
      });
      await waitOrExplain(ctx, "the read-only chat", async () =>
        page.evaluate(() => !document.querySelector('textarea[name="chat-composer"]:not([disabled])') && !!document.querySelector('[data-part="channel-chat"]')),
      );
      await admin("PATCH", `/servers/${ids.free.id}/channels/${added.id}`, {
        name: "анонсы",
        description: "",
        permission_overwrites: [{ role_id: everyone.id, allow: 0, deny: 1 }],
      });
      await waitOrExplain(ctx, "the closed channel", async () => (await page.$('[data-screen-part="channel-closed"]')) !== null);
      assert.equal(await pathOf(page), `/hub/${ids.free.id}/channel/${added.id}`);
      return file;
    },
  },
];
