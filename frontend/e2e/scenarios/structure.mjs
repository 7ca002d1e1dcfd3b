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

async function waitOrExplain(ctx, what, check) {
  return ctx.waitFor(check, { what }).catch(async (e) => {
    throw new Error(`${e.message}: ${await scene(ctx.page)}`);
  });
}

export default [
  {
    name: "structure: a channel created through the sidebar opens and stays open; category keys",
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
      const file = await shot(ctx, "structure-created-channel");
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
