// The user settings window against the stand-in service: the profile form's
// checks and save, the avatar's scaling and format, the privacy save,
// two-factor set-up with a code computed from the shown secret and the
// backup codes file, ending the other sessions, and a failing session call
// shown as an error line without an unhandled rejection; feedback with its
// consent and return path, the sign-out footer, the voice tab with a fake
// microphone, and how fast the profile tab opens. Each tab is photographed
// and checked not blank.
import { existsSync, readFileSync } from "node:fs";
import path from "node:path";

import { totpCode } from "../../../tools/fake-service/totp.mjs";
import { fillNamed, goTo, shot, signedInUser, signIn, textOf } from "../steps.mjs";

async function openTab(ctx, tab) {
  await goTo(ctx, `/settings?tab=${tab}`);
  await ctx.page.waitForSelector(`[data-screen="settings"] [data-tab="${tab}"]`, { timeout: 8000 });
}

const lineOf = (page, block, kind) =>
  page.evaluate((b, k) => document.querySelector(`[data-line="${k}"][data-block="${b}"]`)?.textContent ?? "", block, kind);

async function waitForLine(ctx, block, kind, text) {
  return ctx.waitFor(async () => (await lineOf(ctx.page, block, kind)) === text, {
    timeoutMs: 8000,
    what: `the ${block} ${kind} line "${text}" (now "${await lineOf(ctx.page, block, kind)}")`,
  });
}

// The captcha of the stand-in, which answers every run with a token.
const useStandInCaptcha = (ctx) =>
  ctx.page.evaluate((url) => {
    Object.assign(window.__VL_DESKTOP_RUNTIME__.network, { smartCaptchaSiteKey: "e2e-site-key", smartCaptchaScriptURL: url });
  }, ctx.service.captchaScriptUrl);

const lastPatch = async (ctx) => (await ctx.service.journal()).filter((e) => e.method === "PATCH" && e.path === "/users/me").pop();

// Hands the avatar chooser a picture drawn in the page.
async function pickAvatar(page, { width, height, type, name }) {
  await page.evaluate(
    async (w, h, t, n) => {
      const canvas = document.createElement("canvas");
      canvas.width = w;
      canvas.height = h;
      const g = canvas.getContext("2d");
      g.fillStyle = "#3a6";
      g.fillRect(0, 0, w, h);
      g.fillStyle = "#c33";
      g.fillRect(0, 0, w / 2, h / 2);
      const blob = await new Promise((r) => canvas.toBlob(r, t));
      const input = document.querySelector('input[name="avatar"]');
      const files = new DataTransfer();
      files.items.add(new File([blob], n, { type: t }));
      input.files = files.files;
      input.dispatchEvent(new Event("change", { bubbles: true }));
    },
    width,
    height,
    type,
    name,
  );
}

const lastAvatar = async (ctx) => (await ctx.service.journal()).filter((e) => e.path === "/users/me/avatar").pop()?.form?.files?.[0];

// A microphone, speakers and a camera of the page's own: an oscillator
// stands in for the voice, so the level meter has something to show.
async function fakeDevices(page) {
  await page.evaluate(() => {
    const devices = [
      { kind: "audioinput", deviceId: "default", label: "Default - Test Microphone", groupId: "g1" },
      { kind: "audioinput", deviceId: "test-mic", label: "Test Microphone", groupId: "g1" },
      { kind: "audiooutput", deviceId: "default", label: "Default - Test Speakers", groupId: "g2" },
      { kind: "audiooutput", deviceId: "test-out", label: "Test Speakers", groupId: "g2" },
      { kind: "videoinput", deviceId: "test-cam", label: "Test Camera", groupId: "g3" },
    ];
    const media = navigator.mediaDevices;
    media.enumerateDevices = async () => devices.map((d) => ({ ...d, toJSON: () => d }));
    media.getUserMedia = async (constraints) => {
      if (constraints.video) {
        const canvas = document.createElement("canvas");
        canvas.width = 64;
        canvas.height = 48;
        canvas.getContext("2d").fillRect(0, 0, 64, 48);
        return canvas.captureStream(5);
      }
      const context = new AudioContext();
      await context.resume().catch(() => {});
      const tone = context.createOscillator();
      const gain = context.createGain();
      gain.gain.value = 0.9;
      const out = context.createMediaStreamDestination();
      tone.connect(gain).connect(out);
      tone.start();
      return out.stream;
    };
    const query = navigator.permissions?.query?.bind(navigator.permissions);
    if (query) navigator.permissions.query = async (d) => (["microphone", "camera", "speaker-selection"].includes(d?.name) ? { state: "granted" } : query(d));
  });
}

// Sets a range input the way a drag does.
async function setRange(page, name, value) {
  await page.$eval(
    `[name="${name}"]`,
    (el, v) => {
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set.call(el, String(v));
      el.dispatchEvent(new Event("input", { bubbles: true }));
    },
    value,
  );
}

// What the voice engine reports while it runs (its diagnostics record).
async function engineReports(page, runtime) {
  await page.evaluate((rt) => {
    const record = { updatedAt: Date.now(), microphoneLabel: "Test Microphone", applied: { deviceId: "default" }, requested: { microphoneId: "default" }, runtime: { processorAttached: true, ...rt } };
    localStorage.setItem("vl:voiceAudioDiagnostics", JSON.stringify(record));
    window.dispatchEvent(new CustomEvent("vl:voice-audio-diagnostics", { detail: record }));
  }, runtime);
}

async function waitForText(ctx, selector, text) {
  return ctx.waitFor(async () => (await ctx.page.$(selector)) && (await textOf(ctx.page, selector)) === text, {
    timeoutMs: 8000,
    what: `"${text}" in ${selector}`,
  });
}

export default [
  {
    name: "settings: a one-letter nickname is refused, a save sends a status of spaces as null",
    freshPage: true,
    async run(ctx) {
      const { page, assert } = ctx;
      await signedInUser(ctx, "nora", "Settings User");
      await openTab(ctx, "profile");
      assert.equal(await page.$eval("[data-title]", (el) => el.textContent), "Мой профиль");
      await ctx.waitFor(async () => (await page.$eval('[name="nickname"]', (el) => el.value)) === "Settings User", { what: "the form filled from the user" });

      await ctx.service.clearJournal();
      await fillNamed(page, "nickname", "N");
      await page.click('[name="profile-save"]');
      await waitForLine(ctx, "profile", "error", "Никнейм должен быть длиной от 2 до 20 символов.");
      assert.equal(await lastPatch(ctx), undefined, "a refused nickname was sent");

      await fillNamed(page, "nickname", "Nora");
      await fillNamed(page, "status_text", "   ");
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
      await signedInUser(ctx, "pavel", "Settings User");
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
      await signedInUser(ctx, "tess", "Settings User");
      await openTab(ctx, "security");
      await page.click('[name="two-factor-start"]');
      await page.waitForSelector("[data-secret]", { timeout: 8000 });
      await page.waitForSelector("img.vl-settings-qr", { timeout: 8000 });
      const secret = await page.$eval("[data-secret]", (el) => el.textContent);
      await fillNamed(page, "two-factor-code", totpCode(secret, Date.now()));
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
      const user = await signedInUser(ctx, "sid", "Settings User");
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
      await signedInUser(ctx, "ada", "Settings User");
      await goTo(ctx, "/settings?tab=admin");
      await page.waitForSelector('[data-screen="settings"][data-section="admin"]', { timeout: 8000 });
      await ctx.waitFor(async () => (await ctx.service.journal()).some((e) => e.path === "/feedback/admin/access"), { what: "the staff flag asked" });
      assert.equal(await page.$eval("[data-title]", (el) => el.textContent), "Настройки");
      assert.equal(await page.$('[name="tab-admin"]'), null);
      assert.ok(!(await ctx.service.journal()).some((e) => e.path.startsWith("/feedback/admin?")), "an administration request was sent");
      assert.equal(await page.$('[data-tab="admin"] [data-admin-panel]'), null, "the administration panel is shown");
      await shot(ctx, "settings-admin");
    },
  },
  {
    name: "settings: for staff the administration panel appears with the flag, and the inbox lists received feedback",
    freshPage: true,
    async run(ctx) {
      const { page, assert } = ctx;
      await ctx.useService();
      await ctx.service.addUser({ login: "sam", nickname: "Sam", email: "sam@example.test", staff: true });
      await signIn(ctx, "sam");
      await useStandInCaptcha(ctx);
      await goTo(ctx, "/settings?tab=admin");
      await page.waitForSelector('[data-tab="admin"] [data-admin-panel]', { timeout: 8000 });
      assert.equal(await page.$eval("[data-title]", (el) => el.textContent), "Администрирование");
      if (await page.$('[name="back-to-sections"]')) await page.click('[name="back-to-sections"]');
      await page.click('[name="feedback-open"]');
      await page.type('[name="feedback-message"]', "Кнопка не нажимается");
      await page.click('[name="feedback-consent"]');
      await page.click('[name="feedback-send"]');
      await page.waitForSelector('[data-dialog="feedback-thanks"]', { timeout: 8000 });
      await page.click('[name="feedback-thanks-close"]');
      await page.click('[name="feedback-inbox-open"]');
      await page.waitForSelector('[data-dialog="feedback-inbox"] [data-feedback]', { timeout: 8000 });
      const text = await page.$eval('[data-dialog="feedback-inbox"] [data-feedback]', (el) => el.innerText);
      assert.match(text, /Кнопка не нажимается/);
      assert.match(text, /@sam · Sam/);
      assert.match(text, /Server ID: —/);
    },
  },
  {
    name: "settings: a user without scopes saves without them; avatars are scaled and re-encoded",
    freshPage: true,
    async run(ctx) {
      const { page, assert } = ctx;
      await ctx.useService();
      const user = await ctx.service.addUser({ login: "mira", nickname: "Mira", email: "mira@example.test" });
      await ctx.service.updateUser({ id: user.id, privacy_message_scope: null, privacy_call_scope: null });
      await signIn(ctx, "mira");
      await openTab(ctx, "profile");
      await ctx.waitFor(async () => (await page.$eval('[name="nickname"]', (el) => el.value)) === "Mira", { what: "the form filled from the user" });
      await ctx.service.clearJournal();
      await page.click('[name="profile-save"]');
      await waitForLine(ctx, "profile", "success", "Профиль обновлён.");
      const patch = await lastPatch(ctx);
      assert.ok(!("privacy_message_scope" in patch.body) && !("privacy_call_scope" in patch.body), `scopes were sent: ${JSON.stringify(patch.body)}`);

      await pickAvatar(page, { width: 4000, height: 1000, type: "image/png", name: "wide.png" });
      await waitForLine(ctx, "profile", "success", "Аватар обновлён.");
      const png = await lastAvatar(ctx);
      assert.deepEqual([png.filename, png.contentType, png.width, png.height], ["wide.png", "image/png", 1024, 256]);
      // The preview shows the uploaded picture, fetched from the service.
      await ctx.waitFor(
        () => page.$eval("img.vl-settings-avatar", (img) => img.complete && img.naturalWidth === 1024 && img.naturalHeight === 256).catch(() => false),
        { what: "the uploaded avatar drawn in the preview" },
      );
      await shot(ctx, "settings-profile-avatar");

      await ctx.service.clearJournal();
      await pickAvatar(page, { width: 300, height: 200, type: "image/webp", name: "photo.webp" });
      await ctx.waitFor(async () => (await lastAvatar(ctx)) !== undefined, { what: "the WebP avatar upload" });
      await waitForLine(ctx, "profile", "success", "Аватар обновлён.");
      const jpeg = await lastAvatar(ctx);
      assert.deepEqual([jpeg.filename, jpeg.contentType], ["photo.jpg", "image/jpeg"]);
    },
  },
  {
    name: "settings: the backup codes file holds exactly its lines and the remaining count is shown",
    freshPage: true,
    async run(ctx) {
      const { page, assert } = ctx;
      await signedInUser(ctx, "bea", "Settings User");
      await openTab(ctx, "security");
      await page.click('[name="two-factor-start"]');
      await page.waitForSelector("[data-secret]", { timeout: 8000 });
      const secret = await page.$eval("[data-secret]", (el) => el.textContent);
      await fillNamed(page, "two-factor-code", totpCode(secret, Date.now()));
      await page.click('[name="two-factor-enable"]');
      await page.waitForSelector('[data-dialog="backup-codes"]', { timeout: 8000 });
      const codes = await page.$$eval('[data-dialog="backup-codes"] [data-code]', (els) => els.map((el) => el.textContent));
      // The file the engine saved into its download folder.
      await page.click('[name="backup-codes-download"]');
      const file = path.join(ctx.downloadDir, "velmora-backup-codes.txt");
      const expected = ["Velmora backup codes", "", ...codes, "", "Каждый код можно использовать один раз.", ""].join("\n");
      await ctx.waitFor(() => existsSync(file) && readFileSync(file, "utf8") === expected, { what: `${file} with the backup codes` });
      assert.equal(readFileSync(file, "utf8"), expected);
      await page.click('[name="backup-codes-close"]');
      await ctx.waitFor(
        () => page.evaluate((n) => document.body.innerText.includes(`Осталось кодов: ${n}.`), codes.length),
        { what: `"Осталось кодов: ${codes.length}."` },
      );
    },
  },
  {
    name: "settings: feedback needs consent, then goes out with the return path's server; the sign-out footer names both versions",
    freshPage: true,
    async run(ctx) {
      const { page, assert } = ctx;
      await signedInUser(ctx, "fay", "Settings User");
      await useStandInCaptcha(ctx);
      await page.evaluate(() => sessionStorage.setItem("vl:returnTo", "/hub/42/channels/7"));
      await openTab(ctx, "profile");
      // A narrow window shows the section list only after "К разделам".
      if (await page.$('[name="back-to-sections"]')) await page.click('[name="back-to-sections"]');
      await page.click('[name="feedback-open"]');
      await page.waitForSelector('[data-dialog="feedback"]', { timeout: 5000 });
      assert.equal(await page.$eval('[name="feedback-contact"]', (el) => el.value), "fay@example.test");
      await page.type('[name="feedback-message"]', "Хочу тёмную тему для вкладок");
      await ctx.service.clearJournal();
      await page.click('[name="feedback-send"]');
      await waitForLine(ctx, "feedback", "error", "Нужно подтвердить согласие на сбор технической информации для анализа отзыва.");
      await page.click('[name="feedback-consent"]');
      await page.click('[name="feedback-send"]');
      await page.waitForSelector('[data-dialog="feedback-thanks"]', { timeout: 8000 });
      assert.equal(await textOf(page, '[data-dialog="feedback-thanks"] h2'), "Спасибо! Ваш отзыв отправлен");
      const sent = (await ctx.service.journal()).filter((e) => e.method === "POST" && e.path === "/feedback");
      assert.equal(sent.length, 1, "feedback without consent was sent");
      assert.equal(sent[0].body.server_id, "42");
      assert.equal(sent[0].body.page, "/hub/42/channels/7");
      assert.equal(sent[0].body.client_version, "1.0.3");
      assert.equal(sent[0].headers["x-captcha-mode"], "invisible");
      assert.match(sent[0].headers["x-captcha-token"], /^fake-captcha-token-/);
      await page.click('[name="feedback-thanks-close"]');

      await page.click('[name="sign-out"]');
      await ctx.waitFor(
        () => page.evaluate(() => document.querySelector('[aria-labelledby="vl-signout-title"] .vl-settings-hint')?.textContent === "Клиент: 1.0.3 • Backend: stand-in"),
        { what: "the sign-out footer with the backend version" },
      );
      await shot(ctx, "settings-sign-out");
    },
  },
  {
    name: "settings: the voice tab with a fake microphone, the volumes, a refused test during a call and the denoise fallback",
    freshPage: true,
    async run(ctx) {
      const { page, assert, engine } = ctx;
      await signedInUser(ctx, "vic", "Settings User");
      await fakeDevices(page);
      await openTab(ctx, "voice");
      await ctx.waitFor(async () => Number(await page.$eval("[data-meter]", (el) => el.dataset.level)) > 0, { timeoutMs: 10000, what: "the meter to move" });
      await setRange(page, "speaker-volume", 80);
      await setRange(page, "speaker-boost", 150);
      await waitForText(ctx, "[data-effective-volume]", "Эффективная громкость: 120%");
      assert.equal(await textOf(page, "[data-speaker-label]"), "80% · усиление 150%");
      if (engine === "chromium") {
        // The page comes from 127.0.0.1, which is no secure origin for choosing outputs.
        await page.click('[name="speaker-test"]');
        await waitForText(ctx, "[data-speaker-notice]", "Этот браузер не поддерживает выбор устройства вывода звука.");
        await page.click('[name="speaker-test"]');
        assert.deepEqual(await page.$$eval('[name="speaker"] option', (os) => os.map((o) => o.value)), ["default"]);
      } else {
        // The program's own scheme is a secure page: the outputs are listed and the test plays on the chosen one.
        await ctx.waitFor(async () => (await page.$$('[name="speaker"] option')).length > 1, { timeoutMs: 8000, what: "the outputs listed" });
        assert.deepEqual(await page.$$eval('[name="speaker"] option', (os) => os.map((o) => o.value)), ["default", "test-out"]);
        await page.click('[name="speaker-test"]');
        await waitForText(ctx, '[name="speaker-test"]', "Остановить");
        assert.equal(await textOf(page, "[data-speaker-notice]"), "");
        await page.click('[name="speaker-test"]');
      }
      await shot(ctx, "settings-voice");

      await engineReports(page, { connectionState: "connected" });
      // The tab rereads the engine's record at most every 480 ms: the test is
      // pressed once the tab shows that it knows of the call.
      await waitForText(ctx, "[data-test-hint]", "Во время активного звонка проверка микрофона недоступна, чтобы не мешать живому каналу.");
      await page.click('[name="mic-test"]');
      await waitForLine(ctx, "voice", "error", "Во время активного звонка проверка микрофона недоступна.");

      await page.click('[name="profile-custom"]');
      await page.select('[name="denoise-backend"]', "deepfilternet");
      await engineReports(page, {
        connectionState: "connected",
        denoiseBackendRequested: "deepfilternet",
        denoiseBackendResolved: "rnnoise",
        denoiseFallbackApplied: true,
      });
      await waitForText(ctx, "[data-denoise-status]", "DeepFilterNet недоступен, используем RNNoise");

      await openTab(ctx, "notifications");
      await shot(ctx, "settings-notifications");
    },
  },
  {
    name: "settings: from localhost the speaker outputs are listed",
    freshPage: true,
    engines: ["chromium"],
    async run(ctx) {
      const { page, assert } = ctx;
      const served = new URL(page.url());
      await page.goto(`http://localhost:${served.port}/`);
      try {
        await page.waitForSelector('[data-screen="login"]', { timeout: 8000 });
        await signedInUser(ctx, "lou", "Settings User");
        await fakeDevices(page);
        await openTab(ctx, "voice");
        await ctx.waitFor(async () => (await page.$$('[name="speaker"] option')).length > 1, { what: "the outputs listed" });
        assert.deepEqual(await page.$$eval('[name="speaker"] option', (os) => os.map((o) => o.value)), ["default", "test-out"]);
      } finally {
        // The scenarios after this one run on the page's usual origin.
        await page.goto(served.origin + "/");
        await page.waitForSelector("[data-screen]", { timeout: 8000 });
      }
    },
  },
  {
    name: "settings: the profile tab opens within 400 ms (median of five)",
    freshPage: true,
    async run(ctx) {
      const { page, assert } = ctx;
      await signedInUser(ctx, "tim", "Settings User");
      const times = [];
      for (let i = 0; i < 5; i++) {
        await goTo(ctx, "/friends");
        await ctx.waitFor(async () => (await page.$('[data-screen="settings"]')) === null, { what: "the settings window closed" });
        times.push(
          await page.evaluate(
            () =>
              new Promise((resolve) => {
                const started = performance.now();
                history.pushState({}, "", "/settings");
                window.dispatchEvent(new PopStateEvent("popstate"));
                const check = () => (document.querySelector('[data-screen="settings"] [data-tab="profile"]') ? resolve(performance.now() - started) : requestAnimationFrame(check));
                check();
              }),
          ),
        );
      }
      const median = [...times].sort((a, b) => a - b)[2];
      assert.ok(median <= 400, `the profile tab took ${median.toFixed(0)} ms (median of ${times.map((t) => t.toFixed(0)).join(", ")})`);
      return `profile tab: median ${median.toFixed(0)} ms of ${times.map((t) => t.toFixed(0)).join(", ")} ms`;
    },
  },
];
