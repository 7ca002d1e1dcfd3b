// The sign-in and registration pages against the stand-in service: the
// browser's registration form with its e-mail check, sign-in with two-factor
// codes, wrong passwords and codes, the blocked account, and the desktop
// program handing registration and the legal pages to the system browser.
import { PUBLIC_ORIGIN } from "../harness.mjs";
import { fillNamed, goTo, pathOf, shot } from "../steps.mjs";

const screenOf = (page) => page.evaluate(() => document.querySelector("[data-screen]")?.getAttribute("data-screen"));

async function waitForScreen(ctx, name) {
  await ctx.page.waitForSelector(`[data-screen="${name}"]`, { timeout: 8000 });
}

async function press(page, name) {
  await page.click(`[name="${name}"]`);
}

const lineText = (page, kind) =>
  page.evaluate((k) => document.querySelector(`[data-line="${k}"]`)?.textContent ?? "", kind);

async function waitForLine(ctx, kind, text) {
  return ctx.waitFor(async () => (await lineText(ctx.page, kind)) === text, {
    timeoutMs: 8000,
    what: `the ${kind} line "${text}" (now "${await lineText(ctx.page, kind)}")`,
  });
}

async function signInWith(ctx, login, password) {
  await waitForScreen(ctx, "login");
  await fillNamed(ctx.page, "email_or_login", login);
  await fillNamed(ctx.page, "password", password);
  // Enter in the password field sends the form.
  await ctx.page.focus('[name="password"]');
  await ctx.page.keyboard.press("Enter");
}

export default [
  {
    name: "sign-in: a wrong password clears only the password, a blocked account shows its notice until reset",
    freshPage: true,
    async run(ctx) {
      await ctx.useService();
      const user = await ctx.service.addUser({ login: "erin", password: "password123", nickname: "Erin" });
      await waitForScreen(ctx, "login");
      const file = await shot(ctx, "sign-in");
      await signInWith(ctx, "erin", "not-the-password");
      await waitForLine(ctx, "error", "Неверные данные для авторизации");
      const fields = await ctx.page.evaluate(() => ({
        login: document.querySelector('[name="email_or_login"]').value,
        password: document.querySelector('[name="password"]').value,
        focused: document.activeElement?.getAttribute("name"),
      }));
      ctx.assert.deepEqual(fields, { login: "erin", password: "", focused: "password" });

      await ctx.service.updateUser({ id: user.id, blocked: true });
      await fillNamed(ctx.page, "password", "password123");
      await press(ctx.page, "submit");
      await waitForScreen(ctx, "account-blocked");
      const text = await ctx.page.$eval('[data-screen="account-blocked"]', (el) => el.textContent);
      ctx.assert.ok(text.includes("Аккаунт временно недоступен"));
      await ctx.page.click(".vl-account-blocked-reset");
      await waitForScreen(ctx, "login");
      ctx.assert.equal(await pathOf(ctx.page), "/login");
      return file;
    },
  },
  {
    name: "registration in the browser: register, confirm the e-mail code, sign in, sign out, sign in again with a two-factor code",
    freshPage: true,
    engines: ["chromium"],
    async run(ctx) {
      const { page, assert } = ctx;
      await ctx.useService();
      await waitForScreen(ctx, "login");
      await press(page, "create-account");
      await waitForScreen(ctx, "register");
      assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("name")), "login");
      const file = await shot(ctx, "registration");

      // A check stops the form before anything is sent.
      await press(page, "submit");
      await waitForLine(ctx, "error", "Логин обязателен");
      for (const [name, value] of [
        ["login", "newbie"],
        ["nickname", "Newbie"],
        ["first_name", "Нова"],
        ["last_name", "Новикова"],
        ["email", "newbie@example.test"],
        ["password", "password123"],
        ["password_repeat", "password123"],
      ]) {
        await fillNamed(page, name, value);
      }
      for (const name of ["terms_accepted", "personal_data_accepted", "age_confirmed"]) await press(page, name);
      await ctx.service.clearJournal();
      await press(page, "submit");
      await page.waitForSelector('[data-dialog="email-verification"]', { timeout: 8000 });
      const journal = await ctx.service.journal();
      const register = journal.find((e) => e.path === "/users/register");
      assert.equal(register.status, 201);
      assert.equal(register.body.terms_document_version, "terms-v1");
      assert.equal(register.body.device_kind, "web");

      // A wrong e-mail code first, then the one the service mailed.
      await fillNamed(page, "verification_code", "000000");
      await press(page, "confirm-email");
      await waitForLine(ctx, "error", "Неверный код подтверждения email.");
      const mail = (await ctx.service.mail()).filter((m) => m.to === "newbie@example.test");
      await fillNamed(page, "verification_code", mail.at(-1).code);
      await press(page, "confirm-email");
      await page.waitForSelector('[data-dialog="registration-done"]', { timeout: 8000 });
      await press(page, "finish-to-login");

      await signInWith(ctx, "newbie", "password123");
      await waitForScreen(ctx, "signed-in");
      await page.waitForFunction(() => location.pathname !== "/" && location.pathname !== "/hub", { timeout: 8000 });
      await goTo(ctx, "/friends");
      await page.waitForSelector('[data-screen="signed-in"] [data-part="user-panel"]', { timeout: 8000 });
      assert.ok((await page.$eval('[data-screen="signed-in"]', (el) => el.textContent)).includes("Newbie"));

      // Sign out; the account now asks for a second factor.
      await goTo(ctx, "/settings");
      await page.waitForSelector('[name="sign-out"]', { timeout: 8000 });
      await press(page, "sign-out");
      await page.waitForSelector('[name="sign-out-confirm"]', { timeout: 8000 });
      await press(page, "sign-out-confirm");
      await waitForScreen(ctx, "login");
      assert.equal(await ctx.inPage((m) => m.apiClient.getAccessToken()), null, "signing out forgets the access token");
      await ctx.service.updateUser({ login: "newbie", twoFactorCode: "975310" });
      await signInWith(ctx, "newbie@example.test", "password123");
      await page.waitForSelector('[name="two_factor_code"]', { timeout: 8000 });
      await fillNamed(page, "two_factor_code", "975310");
      await page.keyboard.press("Enter");
      await waitForScreen(ctx, "signed-in");
      return file;
    },
  },
  {
    name: "sign-in with a two-factor code: a wrong code is refused, the right one signs in",
    freshPage: true,
    async run(ctx) {
      const { page, assert } = ctx;
      await ctx.useService();
      await ctx.service.addUser({ login: "tara", password: "password123", nickname: "Tara", twoFactorCode: "246810" });
      await signInWith(ctx, "tara", "password123");
      await page.waitForSelector('[name="two_factor_code"]', { timeout: 8000 });
      await fillNamed(page, "two_factor_code", "111111");
      await page.keyboard.press("Enter");
      await waitForLine(ctx, "error", "Проверьте код TOTP или один из backup codes.");
      await fillNamed(page, "two_factor_code", "246810");
      await page.keyboard.press("Enter");
      await waitForScreen(ctx, "signed-in");
      // The landing of a user without servers.
      await ctx.waitFor(async () => (await pathOf(page)) === "/hub/welcome", { timeoutMs: 8000, what: "the welcome page" });
      const logins = (await ctx.service.journal()).filter((e) => e.path === "/auth/login");
      assert.deepEqual(
        logins.map((e) => [e.status, e.body.two_factor_code ?? null]),
        [
          [200, null],
          [401, "111111"],
          [200, "246810"],
        ],
      );
    },
  },
  {
    name: "registration inside the desktop program opens the public page through the host's link opener",
    freshPage: true,
    engines: ["desktop"],
    async run(ctx) {
      const { page, assert, desktop } = ctx;
      const before = desktop.openedLinks().length;
      await waitForScreen(ctx, "login");
      await goTo(ctx, "/register");
      await waitForScreen(ctx, "register");
      const opened = await ctx.waitFor(
        () => {
          const links = desktop.openedLinks().slice(before);
          return links.length ? links : null;
        },
        { timeoutMs: 8000, what: "the opener to be called" },
      );
      assert.deepEqual(opened, [`${PUBLIC_ORIGIN}/register`]);
      assert.ok(page.url().startsWith("vlshell:"), "the window stays on the program's page");
      assert.equal(await page.evaluate(() => document.querySelector("[data-screen]")?.getAttribute("data-mode")), "desktop");
      assert.equal(await page.$('[name="login"]'), null, "no registration form inside the program");
      const file = await shot(ctx, "registration");
      await press(page, "open-registration");
      await ctx.waitFor(() => desktop.openedLinks().length - before === 2, { what: "the second opening" });
      await press(page, "back-to-login");
      await waitForScreen(ctx, "login");
      assert.equal(desktop.openedLinks().length - before, 2, "the sign-in page opens nothing by itself");
      assert.equal(await screenOf(page), "login");
      return file;
    },
  },
  {
    name: "a legal footer link inside the desktop program opens its public page through the host's link opener",
    freshPage: true,
    engines: ["desktop"],
    async run(ctx) {
      const { page, assert, desktop } = ctx;
      const before = desktop.openedLinks().length;
      await waitForScreen(ctx, "login");
      const href = await page.$eval(".vl-legal-footer a", (a) => a.href);
      assert.match(href, /^https:\/\/[^/]+\/legal\/terms$/);
      await page.click(".vl-legal-footer a");
      const opened = await ctx.waitFor(
        () => {
          const links = desktop.openedLinks().slice(before);
          return links.length ? links : null;
        },
        { timeoutMs: 8000, what: "the opener to be called" },
      );
      assert.deepEqual(opened, [href]);
      assert.ok(page.url().startsWith("vlshell:"), "the window stays on the program's page");
      assert.equal(await screenOf(page), "login");
      return `opened ${href}`;
    },
  },
];
