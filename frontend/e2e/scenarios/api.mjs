// The API client against the stand-in service: token refresh, sign-out on a
// refused refresh, the blocked account, Russian error texts and the captcha.

// Signs a user in on the service side and hands the page its tokens.
async function signedIn(ctx, { expired = false } = {}) {
  const user = await ctx.service.addUser({ login: "alice", nickname: "Alice" });
  const tokens = await ctx.service.session(user.id);
  await ctx.useService();
  await ctx.inPage(
    (m, access, refresh) => {
      m.apiClient.setAccessToken(access);
      m.apiClient.storeRefreshToken(refresh);
    },
    tokens.accessToken,
    tokens.refreshToken,
  );
  if (expired) await ctx.service.expireAccessTokens(user.id);
  await ctx.service.clearJournal();
  return { user, tokens };
}

const calls = (journal, method, path) => journal.filter((e) => e.method === method && e.path === path);

export default [
  {
    name: "an expired access token is refreshed once for three concurrent callers",
    async run(ctx) {
      const { user } = await signedIn(ctx, { expired: true });
      const answers = await ctx.inPage((m) =>
        Promise.all([1, 2, 3].map(() => m.apiClient.apiRequest("/users/me").then((u) => u.id))),
      );
      ctx.assert.deepEqual(answers, [user.id, user.id, user.id]);
      const journal = await ctx.service.journal();
      ctx.assert.equal(calls(journal, "POST", "/auth/refresh").length, 1, "one refresh for all three");
      const me = calls(journal, "GET", "/users/me");
      ctx.assert.equal(me.filter((e) => e.status === 401).length, 3);
      ctx.assert.equal(me.filter((e) => e.status === 200).length, 3);
      if (ctx.engine === "desktop") {
        // Inside the desktop program the host performs API requests natively:
        // no web-view Origin reaches the service.
        ctx.assert.deepEqual(me.filter((e) => e.headers.origin), [], "API requests go through the host");
      }
      const stored = await ctx.page.evaluate(() => window.localStorage.getItem("vl:refreshToken"));
      ctx.assert.ok(stored && stored.startsWith("rt-"), "the rotated refresh token is stored");
    },
  },
  {
    name: "a refresh refused twice signs the user out and raises the invalid-session event once",
    async run(ctx) {
      await signedIn(ctx, { expired: true });
      await ctx.service.fault({ method: "POST", path: "/auth/refresh", status: 401, body: { error: { code: "unauthorized", message: "invalid token" } }, count: 5 });
      const outcome = await ctx.inPage(async (m) => {
        let events = 0;
        window.addEventListener("vl:auth:invalid", () => (events += 1));
        const errors = [];
        for (const _ of [1, 2]) {
          try {
            await m.apiClient.apiRequest("/users/me");
          } catch (err) {
            errors.push(err.message);
          }
        }
        return {
          events,
          errors,
          refresh: window.localStorage.getItem("vl:refreshToken"),
          access: m.apiClient.getAccessToken(),
          invalid: m.apiClient.isAuthInvalid(),
        };
      });
      ctx.assert.deepEqual(outcome.errors, ["UNAUTHORIZED", "UNAUTHORIZED"]);
      ctx.assert.equal(outcome.events, 1);
      ctx.assert.equal(outcome.refresh, null);
      ctx.assert.equal(outcome.access, null);
      ctx.assert.equal(outcome.invalid, true);
      const journal = await ctx.service.journal();
      ctx.assert.equal(calls(journal, "POST", "/auth/refresh").length, 2, "the refused refresh is tried twice");
    },
  },
  {
    name: "a refresh that fails with a server error keeps the refresh token",
    async run(ctx) {
      const { tokens } = await signedIn(ctx, { expired: true });
      await ctx.service.fault({ method: "POST", path: "/auth/refresh", status: 502, body: "bad gateway" });
      const outcome = await ctx.inPage(async (m) => {
        let message = "";
        try {
          await m.apiClient.apiRequest("/users/me");
        } catch (err) {
          message = err.message;
        }
        return { message, refresh: window.localStorage.getItem("vl:refreshToken"), access: m.apiClient.getAccessToken() };
      });
      ctx.assert.equal(outcome.message, "REFRESH_TEMPORARY_FAILED");
      ctx.assert.equal(outcome.refresh, tokens.refreshToken);
      ctx.assert.equal(outcome.access, null);
      // The next request refreshes again and goes through.
      const id = await ctx.inPage((m) => m.apiClient.apiRequest("/users/me").then((u) => u.id));
      ctx.assert.ok(id);
    },
  },
  {
    name: "a blocked-account 403 clears both tokens and shows the blocked state",
    async run(ctx) {
      const { user } = await signedIn(ctx);
      await ctx.service.updateUser({ id: user.id, blocked: true });
      const outcome = await ctx.inPage(async (m) => {
        let status = 0;
        try {
          await m.apiClient.apiRequest("/users/me");
        } catch (err) {
          status = err.status;
        }
        return { status, refresh: window.localStorage.getItem("vl:refreshToken"), access: m.apiClient.getAccessToken() };
      });
      ctx.assert.deepEqual(outcome, { status: 403, refresh: null, access: null });
      await ctx.page.waitForSelector('[data-screen="account-blocked"]', { timeout: 5000 });
      const text = await ctx.page.$eval('[data-screen="account-blocked"]', (el) => el.textContent);
      ctx.assert.ok(text.includes("Аккаунт временно недоступен"));
      ctx.assert.ok(text.includes("account blocked by platform administration"));
      const journal = await ctx.service.journal();
      ctx.assert.equal(calls(journal, "POST", "/auth/refresh").length, 0, "a blocked account is never refreshed");
    },
  },
  {
    name: "service errors with English messages or codes show Russian texts",
    async run(ctx) {
      await signedIn(ctx);
      const cases = [
        [{ status: 401, body: { error: { code: "invalid_credentials", message: "invalid credentials" } } }, "/auth/login", "Неверный логин, email или пароль."],
        [{ status: 400, body: { error: { code: "bad_request", message: "Color must be #rrggbb" } } }, "/users/me", "Цвет должен быть в формате #RRGGBB."],
        [{ status: 429, body: { error: { code: "captcha_failed" } } }, "/users/me", "Проверка капчей не прошла. Попробуйте ещё раз."],
        [{ status: 409, body: { error: { code: "x", message: "some new conflict" } } }, "/users/me", "Действие нельзя выполнить из-за конфликта данных."],
        [{ status: 503, body: "upstream down", contentType: "text/plain" }, "/users/me", "Сервис временно недоступен. Попробуйте позже."],
        [{ status: 400, body: { error: { message: "Канал уже существует" } } }, "/users/me", "Канал уже существует"],
        [{ status: 403, body: { error: { message: "banned: spam" } } }, "/users/me", "Доступ ограничен из-за блокировки."],
      ];
      for (const [fault, path, expected] of cases) {
        const method = path === "/auth/login" ? "POST" : "GET";
        await ctx.service.fault({ method, path, ...fault });
        const message = await ctx.inPage(
          (m, p, verb) =>
            m.apiClient.apiRequest(p, verb === "POST" ? { method: "POST", body: "{}" } : {}).then(
              () => "resolved",
              (err) => err.message,
            ),
          path,
          method,
        );
        ctx.assert.equal(message, expected, `${fault.status} ${JSON.stringify(fault.body)}`);
      }
    },
  },
  {
    name: "a captcha demand loads the captcha script once and retries with its token headers",
    async run(ctx) {
      await ctx.useService();
      await ctx.page.evaluate((url) => {
        Object.assign(window.__VL_DESKTOP_RUNTIME__.network, { smartCaptchaSiteKey: "e2e-site-key", smartCaptchaScriptURL: url });
      }, ctx.service.captchaScriptUrl);
      await ctx.service.demandCaptcha({ method: "POST", path: "/users/register", count: 2 });
      const outcome = await ctx.inPage(async (m) => {
        const register = async (login) => {
          const body = JSON.stringify({ login, nickname: login, email: `${login}@example.test`, password: "password123" });
          try {
            return await m.apiClient.apiRequest("/users/register", { method: "POST", body });
          } catch (err) {
            const record = m.antiAbuse.parseAntiAbuseError(err);
            if (record?.code !== "captcha_required") throw err;
            const captchaToken = await m.captcha.runInvisibleCaptcha("invisible");
            return m.apiClient.apiRequest("/users/register", { method: "POST", body, antiAbuse: { captchaToken, captchaMode: "invisible" } });
          }
        };
        const first = await register("bob");
        const second = await register("carol");
        return {
          logins: [first.login, second.login],
          loads: window.__fakeCaptchaLoads,
          scripts: document.querySelectorAll('script[data-smartcaptcha="true"]').length,
        };
      });
      ctx.assert.deepEqual(outcome, { logins: ["bob", "carol"], loads: 1, scripts: 1 });
      const journal = await ctx.service.journal();
      ctx.assert.equal(journal.filter((e) => e.path === "/__captcha/captcha.js").length, 1);
      const registers = calls(journal, "POST", "/users/register");
      ctx.assert.deepEqual(registers.map((e) => e.status), [403, 201, 403, 201]);
      for (const retried of registers.filter((e) => e.status === 201)) {
        ctx.assert.match(retried.headers["x-captcha-token"], /^fake-captcha-token-/);
        ctx.assert.equal(retried.headers["x-captcha-mode"], "invisible");
      }
      ctx.assert.ok(registers.every((e) => e.headers["x-device-id"]), "every request names the device");
    },
  },
  {
    name: "a stored refresh token restores the session at start",
    freshPage: true,
    async run(ctx) {
      const user = await ctx.service.addUser({ login: "dana", nickname: "Dana" });
      const tokens = await ctx.service.session(user.id);
      const api = await ctx.inPage((m) => m.apiClient.getApiBaseUrl());
      ctx.assert.ok(api.startsWith(ctx.service.origin), `the start-up record points the page at ${api}, not at the stand-in service`);
      await ctx.page.evaluate((t) => window.localStorage.setItem("vl:refreshToken", t), tokens.refreshToken);
      await ctx.reload();
      await ctx.page.waitForSelector('[data-screen="signed-in"]', { timeout: 5000 });
      await ctx.page.waitForFunction(() => location.pathname !== "/" && location.pathname !== "/hub", { timeout: 5000 });
      await ctx.page.evaluate(() => {
        history.pushState({}, "", "/friends");
        window.dispatchEvent(new PopStateEvent("popstate"));
      });
      await ctx.page.waitForSelector('[data-screen="signed-in"] [data-part="user-panel"]', { timeout: 5000 });
      const text = await ctx.page.$eval('[data-screen="signed-in"]', (el) => el.textContent);
      ctx.assert.ok(text.includes("Dana"));
    },
  },
];
