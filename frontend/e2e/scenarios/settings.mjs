// The user settings window against the stand-in service: the profile form's
// checks and save, the privacy save, two-factor set-up with a code computed
// from the shown secret, ending the other sessions, and a failing session
// call shown as an error line without an unhandled rejection. Each tab is
// photographed and checked not blank.
import { distinctColours } from "../png.mjs";
import { totpCode } from "../../../tools/fake-service/totp.mjs";

async function signIn(ctx, login, password = "password123") {
  const { page } = ctx;
  await page.waitForSelector('[data-screen="login"]', { timeout: 8000 });
  await page.type('[name="email_or_login"]', login);
  await page.type('[name="password"]', password);
  await page.keyboard.press("Enter");
  await page.waitForSelector('[data-screen="signed-in"]', { timeout: 8000 });
}

// Moves the page's router without a reload.
async function goTo(ctx, path) {
  await ctx.page.evaluate((p) => {
    history.pushState({}, "", p);
    window.dispatchEvent(new PopStateEvent("popstate"));
  }, path);
}

async function openTab(ctx, tab) {
  await goTo(ctx, `/settings?tab=${tab}`);
  await ctx.page.waitForSelector(`[data-screen="settings"] [data-tab="${tab}"]`, { timeout: 8000 });
}

async function fill(page, name, value) {
  const selector = `[name="${name}"]`;
  await page.waitForSelector(selector, { timeout: 5000 });
  await page.$eval(selector, (el) => {
    el.focus();
    el.select?.();
  });
  await page.keyboard.press("Backspace");
  if (value) await page.type(selector, value);
}

const lineOf = (page, block, kind) =>
  page.evaluate((b, k) => document.querySelector(`[data-line="${k}"][data-block="${b}"]`)?.textContent ?? "", block, kind);

async function waitForLine(ctx, block, kind, text) {
  return ctx.waitFor(async () => (await lineOf(ctx.page, block, kind)) === text, {
    timeoutMs: 8000,
    what: `the ${block} ${kind} line "${text}" (now "${await lineOf(ctx.page, block, kind)}")`,
  });
}

async function shot(ctx, name) {
  const { png, file } = await ctx.screenshot(name);
  ctx.assert.ok(distinctColours(png) > 8, `the screenshot ${file} looks blank`);
}

async function signedInUser(ctx, login) {
  await ctx.useService();
  const user = await ctx.service.addUser({ login, nickname: "Settings User", email: `${login}@example.test` });
  await signIn(ctx, login);
  return user;
}

const lastPatch = async (ctx) => (await ctx.service.journal()).filter((e) => e.method === "PATCH" && e.path === "/users/me").pop();

export default [
  {
    name: "settings: a one-letter nickname is refused, a save sends a status of spaces as null",
    freshPage: true,
    async run(ctx) {
      const { page, assert } = ctx;
      await signedInUser(ctx, "nora");
      await openTab(ctx, "profile");
      assert.equal(await page.$eval("[data-title]", (el) => el.textContent), "Мой профиль");
      await ctx.waitFor(async () => (await page.$eval('[name="nickname"]', (el) => el.value)) === "Settings User", { what: "the form filled from the user" });

      await ctx.service.clearJournal();
      await fill(page, "nickname", "N");
      await page.click('[name="profile-save"]');
      await waitForLine(ctx, "profile", "error", "Никнейм должен быть длиной от 2 до 20 символов.");
      assert.equal(await lastPatch(ctx), undefined, "a refused nickname was sent");

      await fill(page, "nickname", "Nora");
      await fill(page, "status_text", "   ");
      await page.click('[name="emoji-Музыка"]');
      await page.click('[name="profile-save"]');
      await waitForLine(ctx, "profile", "success", "Профиль обновлён.");
      const patch = await lastPatch(ctx);
      assert.equal(patch.body.nickname, "Nora");
      assert.equal(patch.body.custom_status_text, null);
      assert.equal(patch.body.custom_status_emoji, "🎵");
      await shot(ctx, "settings-profile");
    },
  },
  {
    name: "settings: a privacy save sends the scopes and keeps the local flags",
    freshPage: true,
    async run(ctx) {
      const { page, assert } = ctx;
      await signedInUser(ctx, "pavel");
      await openTab(ctx, "privacy");
      await ctx.service.clearJournal();
      await page.select('[name="message_scope"]', "friends");
      await page.select('[name="call_scope"]', "none");
      await page.select('[name="profile_visibility"]', "friends");
      await page.click('[name="privacy-save"]');
      await waitForLine(ctx, "privacy", "success", "Настройки приватности сохранены.");
      const patch = await lastPatch(ctx);
      assert.equal(patch.body.privacy_message_scope, "friends");
      assert.equal(patch.body.privacy_call_scope, "none");
      const extras = await page.evaluate(() => JSON.parse(localStorage.getItem("vl:privacy:extras")));
      assert.equal(extras.profileVisibility, "friends");
      await shot(ctx, "settings-privacy");
    },
  },
  {
    name: "settings: 2FA turns on with a code from the shown secret and shows the backup codes",
    freshPage: true,
    async run(ctx) {
      const { page, assert } = ctx;
      await signedInUser(ctx, "tess");
      await openTab(ctx, "security");
      await page.click('[name="two-factor-start"]');
      await page.waitForSelector("[data-secret]", { timeout: 8000 });
      await page.waitForSelector("img.vl-settings-qr", { timeout: 8000 });
      const secret = await page.$eval("[data-secret]", (el) => el.textContent);
      await fill(page, "two-factor-code", totpCode(secret, Date.now()));
      await page.click('[name="two-factor-enable"]');
      await waitForLine(ctx, "two-factor", "success", "2FA включена. Сохраните backup codes в надёжном месте.");
      await page.waitForSelector('[data-dialog="backup-codes"]', { timeout: 5000 });
      const codes = await page.$$eval('[data-dialog="backup-codes"] [data-code]', (els) => els.map((el) => el.textContent));
      assert.ok(codes.length > 0, "the dialog lists the backup codes");
      await shot(ctx, "settings-backup-codes");
      await page.click('[name="backup-codes-close"]');
      await ctx.waitFor(async () => (await page.$("[data-two-factor=on]")) !== null, { what: "the enabled state after the reload" });
    },
  },
  {
    name: "settings: ending the other sessions, and a failing session call shown as an error line",
    freshPage: true,
    async run(ctx) {
      const { page, service, assert } = ctx;
      const user = await signedInUser(ctx, "sid");
      await service.session(user.id, { userAgent: "Other device" });
      await service.session(user.id, { userAgent: "Third device" });
      await openTab(ctx, "security");
      await ctx.waitFor(async () => (await page.$$("[data-session]")).length === 3, { what: "three sessions listed" });
      assert.equal((await page.$$('[data-current="true"] [name="session-end"]')).length, 0, "the current session has an end button");
      await shot(ctx, "settings-security");

      await page.click('[name="sessions-end-others"]');
      await waitForLine(ctx, "two-factor", "success", "Все остальные сессии завершены.");
      await ctx.waitFor(async () => (await page.$$("[data-session]")).length === 1, { what: "only the current session left" });

      await page.evaluate(() => {
        window.__settingsRejections = [];
        window.addEventListener("unhandledrejection", (e) => window.__settingsRejections.push(String(e.reason)));
      });
      await service.settings({ failSessionCalls: true });
      await page.click('[name="sessions-end-others"]');
      await ctx.waitFor(async () => (await lineOf(page, "two-factor", "error")) !== "", { what: "an error line for the failed call" });
      assert.equal(await lineOf(page, "two-factor", "success"), "");
      // Let any stray rejection surface before looking.
      await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
      assert.deepEqual(await page.evaluate(() => window.__settingsRejections), []);
      assert.equal((await page.$$("[data-session]")).length, 1, "the list kept its content");
    },
  },
  {
    name: "settings: the administration tab for a user without the staff flag is an empty panel titled Настройки",
    freshPage: true,
    async run(ctx) {
      const { page, assert } = ctx;
      await signedInUser(ctx, "ada");
      await goTo(ctx, "/settings?tab=admin");
      await page.waitForSelector('[data-screen="settings"][data-section="admin"]', { timeout: 8000 });
      await ctx.waitFor(async () => (await ctx.service.journal()).some((e) => e.path === "/feedback/admin/access"), { what: "the staff flag asked" });
      assert.equal(await page.$eval("[data-title]", (el) => el.textContent), "Настройки");
      assert.equal(await page.$('[name="tab-admin"]'), null);
      assert.ok(!(await ctx.service.journal()).some((e) => e.path.startsWith("/feedback/admin?")), "an administration request was sent");
    },
  },
];
