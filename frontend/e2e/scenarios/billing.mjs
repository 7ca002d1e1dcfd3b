// Payments against the stand-in service: the donation dialog's checks, a
// payment URL of another scheme refused, the launch (through the host's
// link opener in the desktop program, by replacing the page in a browser),
// the pending page turning paid and opening the success page, the result
// page of a server plan and of a link without an order, and the first
// screen fetching none of this code.
import { goTo, shot, signedInUser } from "../steps.mjs";

const errorLine = (page) => page.evaluate(() => document.querySelector('[data-line="error"][data-block="donation"]')?.textContent ?? "");
const location = (page) => page.evaluate(() => `${window.location.pathname}${window.location.search}`);

async function openDonation(ctx) {
  await goTo(ctx, "/settings?tab=subs");
  await ctx.page.waitForSelector('[data-tab="subs"] [name="donation-open"]', { timeout: 8000 });
  await ctx.page.click('[data-tab="subs"] [name="donation-open"]');
  await ctx.page.waitForSelector('[data-dialog="donation"]', { timeout: 5000 });
}

async function donate(ctx, amount) {
  const { page } = ctx;
  await page.$eval('[name="donation-amount"]', (el) => {
    el.focus();
    el.select();
  });
  await page.keyboard.press("Backspace");
  await page.type('[name="donation-amount"]', amount);
  if (!(await page.$eval('[name="donation-consent"]', (el) => el.checked))) await page.click('[name="donation-consent"]');
  await page.click('[name="donation-submit"]');
}

const RANGE_TEXT = `Сумма поддержки может быть от 10 до ${(1000000).toLocaleString("ru-RU")} ₽.`;

export default [
  {
    name: "billing: the first screen fetches no settings or payment code",
    freshPage: true,
    async run({ page, assert }) {
      await page.waitForSelector('[data-screen="login"]', { timeout: 8000 });
      const scripts = await page.evaluate(() => performance.getEntriesByType("resource").map((e) => e.name).filter((n) => n.endsWith(".js")));
      const later = scripts.filter((n) => /settings|billing|Payments|ResultPage|PendingPage|VoiceTab|Donation/i.test(n.split("/").pop()));
      assert.deepEqual(later, [], "settings or payment scripts load with the first screen");
    },
  },
  {
    name: "billing: the amount range, and payment URLs of other schemes open nothing",
    freshPage: true,
    async run(ctx) {
      const { page, assert, desktop, service } = ctx;
      await signedInUser(ctx, "dana", "Billing User");
      await openDonation(ctx);
      await service.clearJournal();
      await donate(ctx, "9");
      await ctx.waitFor(async () => (await errorLine(page)) === RANGE_TEXT, { what: `the range message (now "${await errorLine(page)}")` });
      assert.ok(!(await service.journal()).some((e) => e.path === "/billing/donations"), "a refused amount was sent");
      await shot(ctx, "billing-donation");

      const before = desktop ? desktop.openedLinks().length : 0;
      for (const paymentUrl of ["javascript:alert(document.domain)", "file:///etc/passwd"]) {
        await service.billing({ paymentUrl });
        await donate(ctx, "300");
        await ctx.waitFor(async () => (await errorLine(page)) === "Не удалось создать платёж.", { what: `the refusal of ${paymentUrl}` });
        assert.equal(await location(page), "/settings?tab=subs", `${paymentUrl} moved the page`);
      }
      if (desktop) assert.equal(desktop.openedLinks().length, before, "a refused URL reached the link opener");
      assert.equal((await service.journal()).filter((e) => e.path === "/billing/donations").length, 2);
    },
  },
  {
    name: "billing: a donation launches its payment and the pending page turns paid into the success page",
    freshPage: true,
    async run(ctx) {
      const { page, assert, desktop, service } = ctx;
      await signedInUser(ctx, "paul", "Billing User");
      await goTo(ctx, "/settings?tab=subs");
      await page.waitForSelector('[data-tab="subs"] [data-empty="history"]', { timeout: 8000 });
      await shot(ctx, "settings-subs");
      await openDonation(ctx);
      const before = desktop ? desktop.openedLinks().length : 0;
      await donate(ctx, "500");
      const { orders } = await ctx.waitFor(async () => {
        const answer = await service.billing({});
        return answer.orders.length ? answer : null;
      }, { what: "the donation order" });
      const orderId = orders[0].orderId;
      const paymentUrl = `${service.origin}/pay/${orderId}`;
      if (desktop) {
        const opened = await ctx.waitFor(() => {
          const links = desktop.openedLinks().slice(before);
          return links.length ? links : null;
        }, { what: "the link opener to be called" });
        assert.deepEqual(opened, [paymentUrl]);
        assert.ok(page.url().startsWith("vlshell:"), "the window left the program's page");
      } else {
        // A browser goes to the provider's page itself, then comes back.
        await ctx.waitFor(() => page.evaluate((id) => document.body?.dataset.paymentPage === id, orderId), { what: "the payment page" });
        assert.equal(page.url(), paymentUrl);
        await page.goto(`${service.origin}/billing/pending/${orderId}`);
      }
      await page.waitForSelector('[data-screen="billing-pending"]', { timeout: 8000 });
      assert.equal(await location(page), `/billing/pending/${orderId}`);
      await ctx.waitFor(() => page.evaluate(() => document.querySelector('[data-screen="billing-pending"]')?.dataset.checking === "false"), { what: "the first check" });
      assert.ok(await page.$('[name="pending-reopen"]'), "the payment cannot be reopened");
      await shot(ctx, "billing-pending");
      await ctx.waitFor(async () => (await location(page)) === `/billing/success?orderId=${orderId}`, { timeoutMs: 15000, what: "the success page" });
      await ctx.waitFor(() => page.evaluate(() => document.querySelector('[data-screen="billing-result"] [data-heading]')?.textContent === "Платёж подтверждён"), {
        what: "the paid order shown",
      });
      assert.equal(await page.$eval('[data-field="kind"]', (el) => el.textContent), "Поддержка проекта");
      const checks = (await service.journal()).filter((e) => e.path === `/billing/orders/${orderId}/status`).length;
      assert.equal(checks, 3, "two pending answers, then paid");
    },
  },
  {
    name: "billing: a server plan of 79900 kopecks and a success link without an order",
    freshPage: true,
    async run(ctx) {
      const { page, assert, service } = ctx;
      const user = await signedInUser(ctx, "olga", "Billing User");
      const { accessToken } = await service.session(user.id);
      const created = await service.api(accessToken, "POST", "/billing/orders", {
        planCode: "pro_server_monthly",
        targetType: "server",
        targetId: "42",
        offerAccepted: true,
        offerDocumentVersion: "offer-v1",
      });
      await goTo(ctx, `/billing/success?orderId=${created.orderId}`);
      await ctx.waitFor(() => page.evaluate(() => document.querySelector('[data-screen="billing-result"]')?.dataset.state === "awaiting_payment"), { what: "the order loaded" });
      assert.equal(await page.$eval('[data-field="kind"]', (el) => el.textContent), "Подписка сервера Pro");
      assert.equal(await page.$eval('[data-link="primary"]', (el) => el.getAttribute("href")), "/hub/42/settings/subscription");

      await service.clearJournal();
      await goTo(ctx, "/billing/success");
      await ctx.waitFor(() => page.evaluate(() => document.querySelector('[data-screen="billing-result"]')?.dataset.state === "not_found"), { what: "the not-found page" });
      assert.equal(await page.$eval("[data-heading]", (el) => el.textContent), "Платёж не найден");
      assert.ok(!(await service.journal()).some((e) => e.path.startsWith("/billing/")), "a link without an order was looked up");
    },
  },
];
