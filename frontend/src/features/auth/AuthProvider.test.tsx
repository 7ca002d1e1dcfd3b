import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { getAccessToken, readRefreshToken, resetApiClientState } from "../../service/api/client";
import { AuthProvider, LOGOUT_STATUS_WAIT_MS, readBlockedState } from "./AuthProvider";
import { useAuth, type AuthContextValue } from "../../service/session/authContext";
import { pageEventNames } from "../../service/pageEvents";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const API = "https://api.test";
const json = (status: number, body: unknown) =>
  new Response(JSON.stringify(body), { status, headers: { "Content-Type": "application/json" } });

let root: Root | undefined;
let auth: AuthContextValue;
let fetchMock: ReturnType<typeof vi.fn>;

function Probe() {
  auth = useAuth();
  return null;
}

async function mount(route: (url: string, init: RequestInit) => Response) {
  fetchMock = vi.fn(async (input: RequestInfo | URL, init: RequestInit = {}) => route(String(input), init));
  vi.stubGlobal("fetch", fetchMock);
  const container = document.createElement("div");
  root = createRoot(container);
  await act(async () =>
    root!.render(
      <AuthProvider>
        <Probe />
      </AuthProvider>,
    ),
  );
}

beforeEach(() => {
  resetApiClientState();
  window.localStorage.clear();
  window.sessionStorage.clear();
  window.__VL_DESKTOP_RUNTIME__ = { network: { apiBaseUrl: API } } as never;
});

afterEach(() => {
  act(() => root?.unmount());
  root = undefined;
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

describe("auth session", () => {
  it.each([
    ['{"reason":"  "}', null],
    ["not json", null],
    ['{"reason":" spam "}', { reason: "spam" }],
  ])("reads the stored blocked state %s as %j", (stored, expected) => {
    window.sessionStorage.setItem("vl:auth:blocked", stored);
    expect(readBlockedState()).toEqual(expected);
  });

  it("restores the session at start from the stored refresh token", async () => {
    window.localStorage.setItem("vl:refreshToken", "rt");
    await mount((url) =>
      url.endsWith("/auth/refresh") ? json(200, { access_token: "at" }) : json(200, { id: "u1", status: "online" }),
    );
    expect(auth.isInitializing).toBe(false);
    expect(auth.user).toEqual({ id: "u1", status: "online" });
  });

  it("a login answer without a refresh token fails before any token is set", async () => {
    await mount(() => json(200, { access_token: "at" }));
    expect(auth.isInitializing).toBe(false);
    await expect(act(() => auth.login({ email_or_login: "a", password: "b" }))).rejects.toThrow(
      "Login: missing refresh_token",
    );
    expect(getAccessToken()).toBeNull();
    expect(readRefreshToken()).toBeNull();
  });

  it("a blocked account signs out, keeps the reason and tells the page", async () => {
    const events: string[] = [];
    const on = (e: Event) => events.push(e.type);
    window.addEventListener(pageEventNames.sessionBlocked, on);
    window.addEventListener(pageEventNames.voiceLeave, on);
    await mount(() => json(403, { error: { message: "account blocked by platform administration" } }));
    let failure: unknown;
    await act(async () => {
      await auth.login({ email_or_login: "a", password: "b" }).catch((err) => (failure = err));
    });
    expect(failure).toMatchObject({ status: 403 });
    expect(auth.blockedState).toEqual({ reason: "account blocked by platform administration" });
    expect(readBlockedState()).toEqual({ reason: "account blocked by platform administration" });
    expect(events).toEqual([pageEventNames.sessionBlocked, pageEventNames.voiceLeave]);
    window.removeEventListener(pageEventNames.sessionBlocked, on);
    window.removeEventListener(pageEventNames.voiceLeave, on);
  });

  it.each([
    ["once the status is answered", 5, 5],
    ["after the bound when the status hangs", 60000, LOGOUT_STATUS_WAIT_MS],
  ])("sign-out sends the offline status first and the logout %s", async (_when, statusMs, logoutAtMs) => {
    const sent: Array<{ path: string; at: number; bearer: string | null }> = [];
    let started = 0;
    await mount((url) =>
      url.endsWith("/auth/login") ? json(200, { access_token: "at", refresh_token: "rt" }) : json(200, { id: "u1", status: "online" }),
    );
    await act(() => auth.login({ email_or_login: "a", password: "b" }));
    vi.useFakeTimers();
    fetchMock.mockImplementation(async (input: RequestInfo | URL, init: RequestInit = {}) => {
      const path = String(input).replace(API, "");
      sent.push({ path, at: Date.now() - started, bearer: new Headers(init.headers).get("Authorization") });
      if (path !== "/users/me/status") return new Response(null, { status: 204 });
      await new Promise((r) => setTimeout(r, statusMs));
      return json(200, {});
    });
    started = Date.now();
    act(() => auth.logout());
    expect(auth.user).toBeNull();
    await act(async () => vi.advanceTimersByTimeAsync(logoutAtMs - 1));
    expect(sent.map((e) => e.path)).toEqual(["/users/me/status"]);
    await act(async () => vi.advanceTimersByTimeAsync(1));
    expect(sent).toEqual([
      { path: "/users/me/status", at: 0, bearer: "Bearer at" },
      { path: "/auth/logout", at: logoutAtMs, bearer: null },
    ]);
    vi.useRealTimers();
  });

  it("setting the same status twice sends one request", async () => {
    await mount((url, init) => {
      if (url.endsWith("/auth/login")) return json(200, { access_token: "at", refresh_token: "rt" });
      if (url.endsWith("/users/me/status")) return json(200, { id: "u1", status: JSON.parse(String(init.body)).status });
      return json(200, { id: "u1", status: "online" });
    });
    await act(() => auth.login({ email_or_login: "a", password: "b" }));
    await act(() => auth.updateStatus("dnd"));
    await act(() => auth.updateStatus("dnd"));
    const statusCalls = fetchMock.mock.calls.filter(([url]) => String(url).endsWith("/users/me/status"));
    expect(statusCalls).toHaveLength(1);
    expect(auth.user?.status).toBe("dnd");
    expect(window.localStorage.getItem("vl:user:preferredStatus")).toBe("dnd");
  });
});
