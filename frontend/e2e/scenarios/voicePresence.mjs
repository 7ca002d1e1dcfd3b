// The voice rows of the channel sidebar against the stand-in service's voice
// presence: eleven users in one voice channel show ten rows and the button
// for all of them, the eleventh arriving over the realtime topic while the
// page is open; a participant's panel opens beside his row with his profile
// card, and the dialog of everyone hides, and server-mutes, one of them. No
// room server takes part: the rows count the presence the service announces.
import { goTo, shot, signIn } from "../steps.mjs";

const rowsOf = (page, channelId) =>
  page.evaluate((id) => {
    const rows = document.querySelector(`.vl-voice-rows[data-channel-id="${id}"]`);
    return {
      count: rows?.dataset.count ?? "",
      shown: rows ? rows.querySelectorAll(".vl-voice-row").length : 0,
      more: rows?.querySelector(".vl-voice-more")?.textContent?.trim() ?? "",
    };
  }, channelId);

export default [
  {
    name: "voicePresence: eleven in a voice channel show ten sidebar rows and the button for all eleven",
    freshPage: true,
    async run(ctx) {
      const { service, page, assert } = ctx;
      await ctx.useService();
      const alice = await service.addUser({ login: "alice", password: "password123", nickname: "Алиса" });
      const others = [];
      for (let i = 1; i <= 10; i++) others.push(await service.addUser({ login: `user${i}`, password: "password123", nickname: `Участник ${String(i).padStart(2, "0")}` }));
      const ids = await service.control("POST", "/voice/server", { ownerId: alice.id, memberIds: others.map((u) => u.id), name: "Голос", plan: "free" });
      // Each user's own presence report puts him in the channel, as his page
      // does once its room is connected.
      const join = async (user) => {
        const { accessToken } = await service.session(user.id);
        await service.api(accessToken, "PATCH", `/servers/${ids.serverId}/voice-presence/self`, { channel_id: ids.channelId, self_muted: false, self_deafened: false });
      };
      for (const user of others) await join(user);

      await signIn(ctx, "alice", "password123", { timeoutMs: 15000 });
      await goTo(ctx, `/hub/${ids.serverId}/channel/${ids.channelId}`);
      await ctx.waitFor(async () => (await rowsOf(page, ids.channelId)).count === "10", { timeoutMs: 15000, what: "ten participants in the sidebar" });
      let rows = await rowsOf(page, ids.channelId);
      assert.equal(rows.shown, 10, "ten rows for ten participants");
      assert.equal(rows.more, "", "no button for ten");

      // The eleventh comes in over the realtime topic, once the page follows it.
      const topic = `server:${ids.serverId}:voice-presence`;
      await ctx.waitFor(async () => (await service.realtime()).some((s) => s.userId === alice.id && s.channels.includes(topic)), { timeoutMs: 15000, what: "the page subscribed to the presence topic" });
      await join(alice);
      await ctx.waitFor(async () => (await rowsOf(page, ids.channelId)).count === "11", { timeoutMs: 15000, what: "the eleventh participant in the sidebar" });
      rows = await rowsOf(page, ids.channelId);
      assert.equal(rows.shown, 10, "still ten rows for eleven");
      assert.equal(rows.more, "Показать всех (11)");
      const listed = await page.evaluate((id) => [...document.querySelectorAll(`.vl-voice-rows[data-channel-id="${id}"] .vl-voice-row`)].map((r) => r.textContent ?? ""), ids.channelId);
      assert.ok(!listed.some((t) => t.includes("Участник 10")), `rows sorted by nickname, the last one left for the button: ${listed.join(" | ")}`);

      // The panel of a participant sits 8 px right of and below his row's top
      // right corner (or pinned 16 px from the top), inside the window, with
      // his profile card.
      const first = others[0];
      const rowSelector = `.vl-voice-rows[data-channel-id="${ids.channelId}"] .vl-voice-row[data-user-id="${first.id}"]`;
      await page.click(rowSelector);
      await page.waitForSelector(`.vl-voice-panel[data-user-id="${first.id}"] [data-part="profile-card"][data-user-id="${first.id}"] .vl-card-name`, { timeout: 10000 });
      const box = await page.evaluate((sel) => {
        const row = document.querySelector(sel).getBoundingClientRect();
        const panel = document.querySelector(".vl-voice-panel");
        const r = panel.getBoundingClientRect();
        return { rowTop: row.top, rowRight: row.right, left: r.left, top: r.top, width: r.width, height: r.height, bottom: r.bottom, right: r.right, pinned: panel.dataset.pinned, vw: innerWidth, vh: innerHeight, text: panel.textContent };
      }, rowSelector);
      assert.equal(box.width, 296, "the panel is 296 px wide");
      assert.equal(box.left, Math.min(box.rowRight + 8, box.vw - 296 - 16), `the panel beside its row: ${JSON.stringify(box)}`);
      assert.equal(box.top, box.pinned === "1" ? 16 : Math.min(box.rowTop + 8, box.vh - box.height - 16), `the panel below the row's top: ${JSON.stringify(box)}`);
      assert.ok(box.height >= 320 && box.bottom <= box.vh - 16 + 0.5 && box.right <= box.vw - 16 + 0.5, `the panel inside the window: ${JSON.stringify(box)}`);
      assert.ok(box.text.includes("Участник 01") && box.text.includes("Общий голосовой") && box.text.includes("Локально для вас") && box.text.includes("Управление участником"), box.text);
      await shot(ctx, "voice-presence-participant-panel");
      await page.keyboard.press("Escape");
      await ctx.waitFor(() => page.evaluate(() => !document.querySelector(".vl-voice-panel")), { timeoutMs: 5000, what: "the panel closed on Escape" });

      // The dialog of everyone: hide one participant for oneself, mute
      // another on the server.
      await page.evaluate(() => [...document.querySelectorAll("button")].find((b) => b.textContent === "Показать всех (11)")?.click());
      await page.waitForSelector(".vl-voice-participants", { timeout: 5000 });
      const clickInRow = (userId, text) =>
        page.evaluate(
          (id, t) => {
            const button = [...(document.querySelector(`.vl-voice-dialog-row[data-user-id="${id}"]`)?.querySelectorAll("button") ?? [])].find((b) => b.textContent === t && !b.disabled);
            button?.click();
            return !!button;
          },
          userId,
          text,
        );
      const rowText = (userId) => page.evaluate((id) => document.querySelector(`.vl-voice-dialog-row[data-user-id="${id}"]`)?.textContent ?? "", userId);
      assert.ok((await rowText(alice.id)).includes("Это вы"));
      assert.ok(await clickInRow(first.id, "Скрыть для себя"), "the hide button");
      await ctx.waitFor(async () => (await rowText(first.id)).includes("Скрыт для вас"), { timeoutMs: 5000, what: "the participant hidden for alice" });
      const prefs = await page.evaluate(() => JSON.parse(localStorage.getItem("vl:voiceParticipantPrefs") ?? "{}"));
      assert.equal(prefs[first.id]?.muted, true, "the hide is kept in the participant preferences");
      const second = others[1];
      assert.ok(await clickInRow(second.id, "Заглушить всем"), "the server mute button");
      await ctx.waitFor(async () => (await rowText(second.id)).includes("Вернуть голос"), { timeoutMs: 10000, what: "the server mute shown" });
      const { accessToken } = await service.session(alice.id);
      const listedMuted = async () => {
        const presence = await service.api(accessToken, "GET", `/servers/${ids.serverId}/voice-presence`);
        const list = Array.isArray(presence) ? presence : presence?.body ?? [];
        return list.find((e) => e.user_id === second.id)?.server_muted === true;
      };
      await ctx.waitFor(listedMuted, { timeoutMs: 5000, what: "the service lists the participant as server-muted" });
      assert.ok((await rowText(second.id)).includes("Заглушен"), "the row shows him muted");
      await shot(ctx, "voice-presence-participants-dialog");
    },
  },
];
