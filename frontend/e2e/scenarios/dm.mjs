// Direct messages inside the signed-in layout against the stand-in service:
// the thread list and its search, the newest page and an older one without a
// jump, sending, a live message of the peer, the file limits, the
// notification list and the toast, and a peer who takes messages only from
// friends.
import { goTo, shot, signIn } from "../steps.mjs";

const loaded = (page) => page.$eval('[data-part="dm-chat"] .vl-chat-list', (el) => Number(el.dataset.loaded));

async function chooseFiles(page, specs) {
  await page.evaluate(async (list) => {
    const input = document.querySelector('[data-part="dm-chat"] input[name="chat-files"]');
    const transfer = new DataTransfer();
    for (const spec of list) {
      if (spec.png) {
        const canvas = document.createElement("canvas");
        [canvas.width, canvas.height] = spec.png;
        const g = canvas.getContext("2d");
        g.fillStyle = spec.colour;
        g.fillRect(0, 0, canvas.width, canvas.height);
        const blob = await new Promise((r) => canvas.toBlob(r, "image/png"));
        transfer.items.add(new File([blob], spec.name, { type: "image/png" }));
      } else transfer.items.add(new File([new Uint8Array(spec.size ?? 10)], spec.name, { type: "application/zip" }));
    }
    input.files = transfer.files;
    input.dispatchEvent(new Event("change", { bubbles: true }));
  }, specs);
}

async function fileDialog(page) {
  await page.waitForSelector('[data-dialog="file-problem"]', { timeout: 5000 });
  const text = await page.$eval('[data-dialog="file-problem"] [data-field="file-problem"]', (el) => el.textContent);
  await page.click('[data-dialog="file-problem"] .vl-button-primary');
  await page.waitForFunction(() => !document.querySelector('[data-dialog="file-problem"]'), { timeout: 5000 });
  return text;
}

export default [
  {
    name: "dm: thread list, paging without a jump, send, a live message, file limits, notifications and the toast, a friends-only peer",
    freshPage: true,
    async run(ctx) {
      const { page, service, assert } = ctx;
      await ctx.useService();
      const mila = await service.addUser({ login: "mila", nickname: "Mila" });
      const petr = await service.addUser({ login: "petr", nickname: "Petr", status: "online" });
      await service.addUser({ login: "olga", nickname: "Olga" });
      const carol = await service.addUser({ login: "carol", nickname: "Carol", privacy_message_scope: "friends" });
      const petrTokens = await service.session(petr.id);
      const thread = await service.api(petrTokens.accessToken, "GET", `/dm/direct/${mila.id}`);
      for (let i = 1; i <= 55; i++) await service.api(petrTokens.accessToken, "POST", `/dm/${thread.id}/messages`, { content: `сообщение ${i}` });

      await signIn(ctx, "mila");
      await goTo(ctx, `/dm/${petr.id}`);
      // The sidebar holds the thread list; the chat shows the newest page at the bottom.
      await page.waitForSelector(`[data-part="dm-thread-list"] [data-peer-id="${petr.id}"]`, { timeout: 8000 });
      await page.waitForSelector('[data-part="dm-chat"] .vl-chat-list[data-settled="true"]', { timeout: 8000 });
      assert.equal(await loaded(page), 50);
      assert.equal(await page.$eval('[data-field="dm-peer"] small', (el) => el.textContent), "@Petr · В сети");
      assert.equal(await page.$eval('[name="chat-composer"]', (el) => el.placeholder), "Написать Petr");
      await ctx.waitFor(async () => (await service.journal()).some((e) => e.method === "POST" && e.path === `/dm/${thread.id}/read`), { what: "the read call" });
      await shot(ctx, "dm-chat");

      // Older history: the message at the top stays where it was.
      const firstId = await page.$eval('[data-part="dm-chat"] [data-message-id]', (el) => el.dataset.messageId);
      await page.$eval('[data-part="dm-chat"] .vl-chat-list', (el) => {
        el.scrollTop = 0;
        el.dispatchEvent(new Event("scroll"));
      });
      await ctx.waitFor(async () => (await loaded(page)) === 55, { what: "the older page" });
      await page.waitForFunction(() => !document.querySelector(".vl-chat-older"), { timeout: 8000 });
      const offset = await page.$eval(
        '[data-part="dm-chat"] .vl-chat-list',
        (list, id) => list.querySelector(`[data-message-id="${id}"]`).getBoundingClientRect().top - list.getBoundingClientRect().top,
        firstId,
      );
      assert.ok(offset > 40, `the view jumped to the top of the older page (offset ${offset})`);

      // Sending from the composer; the thread's preview follows.
      await page.click('[name="chat-composer"]');
      await page.type('[name="chat-composer"]', "привет, Петр");
      await page.keyboard.press("Enter");
      await page.waitForFunction(
        () => [...document.querySelectorAll('[data-part="dm-chat"] .vl-message-text')].some((el) => el.textContent.includes("привет, Петр")),
        { timeout: 8000 },
      );
      const sent = (await service.journal()).find((e) => e.method === "POST" && e.path === `/dm/${thread.id}/messages` && e.body?.content === "привет, Петр");
      assert.ok(sent, "the send reached the service");
      assert.equal(sent.body.reply_to_id, null);
      await page.waitForFunction(
        (id) => document.querySelector(`[data-part="dm-thread-list"] [data-peer-id="${id}"] small`)?.textContent === "привет, Петр",
        { timeout: 8000 },
        petr.id,
      );

      // The peer writes: the message arrives live.
      await service.api(petrTokens.accessToken, "POST", `/dm/${thread.id}/messages`, { content: "живое сообщение" });
      await page.waitForFunction(
        () => [...document.querySelectorAll('[data-part="dm-chat"] .vl-message-text')].some((el) => el.textContent.includes("живое сообщение")),
        { timeout: 8000 },
      );

      // File limits of direct messages.
      await chooseFiles(page, Array.from({ length: 10 }, (_, i) => ({ name: `f${i}.zip` })));
      assert.equal(await fileDialog(page), "Нельзя прикрепить больше 9 файлов за одно сообщение.");
      await chooseFiles(page, [{ name: "big.zip", size: 6 * 1048576 }]);
      assert.equal(await fileDialog(page), "Файл big.zip превышает лимит 5 MB");

      // Four pictures in one message: the strip scrolls with its buttons.
      await chooseFiles(page, ["#c0392b", "#27ae60", "#2980b9", "#f1c40f"].map((colour, i) => ({ name: `p${i}.png`, png: [400, 300], colour })));
      await page.waitForFunction(() => document.querySelector('[data-part="dm-chat"] .vl-chosen-files')?.dataset.count === "4", { timeout: 8000 });
      await page.click('[data-part="dm-chat"] [name="send"]');
      const right = '[data-part="dm-chat"] .vl-strip-button.is-right';
      await page.waitForSelector(right, { timeout: 15000 });
      assert.equal(await page.$('[data-part="dm-chat"] .vl-strip-button.is-left'), null, "a strip at its start offers to scroll left");
      await page.$eval('[data-part="dm-chat"] .vl-chat-list', (el) => (el.scrollTop = el.scrollHeight));
      await page.click(right);
      await page.waitForSelector('[data-part="dm-chat"] .vl-strip-button.is-left', { timeout: 8000 });
      // The strip scrolls sideways only, with no scroll bar of its own (the buttons move it).
      const strip = await page.$eval('[data-part="dm-chat"] .vl-image-strip', (el) => ({ over: el.scrollHeight - el.clientHeight, bar: el.offsetHeight - el.clientHeight }));
      assert.deepEqual(strip, { over: 0, bar: 0 }, "the image strip shows no scroll bar");
      await shot(ctx, "dm-image-strip");

      // The search keeps the threads whose peer or last message match.
      await service.api((await service.session((await service.addUser({ login: "ivan", nickname: "Ivan" })).id)).accessToken, "GET", `/dm/direct/${mila.id}`);
      await page.waitForFunction(() => document.querySelectorAll('[data-part="dm-thread-list"] .vl-dm-thread').length === 2, { timeout: 8000 }).catch(async (e) => {
        throw new Error(`${e.message}: ${await page.$eval('[data-part="dm-thread-list"]', (el) => el.textContent)}`);
      });
      await page.type('[name="dm-search"]', "P0.");
      await page.waitForFunction(() => document.querySelector('[data-part="dm-thread-list"] [data-field="thread-count"]')?.textContent === "1", { timeout: 8000 }).catch(async (e) => {
        throw new Error(`${e.message}: ${await page.$eval('[data-part="dm-thread-list"]', (el) => el.textContent)}`);
      });

      // The notification list in the right column: the close mark only marks it read.
      await service.notify({ userId: mila.id, type: "friend_accept" });
      await page.waitForSelector('[data-part="notification-list"] [data-notification-id]', { timeout: 8000 });
      assert.equal(await page.$('[data-part="notification-toast"]'), null, "the toast shows on a direct-message page");
      await shot(ctx, "dm-notifications");
      await page.click('[data-part="notification-list"] .vl-notification-close');
      await page.waitForSelector('[data-part="notification-list"] .vl-dm-note', { timeout: 8000 });
      assert.ok((await service.journal()).some((e) => e.method === "POST" && /^\/notifications\/[^/]+\/read$/.test(e.path)));

      // Outside the direct-message area a live notification shows the toast.
      await goTo(ctx, "/hub/welcome");
      // The layout has left the direct-message area before the notification comes.
      await page.waitForSelector('.vl-shell[data-area="other"]', { timeout: 8000 });
      await service.notify({ userId: mila.id, type: "stream_started", payload: { server_id: "s1", channel_id: "c1" } });
      await page.waitForSelector('[data-part="notification-toast"]', { timeout: 8000 }).catch(async (e) => {
        throw new Error(`${e.message}: on ${await page.evaluate(() => location.pathname)}, ${await page.$eval(".vl-rail-dm", (el) => el.dataset.notifications)} notifications`);
      });
      assert.ok((await page.$eval('[data-part="notification-toast"]', (el) => el.textContent)).includes("На сервере началась трансляция"));

      // A narrow window: one pane with the back button, the lists behind it.
      const size = page.viewport();
      await page.setViewport({ width: 700, height: 760 });
      try {
        await goTo(ctx, `/dm/${petr.id}`);
        await page.waitForSelector('[data-part="mobile-head"] [data-field="mobile-title"]', { timeout: 8000 });
        await ctx.waitFor(async () => (await page.$eval('[data-field="mobile-title"]', (el) => el.textContent)) === "Petr", { what: "the peer as the narrow title" });
        assert.equal(await page.$eval('[data-field="mobile-subtitle"]', (el) => el.textContent), "Приватный чат");
        assert.equal(await page.$eval('.vl-shell', (el) => el.dataset.pane), "content");
        await shot(ctx, "dm-narrow");
        assert.equal(await page.$eval('[name="mobile-back"]', (el) => el.textContent), "К спискам");
        await page.click('[name="mobile-back"]');
        await page.waitForSelector('.vl-shell[data-pane="sidebar"] [data-part="dm-thread-list"]', { timeout: 8000 });
        await page.click('[name="mobile-back"]');
        await page.waitForSelector('.vl-shell[data-pane="rail"] .vl-mobile-tabs', { timeout: 8000 });
      } finally {
        // The desktop engine has no emulated viewport to go back to (its
        // window is its size): null ends the emulation, else the later
        // scenarios would all run in the narrow layout.
        await page.setViewport(size);
      }

      // A peer who takes messages only from friends.
      await goTo(ctx, `/dm/${carol.id}`);
      await page.waitForSelector('[data-part="dm-chat"][data-privacy="closed"]', { timeout: 8000 });
      assert.equal(await page.$eval('[data-field="privacy-reason"]', (el) => el.textContent), "Этот пользователь принимает личные сообщения только от друзей.");
      assert.equal(await page.$('[data-part="dm-chat"] [name="chat-composer"]'), null);
    },
  },
];
