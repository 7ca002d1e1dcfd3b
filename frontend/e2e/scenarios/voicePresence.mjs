// The voice rows of the channel sidebar against the stand-in service's voice
// presence: eleven users in one voice channel show ten rows and the button
// for all of them, the eleventh arriving over the realtime topic while the
// page is open. No room server takes part: the rows count the presence the
// service announces.
import { goTo, signIn } from "../steps.mjs";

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
    },
  },
];
