// Server administration, invites, the public catalogue, the platform
// administration panel and the route table against the stand-in service:
// who may open a server's settings and what they see, the access section's
// default question and join link, 64-bit role masks and the refused ban
// duration, invite creation and the invite page's join, the catalogue's
// counts and tabs, the panel's load levels, blocking and its nine loads
// overlapping under a delay, and the guards and redirects of the routes.
import { PUBLIC_ORIGIN } from "../harness.mjs";
import { fill, goTo, pathOf, shot, signInPage, textOf, uploadAvatar, waitForPicture } from "../steps.mjs";

const BIT = (n) => 1n << BigInt(n);
const MANDATORY = BIT(0) | BIT(3);
const RAW_MASK = MANDATORY | BIT(1) | BIT(4) | BIT(24) | BIT(61);

const seedServer = (ctx, fields) => ctx.service.control("POST", "/admin/servers", fields);
const seedRecords = (ctx, fields) => ctx.service.control("POST", "/admin/records", fields);

async function signIn(ctx, login) {
  await goTo(ctx, "/login");
  await signInPage(ctx.page, login, "password123", { landing: true });
}

// Forgets the signed-in session and signs in as another user.
async function signInAnew(ctx, login) {
  await ctx.inPage((m) => {
    window.localStorage.clear();
    window.sessionStorage.clear();
    m.apiClient.resetApiClientState();
  });
  await ctx.reload();
  await ctx.useService();
  await signIn(ctx, login);
}

// The stand-in's captcha script in place of the real one.
async function useCaptcha(ctx) {
  await ctx.page.evaluate((url) => {
    Object.assign(window.__VL_DESKTOP_RUNTIME__.network, { smartCaptchaSiteKey: "e2e-site-key", smartCaptchaScriptURL: url });
  }, ctx.service.captchaScriptUrl);
}

async function user(ctx, login, fields = {}) {
  return ctx.service.addUser({ login, nickname: login[0].toUpperCase() + login.slice(1), ...fields });
}

async function waitForPath(ctx, path) {
  await ctx.waitFor(async () => (await pathOf(ctx.page)) === path, {
    timeoutMs: 8000,
    what: `the path ${path} (now ${await pathOf(ctx.page)}; ${await textOf(ctx.page, '[data-line="error"]')})`,
  });
}

async function waitForText(ctx, selector, text) {
  await ctx.waitFor(async () => (await textOf(ctx.page, selector)).includes(text), {
    timeoutMs: 8000,
    what: `"${text}" in ${selector} (now "${(await textOf(ctx.page, selector)).slice(0, 200)}")`,
  });
}

const journalOf = async (ctx, method, pathStart) =>
  (await ctx.service.journal()).filter((e) => e.method === method && e.path.startsWith(pathStart));

async function openSettings(ctx, serverId, section = "") {
  const path = `/hub/${serverId}/settings${section ? `/${section}` : ""}`;
  await goTo(ctx, path);
  try {
    await ctx.waitFor(async () => (await ctx.page.$('[data-screen="server-settings"]:not([data-state="loading"])')) !== null, { timeoutMs: 8000 });
  } catch {
    const seen = (await ctx.service.journal()).slice(-30).map((e) => `${e.method} ${e.path} ${e.status}`);
    throw new Error(`no settings window of ${path}: now ${await pathOf(ctx.page)} "${(await textOf(ctx.page, "main")).slice(0, 80)}"; last requests ${seen.join(", ")}`);
  }
}

// The owner "olga", a member with only BAN_MEMBERS and one without rights.
async function communityServer(ctx, extra = {}) {
  const owner = await user(ctx, "olga");
  const banner = await user(ctx, "boris");
  const plain = await user(ctx, "pavel", { status: "offline" });
  const server = await seedServer(ctx, {
    name: "Кофейня",
    tag: "CAFE",
    owner_id: owner.id,
    roles: [
      { id: "r-everyone", name: "@everyone", position: 0, permissions: 9 },
      { id: "r-ban", name: "Банщик", position: 1, permissions: String(MANDATORY | BIT(24)) },
      { id: "r-wide", name: "Wide", position: 2, permissions: String(MANDATORY | BIT(60)), color: "#112233" },
      { id: "r-admin", name: "Admin", position: 3, permissions: String(MANDATORY | BIT(21) | BIT(22)), color: "#aa0000" },
      // Answered as a bare JSON integer, which no JavaScript number holds exactly.
      { id: "r-raw", name: "Raw", position: 4, permissions: String(RAW_MASK), permissions_as_json_number: true },
    ],
    members: [{ user_id: banner.id, role_ids: ["r-ban"] }, { user_id: plain.id }],
    ...extra,
  });
  return { owner, banner, plain, server };
}

// The community server with its owner signed in on one section of its settings; the server.
async function ownerOnSettings(ctx, section, extra = {}) {
  const { server } = await communityServer(ctx, extra);
  await signIn(ctx, "olga");
  await openSettings(ctx, server.id, section);
  return server;
}

export default [
  {
    name: "admin: signed out, the friend invite asks to sign in and an invitation opens",
    freshPage: true,
    async run(ctx) {
      await ctx.useService();
      const { server } = await communityServer(ctx);
      await goTo(ctx, "/friends/add/x");
      await waitForPath(ctx, "/login");
      await goTo(ctx, `/invites/${server.access_code}`);
      await ctx.page.waitForSelector('[data-screen="invite"][data-state="ready"]', { timeout: 8000 });
      await waitForText(ctx, "[data-invite-server]", "Кофейня");
      await waitForText(ctx, '[data-screen="invite"]', "Чтобы принять приглашение, необходимо авторизоваться");
      await goTo(ctx, "/foo");
      await waitForPath(ctx, "/login");
    },
  },
  {
    name: "admin: signed in, /login lands on the first server's channel, none on /hub/welcome, a failing list on /friends",
    freshPage: true,
    async run(ctx) {
      await ctx.useService();
      const lone = await user(ctx, "lena");
      await signIn(ctx, "lena");
      await waitForPath(ctx, "/hub/welcome");
      await ctx.service.fault({ method: "GET", path: "/servers", status: 500, body: { error: { message: "boom" } } });
      await goTo(ctx, "/hub");
      await waitForPath(ctx, "/friends");
      const server = await seedServer(ctx, { name: "Первый", owner_id: lone.id, channels: [{ id: "voice-1", type: "voice", name: "Голос", position: 0 }, { id: "text-1", type: "text", name: "general", position: 1 }] });
      await goTo(ctx, "/login");
      await waitForPath(ctx, `/hub/${server.id}/channel/text-1`);
      await goTo(ctx, "/foo");
      await waitForPath(ctx, `/hub/${server.id}/channel/text-1`);
    },
  },
  {
    name: "admin: a blocked account sees its notice on guarded paths and on /login",
    freshPage: true,
    async run(ctx) {
      await ctx.useService();
      const u = await user(ctx, "bella");
      await signIn(ctx, "bella");
      await ctx.service.updateUser({ id: u.id, blocked: true, blockReason: "спам" });
      await goTo(ctx, "/hub");
      try {
        await ctx.page.waitForSelector('[data-screen="account-blocked"]', { timeout: 8000 });
      } catch {
        const seen = (await ctx.service.journal()).slice(-30).map((e) => `${e.method} ${e.path} ${e.status}`);
        throw new Error(`no blocked screen: now ${await pathOf(ctx.page)} "${(await textOf(ctx.page, "main")).slice(0, 80)}"; last requests ${seen.join(", ")}`);
      }
      for (const path of ["/settings", "/friends/add/x", "/login", "/hub/discover"]) {
        await goTo(ctx, path);
        await waitForText(ctx, '[data-screen="account-blocked"]', "Аккаунт временно недоступен");
      }
    },
  },
  {
    name: "admin: inside the desktop program the legal link reaches the link opener and the window stays",
    engines: ["desktop"],
    freshPage: true,
    async run(ctx) {
      await ctx.useService();
      const before = ctx.desktop.openedLinks().length;
      await goTo(ctx, "/legal/terms");
      await ctx.waitFor(() => ctx.desktop.openedLinks().length > before, { timeoutMs: 8000, what: "the link opener called" });
      const opened = ctx.desktop.openedLinks().slice(before);
      ctx.assert.ok(opened.some((l) => l.endsWith("/legal/terms")), `opened: ${opened.join(", ")}`);
      await ctx.waitFor(async () => !(await pathOf(ctx.page)).startsWith("/legal"), { what: "the page leaving the legal path" });
      ctx.assert.ok(ctx.page.url().startsWith("vlshell:"), `the window left the program: ${ctx.page.url()}`);
    },
  },
  {
    name: "admin: who may open the window, an unknown id, and the owner's deletion word",
    freshPage: true,
    async run(ctx) {
      const { page, assert } = ctx;
      await ctx.useService();
      const { server } = await communityServer(ctx);
      await signIn(ctx, "boris");
      await openSettings(ctx, server.id);
      assert.equal(await page.$('[name="section-invites"]'), null, "a BAN_MEMBERS member sees the invites section");
      assert.ok(await page.$('[name="section-bans"]'));
      assert.ok(await page.$eval('[name="delete-server"]', (b) => b.disabled));
      await openSettings(ctx, "abc");
      await waitForText(ctx, '[data-screen="server-settings"]', "Сервер не найден");

      await signInAnew(ctx, "pavel");
      await openSettings(ctx, server.id);
      await waitForText(ctx, '[data-screen="server-settings"][data-state="denied"]', "Нет доступа");

      await signInAnew(ctx, "olga");
      await openSettings(ctx, server.id, "subscription");
      await page.waitForSelector('[data-section-body="subscription"] [data-section="subscription"][data-plan="free"]', { timeout: 8000 });
      await shot(ctx, "admin-subscription");
      await openSettings(ctx, server.id);
      assert.ok(await page.$('[name="section-invites"]'));
      await shot(ctx, "admin-overview");
      await page.click('[name="delete-server"]');
      await page.waitForSelector('[name="delete-word"]');
      await page.type('[name="delete-word"]', "удалить ");
      assert.equal(await page.$eval('[name="delete-confirm"]', (b) => b.disabled), false, "the word did not enable deletion");
      await page.click('[name="delete-confirm"]');
      await waitForPath(ctx, "/hub/welcome");
      assert.equal((await journalOf(ctx, "DELETE", `/servers/${server.id}`)).length, 1);
    },
  },
  {
    name: "admin: access keeps the default question, saves, and the join link is for other people",
    freshPage: true,
    async run(ctx) {
      const { page, assert } = ctx;
      await ctx.useService();
      const server = await ownerOnSettings(ctx, "access", {
        access: { access_mode: "application", questions: [{ id: "q1", kind: "short_text", prompt: "Откуда вы?", required: true, options: [] }] },
      });
      await page.waitForSelector('[name="question-remove-0"]', { timeout: 8000 });
      await page.click('[name="question-remove-0"]');
      await ctx.waitFor(async () => (await page.$eval('[name="question-prompt-0"]', (el) => el.value)) === "Почему вы хотите присоединиться к серверу?", { what: "the default question" });
      await ctx.service.clearJournal();
      await page.click('[name="access-save"]');
      await waitForText(ctx, '[data-line="success"][data-block="access"]', "Настройки доступности сохранены.");
      const [put] = await journalOf(ctx, "PUT", `/servers/${server.id}/access-settings`);
      assert.deepEqual(put.body.questions.map((q) => [q.kind, q.prompt, q.required]), [["short_text", "Почему вы хотите присоединиться к серверу?", true]]);
      const link = await page.$eval('[name="join-link"]', (el) => el.value);
      const origin = ctx.engine === "desktop" ? PUBLIC_ORIGIN : ctx.service.origin;
      assert.ok(link.startsWith(`${origin}/invites/`), `join link ${link}`);
      await shot(ctx, "admin-access");
    },
  },
  {
    name: "admin: role masks beyond 53 bits, the two special roles, the colour check and the ban duration",
    freshPage: true,
    async run(ctx) {
      const { page, assert } = ctx;
      await ctx.useService();
      const server = await ownerOnSettings(ctx, "roles");
      await page.waitForSelector('[data-role="Wide"]', { timeout: 8000 });
      const edit = async (role) => {
        await page.click(`[data-role="${role}"] [name="role-edit"]`);
        await page.waitForSelector('[data-dialog="role-editor"]');
      };
      // The editor closes once the service has answered the save.
      const saveAndWait = async (text) => {
        await page.click('[name="role-save"]');
        await ctx.waitFor(async () => (await page.$('[data-dialog="role-editor"]')) === null, { what: "the role editor closed" });
        await waitForText(ctx, '[data-line="success"][data-block="roles"]', text);
      };
      const lastPatch = async (roleId) => (await journalOf(ctx, "PATCH", `/servers/${server.id}/roles/${roleId}`)).pop();

      await edit("Wide");
      await saveAndWait("Роль обновлена");
      const wide = await lastPatch("r-wide");
      assert.equal(typeof wide.body.permissions, "string");
      assert.equal(BigInt(wide.body.permissions), MANDATORY | BIT(60));

      // A mask sent as a JSON number above 2^53 shows its own bits and goes back digit for digit.
      await edit("Raw");
      await page.click('[name="role-tab-rights"]');
      const rights = await page.$$eval('[data-role-tab="rights"] input[type="checkbox"]', (boxes) => boxes.filter((b) => b.checked).map((b) => b.name));
      assert.deepEqual(rights.sort(), ["bit-ATTACH_FILES", "bit-BAN_MEMBERS", "bit-READ_MESSAGE_HISTORY", "bit-SEND_MESSAGES", "bit-VIEW_CHANNEL"]);
      await shot(ctx, "admin-role-wide-rights");
      await saveAndWait("Роль обновлена");
      assert.equal((await lastPatch("r-raw")).body.permissions, RAW_MASK.toString());

      await edit("@everyone");
      await saveAndWait("Роль обновлена");
      assert.equal("name" in (await lastPatch("r-everyone")).body, false, "@everyone sent a name");
      await edit("Admin");
      await saveAndWait("Роль обновлена");
      const admin = (await lastPatch("r-admin")).body;
      assert.equal("permissions" in admin, false, "Admin sent permissions");

      await edit("Wide");
      await fill(page, '[name="role-color"]', "#12345");
      await page.click('[name="role-save"]');
      await waitForText(ctx, '[data-line="error"][data-block="role-editor"]', "Цвет должен быть в формате #RRGGBB");
      await shot(ctx, "admin-roles");
      // A click beside the edited form asks before its changes are lost.
      await page.click(".vl-admin-backdrop", { offset: { x: 5, y: 5 } });
      await page.waitForSelector("[data-discard-question]", { timeout: 5000 });
      await shot(ctx, "admin-role-discard");
      await page.click('[name="discard-confirm"]');
      await ctx.waitFor(async () => (await page.$('[data-dialog="role-editor"]')) === null, { what: "the edited role editor discarded" });

      // A member's uploaded avatar is drawn from the address the service names it by.
      const pavel = await ctx.service.updateUser({ login: "pavel" });
      await uploadAvatar(ctx.service, pavel.id, { width: 80, height: 60 });
      await openSettings(ctx, server.id, "members");
      await page.waitForSelector('[data-member] [name="member-ban"]', { timeout: 8000 });
      await waitForPicture(ctx, page, `[data-member="${pavel.id}"] img.vl-admin-avatar`, { width: 80, height: 60 }, "the uploaded avatar drawn in the members list");
      await shot(ctx, "admin-members-avatar");
      const target = await page.$eval('[data-member]:not([data-member=""]) [name="member-ban"]', (b) => b.closest("[data-member]").getAttribute("data-member"));
      const row = `[data-member="${target}"]`;
      await ctx.service.clearJournal();
      await page.click(`${row} [name="member-ban"]`);
      await fill(page, '[name="ban-duration"]', "1ч");
      await page.click('[name="ban-confirm"]');
      await ctx.page.waitForSelector('[data-line="error"][data-block="ban"]', { timeout: 5000 });
      assert.equal((await journalOf(ctx, "POST", `/servers/${server.id}/bans/`)).length, 0, "a ban of 1ч was sent");
      await fill(page, '[name="ban-duration"]', "0");
      await page.type('[name="ban-reason"]', "spam");
      await page.click('[name="ban-confirm"]');
      await page.waitForSelector(`${row} [data-banned]`, { timeout: 8000 });
      const title = await page.$eval(`${row} [data-banned]`, (el) => el.getAttribute("title"));
      assert.ok(title.includes("пермабан"), title);
      const [ban] = await journalOf(ctx, "POST", `/servers/${server.id}/bans/`);
      assert.deepEqual(ban.body, { duration_seconds: 0, reason: "spam" });
    },
  },
  {
    name: "admin: invites are created, the used-up one shows 0 left, and the invite page joins or reports the ban",
    freshPage: true,
    async run(ctx) {
      const { page, assert } = ctx;
      await ctx.useService();
      const guest = await user(ctx, "gena");
      const spammer = await user(ctx, "sasha");
      const server = await ownerOnSettings(ctx, "invites", {
        channels: [{ id: "ch-news", type: "text", name: "news", position: 0 }, { id: "ch-general", type: "text", name: "general", position: 1 }],
        invites: [{ code: "fullcode", max_uses: 5, uses: 7 }, { code: "opencode" }],
        bans: [{ user_id: spammer.id, reason: "spam" }],
      });
      await page.waitForSelector('[data-invite="fullcode"]', { timeout: 8000 });
      assert.equal(await page.$eval('[data-invite="fullcode"]', (el) => el.getAttribute("data-remaining")), "0");

      await ctx.service.clearJournal();
      await page.click('[name="expiry-clear"]');
      await fill(page, '[name="invite-max-uses"]', "0");
      await page.click('[name="invite-create"]');
      await waitForText(ctx, '[data-line="success"][data-block="invites"]', "Приглашение создано");
      const [created] = await journalOf(ctx, "POST", `/servers/${server.id}/invites`);
      assert.deepEqual(created.body, {});

      await shot(ctx, "admin-invites");

      await goTo(ctx, "/invites/fullcode");
      await waitForText(ctx, '[data-screen="invite"]', "По этой ссылке вступило максимальное количество человек.");
      assert.ok(await page.$eval('[name="invite-join"]', (b) => b.disabled));
      await shot(ctx, "admin-invite-page");

      await signInAnew(ctx, "sasha");
      await useCaptcha(ctx);
      await goTo(ctx, "/invites/opencode");
      await page.waitForSelector('[name="invite-join"]:not([disabled])', { timeout: 8000 });
      await page.click('[name="invite-join"]');
      await waitForText(ctx, '[data-line="error"][data-block="invite"]', "Вы заблокированы на сервере. Причина: spam");

      await signInAnew(ctx, "gena");
      await useCaptcha(ctx);
      await ctx.service.demandCaptcha({ method: "POST", path: "/invites/opencode/accept", count: 1, mode: "invisible" });
      await goTo(ctx, "/invites/opencode");
      await page.waitForSelector('[name="invite-join"]:not([disabled])', { timeout: 8000 });
      await page.click('[name="invite-join"]');
      await waitForPath(ctx, `/hub/${server.id}/channel/ch-general`);
      const accepts = await journalOf(ctx, "POST", "/invites/opencode/accept");
      assert.equal(accepts.at(-1).status, 200);
      assert.equal(accepts.at(-1).headers["x-captcha-mode"], "invisible");
      assert.ok(guest.id);
    },
  },
  {
    name: "admin: the past expiry is refused before any request",
    freshPage: true,
    async run(ctx) {
      const { page, assert } = ctx;
      await ctx.useService();
      const server = await ownerOnSettings(ctx, "invites");
      await page.waitForSelector('[name="invite-create"]', { timeout: 8000 });
      // Today's date with an hour two hours ago, through the calendar and the
      // hour menu. The page runs in a whole-hour zone where it is about noon
      // now, so that two hours ago is today whatever the machine's clock says.
      const pad = (n) => String(n).padStart(2, "0");
      const east = 12 - new Date().getUTCHours();
      const zone = east === 0 ? "Etc/GMT" : `Etc/GMT${east > 0 ? "-" : "+"}${Math.abs(east)}`;
      const pastHour = (new Date().getUTCHours() + east - 2 + 24) % 24;
      await page.emulateTimezone(zone);
      try {
        await page.click(".vl-calendar-field");
        await page.waitForSelector('.vl-calendar-day[data-today="true"]', { timeout: 5000 });
        await page.click('.vl-calendar-day[data-today="true"]');
        await page.click(".vl-calendar-actions .vl-button-primary");
        await page.select('[name="expiry-hour"]', pad(pastHour));
        await page.select('[name="expiry-minute"]', "00");
        await ctx.service.clearJournal();
        await page.click('[name="invite-create"]');
        await waitForText(ctx, '[data-line="error"][data-block="invites"]', "Дата окончания должна быть в будущем");
        assert.equal((await journalOf(ctx, "POST", `/servers/${server.id}/invites`)).length, 0);
      } finally {
        await page.emulateTimezone();
      }
    },
  },
  {
    name: "admin: the catalogue counts its servers in Russian and the new tab reverses the answer",
    freshPage: true,
    async run(ctx) {
      const { page, assert } = ctx;
      await ctx.useService();
      const viewer = await user(ctx, "vera");
      const owner = await user(ctx, "oleg");
      await seedRecords(ctx, { categories: [{ id: "games", name: "Игры", description: "Игровые", server_count: 12 }] });
      for (let i = 0; i < 111; i++) {
        await seedServer(ctx, { name: `Сервер ${String(i).padStart(3, "0")}`, owner_id: owner.id, public: true, public_category_id: i < 12 ? "games" : null, featured: i < 21, member_count: i });
      }
      await signIn(ctx, "vera");
      await goTo(ctx, "/hub/discover");
      await page.waitForSelector("[data-server-list] [data-server]", { timeout: 10000 });
      await waitForText(ctx, "[data-server-count]", "111 серверов");
      await page.click('[name="tab-featured"]');
      await waitForText(ctx, "[data-server-count]", "21 сервер");
      assert.equal(await textOf(page, "[data-server-count]"), "21 сервер");
      await page.click('[name="tab-home"]');
      await page.select('[name="discovery-category"]', "games");
      await waitForText(ctx, "[data-server-count]", "12 серверов");
      await page.select('[name="discovery-category"]', "all");
      const order = () => page.$$eval("[data-server-list] [data-server] strong", (els) => els.map((e) => e.textContent));
      const home = await order();
      await page.click('[name="tab-new"]');
      await ctx.waitFor(async () => (await order())[0] !== home[0], { what: "the new tab's order" });
      assert.deepEqual(await order(), [...home].reverse());
      await page.click('[name="tab-home"]');
      await shot(ctx, "admin-discovery");
      await ctx.waitFor(
        async () => (await page.$$eval(".vl-discovery-showcase button", (els) => els.map((e) => e.textContent?.trim()))).includes("Поддержать проект"),
        { timeoutMs: 5000, what: "the showcase's donation button" },
      );
      assert.ok(viewer.id);
    },
  },
  {
    name: "admin: the panel's load levels, blocking with a reason, and its nine loads overlapping under a 300 ms delay",
    freshPage: true,
    async run(ctx) {
      const { page, assert } = ctx;
      await ctx.useService();
      const staff = await user(ctx, "stas");
      await ctx.service.updateUser({ id: staff.id, staff: true });
      const target = await user(ctx, "troll");
      await seedRecords(ctx, { summary: { db_pool: { max: 12, acquired: 12, idle: 0 } } });
      await signIn(ctx, "stas");
      await goTo(ctx, "/settings?tab=admin");
      await page.waitForSelector('[data-panel="platform-admin"][data-state="ready"]', { timeout: 10000 });
      await waitForText(ctx, '[data-metric="database"] [data-level]', "Высокая");

      await page.click(`[name="admin-user-result"][data-user="Troll"]`);
      await page.type('[name="admin-user-reason"]', "   ");
      assert.ok(await page.$eval('[name="admin-user-block"]', (b) => b.disabled), "a blank reason enabled blocking");
      await fill(page, '[name="admin-user-reason"]', "флуд");
      await page.click('[name="admin-user-block"]');
      await waitForText(ctx, '[data-line="success"][data-block="platform-admin"]', "Пользователь Troll заблокирован.");
      await waitForText(ctx, '[data-user-block="Troll"]', "флуд");
      assert.ok(target.id);

      await seedRecords(ctx, { summary: { db_pool: { max: 12, acquired: 7, idle: 5 } } });
      await page.click('[name="admin-refresh"]');
      await waitForText(ctx, '[data-metric="database"] [data-level]', "Низкая");
      await shot(ctx, "admin-panel");

      // Every request 300 ms late: the panel opened anew waits for all nine
      // together, not one after another.
      await goTo(ctx, "/settings?tab=profile");
      await ctx.service.settings({ requestDelayMs: 300 });
      await ctx.service.clearJournal();
      await page.evaluate(() => {
        window.__panelTimes = {};
        const seen = () => {
          const panel = document.querySelector('[data-panel="platform-admin"]');
          if (!panel) return;
          const state = panel.getAttribute("data-state");
          if (!window.__panelTimes[state]) window.__panelTimes[state] = performance.now();
        };
        window.__panelObserver = new MutationObserver(seen);
        window.__panelObserver.observe(document.body, { subtree: true, childList: true, attributes: true, attributeFilter: ["data-state"] });
      });
      await goTo(ctx, "/settings?tab=admin");
      await page.waitForSelector('[data-panel="platform-admin"][data-state="ready"]', { timeout: 10000 });
      const times = await page.evaluate(() => {
        window.__panelObserver.disconnect();
        return window.__panelTimes;
      });
      await ctx.service.settings({ requestDelayMs: 0 });
      const ms = Math.round(times.ready - times.loading);
      const loads = (await ctx.service.journal()).filter((e) => e.method === "GET" && (e.path.startsWith("/platform-admin/") || e.path === "/feedback/admin"));
      const spread = Math.max(...loads.map((e) => e.at)) - Math.min(...loads.map((e) => e.at));
      assert.equal(loads.length, 9, loads.map((e) => e.path).join(", "));
      // The browser opens at most six connections to one host, so there the
      // nine requests go out in two waves; the desktop program's native HTTP
      // sends all nine at once.
      const waves = ctx.engine === "desktop" ? 1 : 2;
      assert.ok(spread < 300 * waves, `the nine loads answered ${spread} ms apart: they did not overlap`);
      assert.ok(ms < 300 * waves + 300, `the panel took ${ms} ms with 300 ms per request`);
      return `panel ready ${ms} ms after it opened with every request delayed 300 ms (nine loads answered within ${spread} ms)`;
    },
  },
];
