import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { antiAbuseMessage, parseAntiAbuseError } from "./antiAbuse";
import {
  CAPTCHA_RUN_WAIT_MS,
  CAPTCHA_SCRIPT_WAIT_MS,
  loadSmartCaptcha,
  resetSmartCaptchaLoad,
  runInvisibleCaptcha,
} from "./captcha";
import {
  SESSION_CHANGED,
  apiRequest,
  clearRefreshToken,
  getAccessToken,
  getAccessTokenExpiry,
  getDeviceId,
  getValidAccessToken,
  isAuthInvalid,
  onAuthSessionChange,
  readRefreshToken,
  refreshAccessToken,
  resetApiClientState,
  setAccessToken,
  storeRefreshToken,
  toAbsoluteApiUrl,
} from "./client";
import {
  ApiError,
  isAccountBlockedError,
  isAuthError,
  isForbiddenOrNotFound,
  isNotFoundOrNotAllowed,
  userMessageFor,
} from "./errors";
import { pageEventNames } from "../pageEvents";

const API = "https://api.test";

function json(status: number, body: unknown) {
  return new Response(status === 204 ? null : JSON.stringify(body), {
    status,
    headers: { "Content-Type": "application/json" },
  });
}

function setRuntime(network: Record<string, string>, environment = "production") {
  window.__VL_DESKTOP_RUNTIME__ = {
    platform: "browser",
    environment,
    network: { apiBaseUrl: API, ...network } as never,
    appVersion: "",
    appCommit: "",
    appBuildTime: "",
    launchOnStartup: false,
    todo: {},
  };
}

type Route = (url: string, init: RequestInit) => Response | Promise<Response>;
let fetchMock: ReturnType<typeof vi.fn>;
function serve(route: Route) {
  fetchMock = vi.fn(async (input: RequestInfo | URL, init: RequestInit = {}) => route(String(input), init));
  vi.stubGlobal("fetch", fetchMock);
}
const callsTo = (path: string) => fetchMock.mock.calls.filter(([url]) => String(url) === API + path);

beforeEach(() => {
  resetApiClientState();
  window.localStorage.clear();
  setRuntime({});
});

afterEach(() => {
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

describe("requests", () => {
  it("sends the JSON type, device id, captcha headers and bearer token; 204 gives nothing", async () => {
    setAccessToken("at-1");
    serve(() => json(204, null));
    await expect(
      apiRequest("/things", { method: "POST", body: "{}", antiAbuse: { captchaToken: "tok", captchaMode: "forced" } }),
    ).resolves.toBeUndefined();
    const headers = new Headers(fetchMock.mock.calls[0][1].headers);
    expect(Object.fromEntries(headers)).toEqual({
      authorization: "Bearer at-1",
      "content-type": "application/json",
      "x-captcha-mode": "forced",
      "x-captcha-token": "tok",
      "x-device-id": window.localStorage.getItem("vl:device-id"),
    });
  });

  it("does not refresh on an auth path, nor on a 403 with an empty body", async () => {
    storeRefreshToken("rt");
    setAccessToken("at");
    serve((url) =>
      url.endsWith("/auth/login")
        ? json(401, { error: { message: "invalid credentials" } })
        : new Response("", { status: 403 }),
    );
    await expect(apiRequest("/auth/login", { method: "POST" })).rejects.toMatchObject({
      name: "ApiError",
      status: 401,
      message: "Неверный логин, email или пароль.",
    });
    await expect(apiRequest("/servers")).rejects.toMatchObject({ status: 403, rawMessage: "HTTP 403" });
    expect(callsTo("/auth/refresh")).toHaveLength(0);
  });

  it("a blocked 403 is only handled for a request that carried a token", async () => {
    const blocked = vi.fn();
    window.addEventListener(pageEventNames.authBlocked, blocked);
    storeRefreshToken("rt");
    serve(() => json(403, { error: { message: "Account blocked by platform administration" } }));
    await expect(apiRequest("/servers")).rejects.toBeInstanceOf(ApiError);
    expect(blocked).not.toHaveBeenCalled();
    expect(readRefreshToken()).toBe("rt");
    setAccessToken("at");
    await expect(apiRequest("/servers")).rejects.toSatisfy(isAccountBlockedError);
    expect(blocked).toHaveBeenCalledTimes(1);
    expect([getAccessToken(), readRefreshToken()]).toEqual([null, null]);
    window.removeEventListener(pageEventNames.authBlocked, blocked);
  });

  it("a request that gets no answer fails with the user text, not the transport's words; an abort stays an abort", async () => {
    const transportTexts = [
      'perform request: Post "https://api.test/channels/1/messages": EOF',
      'perform request: Post "https://api.test/channels/1/messages": context deadline exceeded (Client.Timeout exceeded while awaiting headers)',
    ];
    for (const text of transportTexts) {
      serve(() => Promise.reject(new Error(text)));
      const failure = apiRequest("/channels/1/messages", { method: "POST", body: "{}" });
      await expect(failure).rejects.toBeInstanceOf(ApiError);
      await expect(failure).rejects.toMatchObject({ message: "Не удалось выполнить действие.", status: 0, rawMessage: text });
    }
    serve(() => Promise.reject(new TypeError("Failed to fetch")));
    await expect(apiRequest("/servers")).rejects.toMatchObject({ message: "Не удалось выполнить действие." });
    serve(() => Promise.reject(new DOMException("The operation was aborted.", "AbortError")));
    await expect(apiRequest("/servers")).rejects.toMatchObject({ name: "AbortError" });
  });

  it("two requests refused at once share one refresh and are repeated with the new token", async () => {
    storeRefreshToken("rt-old");
    setAccessToken("at-old");
    serve((url, init) => {
      if (url.endsWith("/auth/refresh")) return json(200, { access_token: "at-new" });
      const auth = new Headers(init.headers).get("Authorization");
      return auth === "Bearer at-new" ? json(200, { ok: auth }) : json(401, { error: { message: "invalid token" } });
    });
    const answers = await Promise.all([apiRequest("/a"), apiRequest("/b")]);
    expect(answers).toEqual([{ ok: "Bearer at-new" }, { ok: "Bearer at-new" }]);
    expect(callsTo("/auth/refresh")).toHaveLength(1);
    expect(readRefreshToken()).toBe("rt-old"); // the answer brought no new one
  });
});

describe("sessions", () => {
  // An answer the test releases by hand.
  function held() {
    let release!: (r: Response) => void;
    const answer = new Promise<Response>((resolve) => (release = resolve));
    return { answer, release };
  }

  it("a request refused under one account is not repeated with the token of the account signed in since", async () => {
    storeRefreshToken("rt-alice");
    setAccessToken("at-alice");
    const me = held();
    serve((url) => (url.endsWith("/users/me") ? me.answer : json(200, { access_token: "at-x" })));
    const request = apiRequest("/users/me");
    // Alice signs out, Bob signs in while her request is under way.
    setAccessToken(null);
    clearRefreshToken();
    setAccessToken("at-bob");
    storeRefreshToken("rt-bob");
    me.release(json(401, { error: { message: "invalid token" } }));
    await expect(request).rejects.toMatchObject({ name: "ApiError", status: 401 });
    expect(fetchMock.mock.calls).toHaveLength(1);
    expect([getAccessToken(), readRefreshToken()]).toEqual(["at-bob", "rt-bob"]);
  });

  it("a refresh of a session that ended is dropped, and the next session refreshes on its own", async () => {
    storeRefreshToken("rt-alice");
    const refreshes: Array<ReturnType<typeof held>> = [];
    serve(() => {
      const answer = held();
      refreshes.push(answer);
      return answer.answer;
    });
    const alice = getValidAccessToken();
    await vi.waitFor(() => expect(refreshes).toHaveLength(1));
    clearRefreshToken();
    storeRefreshToken("rt-bob");
    const bob = getValidAccessToken();
    await vi.waitFor(() => expect(refreshes).toHaveLength(2));
    expect(JSON.parse(String(fetchMock.mock.calls[1][1].body))).toEqual({ refresh_token: "rt-bob" });
    refreshes[0].release(json(200, { access_token: "at-alice", refresh_token: "rt-alice-2" }));
    await expect(alice).rejects.toThrow(SESSION_CHANGED);
    expect([getAccessToken(), readRefreshToken()]).toEqual([null, "rt-bob"]);
    refreshes[1].release(json(200, { access_token: "at-bob" }));
    await expect(bob).resolves.toBe("at-bob");
  });

  it("signing out or in tells the listeners; a refresh of the same session does not", async () => {
    const changes = vi.fn();
    const stop = onAuthSessionChange(changes);
    storeRefreshToken("rt");
    setAccessToken("at");
    expect(changes).toHaveBeenCalledTimes(2);
    serve(() => json(200, { access_token: "at-2", refresh_token: "rt-2" }));
    await expect(getValidAccessToken(true)).resolves.toBe("at-2");
    expect(changes).toHaveBeenCalledTimes(2);
    setAccessToken(null);
    clearRefreshToken();
    expect(changes).toHaveBeenCalledTimes(4);
    stop();
  });

  it.each([
    ["the block reason", { error: { message: "account blocked by platform administration", block_reason: " spam " } }, "spam"],
    ["the message", { error: { code: "forbidden", message: "account blocked by platform administration" } }, "account blocked by platform administration"],
    ["the plain text", "Account blocked by platform administration: spam", "Account blocked by platform administration: spam"],
  ])("a blocked 403 of a signed-in call gives the page %s, never the JSON", async (_what, body, reason) => {
    const reasons: string[] = [];
    const on = (e: Event) => reasons.push((e as CustomEvent).detail.rawMessage);
    window.addEventListener(pageEventNames.authBlocked, on);
    storeRefreshToken("rt");
    setAccessToken("at");
    serve(() =>
      typeof body === "string" ? new Response(body, { status: 403 }) : json(403, body),
    );
    await expect(apiRequest("/servers")).rejects.toSatisfy(isAccountBlockedError);
    window.removeEventListener(pageEventNames.authBlocked, on);
    expect(reasons).toEqual([reason]);
    expect(isAuthInvalid()).toBe(true);
  });

  it("a refresh refused for a blocked account gives the page the reason from its body", async () => {
    const reasons: string[] = [];
    const on = (e: Event) => reasons.push((e as CustomEvent).detail.rawMessage);
    window.addEventListener(pageEventNames.authBlocked, on);
    storeRefreshToken("rt");
    setAccessToken("at");
    serve((url) =>
      url.endsWith("/auth/refresh")
        ? json(403, { error: { message: "account blocked by platform administration", block_reason: "spam" } })
        : json(401, { error: { message: "invalid token" } }),
    );
    await expect(apiRequest("/servers")).rejects.toMatchObject({ status: 401 });
    window.removeEventListener(pageEventNames.authBlocked, on);
    expect(reasons).toEqual(["spam"]);
    expect([getAccessToken(), readRefreshToken()]).toEqual([null, null]);
  });
});

describe("refresh lock", () => {
  it("a page without the lock waits for the holder's new refresh token and refreshes with it", async () => {
    vi.useFakeTimers();
    storeRefreshToken("rt-1");
    window.localStorage.setItem("vl:refresh_lock", JSON.stringify({ id: "other", ts: Date.now() }));
    serve((_url, init) => {
      const token = JSON.parse(String(init.body)).refresh_token;
      return token === "rt-2" ? json(200, { access_token: "at-2", refresh_token: "rt-3" }) : json(401, {});
    });
    const result = refreshAccessToken();
    await vi.advanceTimersByTimeAsync(450);
    window.localStorage.setItem("vl:refreshToken", "rt-2"); // the other page's rotation
    await vi.advanceTimersByTimeAsync(200);
    await expect(result).resolves.toBe("at-2");
    expect(fetchMock).toHaveBeenCalledTimes(1);
    expect(readRefreshToken()).toBe("rt-3");
    expect(window.localStorage.getItem("vl:refresh_lock")).not.toBeNull(); // not ours to remove
  });

  it("takes a stale or malformed lock and removes it afterwards", async () => {
    for (const stale of [JSON.stringify({ id: "x", ts: Date.now() - 9000 }), "{not json", JSON.stringify({ id: "y" })]) {
      resetApiClientState();
      storeRefreshToken("rt");
      window.localStorage.setItem("vl:refresh_lock", stale);
      serve(() => json(200, { accessToken: "at" }));
      await expect(refreshAccessToken()).resolves.toBe("at");
      expect(window.localStorage.getItem("vl:refresh_lock")).toBeNull();
    }
  });
});

describe("tokens and ids", () => {
  const token = (claims: object) => `h.${btoa(JSON.stringify(claims)).replace(/=+$/, "").replace(/\+/g, "-").replace(/\//g, "_")}.s`;

  it.each([
    [token({ exp: 2000000000 }), 2000000000000],
    [token({ sub: "u" }), null],
    [token({ exp: -5 }), null],
    ["opaque", null],
    ["a.!!!.c", null],
  ])("reads the expiry of %s", (t, expiry) => {
    setAccessToken(t);
    expect(getAccessTokenExpiry()).toBe(expiry);
  });

  it("keeps one device id and falls back to a fixed one when storage throws", () => {
    const id = getDeviceId();
    expect(getDeviceId()).toBe(id);
    vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
      throw new Error("denied");
    });
    expect(getDeviceId()).toBe("vl-device-fallback");
    vi.restoreAllMocks();
  });

  it.each([
    ["/api", "/x", `${window.location.origin}/api/x`],
    ["https://api.test/", "x", "https://api.test/x"],
    ["/svc", "/x", `${window.location.origin}/svc/x`],
  ])("makes %s + %s absolute", (base, path, expected) => {
    setRuntime({ apiBaseUrl: base });
    expect(toAbsoluteApiUrl(path)).toBe(expected);
  });
});

describe("user texts and classifiers", () => {
  it.each([
    [400, undefined, "Канал уже есть", "Канал уже есть"],
    [400, undefined, "COLOR MUST BE  #RRGGBB", "Цвет должен быть в формате #RRGGBB."],
    [400, "too_many_attempts", "whatever new", "Слишком много попыток. Подождите немного и попробуйте снова."],
    [403, undefined, "Banned:spam", "Доступ ограничен из-за блокировки."],
    [409, undefined, "brand new message", "Действие нельзя выполнить из-за конфликта данных."],
    [418, undefined, "brand new message", "brand new message"],
    [418, undefined, "", "Не удалось выполнить действие."],
    [404, undefined, "not found", "Ничего не найдено или доступ к объекту уже потерян."],
  ])("status %i, code %s, message %j gives %j", (status, code, raw, text) => {
    expect(userMessageFor(status, code, raw)).toBe(text);
  });

  const err = (status: number, rawMessage: string) => new ApiError("x", { status, rawMessage });
  it.each([
    ["401", err(401, ""), [true, false, false, false]],
    ["403 invalid token", err(403, "Invalid token"), [true, false, true, false]],
    ["403 blocked", err(403, "account blocked by platform administration"), [false, true, true, false]],
    ["404", err(404, "x"), [false, false, true, true]],
    ["405", err(405, "x"), [false, false, false, true]],
    ["plain refresh_failed", new Error("refresh_failed"), [true, false, false, false]],
    ["membership text", new Error("not a member of this server"), [false, false, true, false]],
  ])("%s classifies as auth, blocked, forbidden-or-not-found, not-found-or-not-allowed", (_n, e, expected) => {
    expect([isAuthError(e), isAccountBlockedError(e), isForbiddenOrNotFound(e), isNotFoundOrNotAllowed(e)]).toEqual(
      expected,
    );
  });

  const abuse = (code: string, message: string, extra: object = {}) =>
    new ApiError("x", { status: 429, code, rawMessage: message, payload: { error: { code, message, ...extra } } });
  it.each([
    [abuse("captcha_required", "", { captcha_mode: "forced_captcha" }), "Нужно пройти проверку капчей перед продолжением."],
    [abuse("captcha_required", ""), "Нужна дополнительная проверка перед продолжением."],
    [
      abuse("too_many_attempts", "New accounts can send one message every 5 seconds", { retry_after_seconds: 4 }),
      "Новым аккаунтам можно отправлять одно сообщение раз в 5 секунд. Повторите через 4 сек.",
    ],
    [abuse("account_action_restricted", "something"), "Это действие пока недоступно для нового аккаунта."],
    [abuse("temporarily_blocked", "", { retry_after_seconds: 30 }), "Действие временно заблокировано. Повторите через 30 сек."],
    [new Error(""), "Не удалось выполнить действие"],
  ])("anti-abuse text %#", (e, text) => {
    expect(antiAbuseMessage(e)).toBe(text);
  });

  it("parses the anti-abuse record", () => {
    expect(parseAntiAbuseError(abuse("captcha_required", "", { captcha_mode: " forced_captcha " }))).toEqual({
      code: "captcha_required",
      status: 429,
      captchaMode: "forced_captcha",
      retryAfterSeconds: 0,
    });
    expect(parseAntiAbuseError(abuse("other", ""))).toBeNull();
  });
});

describe("captcha", () => {
  beforeEach(() => {
    resetSmartCaptchaLoad();
    delete window.smartCaptcha;
    document.head.innerHTML = "";
  });

  it("without a site key hands out a development token at once", async () => {
    setRuntime({ smartCaptchaSiteKey: "" });
    await expect(runInvisibleCaptcha("invisible")).resolves.toMatch(/^dev-smartcaptcha-invisible-\d+$/);
  });

  it("loads its script once; after a failed load every later use fails at once", async () => {
    setRuntime({ smartCaptchaSiteKey: "key", smartCaptchaScriptURL: "https://captcha.test/captcha.js" });
    const first = loadSmartCaptcha();
    const second = loadSmartCaptcha();
    const scripts = document.querySelectorAll('script[data-smartcaptcha="true"]');
    expect(scripts).toHaveLength(1);
    scripts[0].dispatchEvent(new Event("error"));
    await expect(first).rejects.toThrow("SMARTCAPTCHA_SCRIPT_FAILED");
    await expect(second).rejects.toThrow("SMARTCAPTCHA_SCRIPT_FAILED");
    await expect(runInvisibleCaptcha("invisible")).rejects.toThrow("SMARTCAPTCHA_SCRIPT_FAILED");
    expect(document.querySelectorAll("script")).toHaveLength(1);
  });

  it("refuses a script that is not https outside development, and says so in the log", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    setRuntime({ smartCaptchaSiteKey: "key", smartCaptchaScriptURL: "http://captcha.test/captcha.js" });
    await expect(loadSmartCaptcha()).rejects.toThrow("SMARTCAPTCHA_SCRIPT_FAILED");
    expect(document.querySelectorAll("script")).toHaveLength(0);
    expect(warn).toHaveBeenCalledWith(expect.stringMatching(/^\[vl:captcha\] captcha script refused.*http:\/\/captcha\.test/));
    warn.mockRestore();
  });

  it("a script already on the page that loaded without the global fails after the bound instead of waiting for ever", async () => {
    vi.useFakeTimers();
    vi.spyOn(console, "warn").mockImplementation(() => {});
    setRuntime({ smartCaptchaSiteKey: "key", smartCaptchaScriptURL: "https://captcha.test/captcha.js" });
    const present = document.createElement("script");
    present.dataset.smartcaptcha = "true";
    document.head.appendChild(present);
    const load = loadSmartCaptcha();
    const outcome = load.then(
      () => "loaded",
      (err: Error) => err.message,
    );
    vi.advanceTimersByTime(CAPTCHA_SCRIPT_WAIT_MS - 1);
    await Promise.resolve();
    expect(await Promise.race([outcome, Promise.resolve("pending")])).toBe("pending");
    vi.advanceTimersByTime(1);
    await expect(outcome).resolves.toBe("SMARTCAPTCHA_MISSING_GLOBAL");
    vi.mocked(console.warn).mockRestore();
  });

  it("an invisible run without an answer fails after its bound and leaves nothing behind", async () => {
    vi.useFakeTimers();
    vi.spyOn(console, "warn").mockImplementation(() => {});
    setRuntime({ smartCaptchaSiteKey: "key" });
    const destroyed: number[] = [];
    window.smartCaptcha = {
      render: () => 7,
      execute: () => {},
      destroy: (id?: number) => destroyed.push(id ?? -1),
    };
    const run = runInvisibleCaptcha("invisible").then(
      () => "token",
      (err: Error) => err.message,
    );
    await vi.advanceTimersByTimeAsync(CAPTCHA_RUN_WAIT_MS);
    await expect(run).resolves.toBe("SMARTCAPTCHA_FAILED");
    expect(destroyed).toEqual([7]);
    expect(document.body.children).toHaveLength(0);
    vi.mocked(console.warn).mockRestore();
  });

  it("a script that loads without the global fails with the missing-global code", async () => {
    setRuntime({ smartCaptchaSiteKey: "key", smartCaptchaScriptURL: "https://captcha.test/captcha.js" });
    const load = loadSmartCaptcha();
    document.querySelector("script")!.dispatchEvent(new Event("load"));
    await expect(load).rejects.toThrow("SMARTCAPTCHA_MISSING_GLOBAL");
  });
});
