// The page's REST client: every call to the service's API goes through
// apiRequest, which adds the headers, refreshes the sign-in once when the
// service refuses it, and turns failures into ApiError with a Russian text.
import { currentRuntime } from "../../platform/runtime";
import { WEB_BUILD_API_BASE } from "../../platform/runtimeDefaults";
import {
  AUTH_PATH_PREFIX,
  ENDPOINTS,
  HEADER_AUTHORIZATION,
  HEADER_CAPTCHA_MODE,
  HEADER_CAPTCHA_TOKEN,
  HEADER_CONTENT_TYPE,
  HEADER_DEVICE_ID,
  JSON_CONTENT_TYPE,
  ROUTES,
  type RefreshAnswer,
  type RouteName,
} from "../contract";
import { routePath, type PathParams, type QueryParams } from "../routes";
import { getDeviceId, randomHex } from "./deviceId";
import { parseJsonExact } from "./exactJson";
import {
  AccountBlockedError,
  ApiError,
  GENERIC_FAILURE_TEXT,
  RefreshFailedError,
  blockedReasonFromBody,
  blockedReasonOf,
  errorFromResponse,
  isAccountBlockedText,
} from "./errors";
import { emitPageEvent } from "../pageEvents";

export { DEVICE_ID_FALLBACK, DEVICE_ID_KEY, getDeviceId, newDeviceId } from "./deviceId";

export const REFRESH_TOKEN_KEY = "vl:refreshToken";
export const REFRESH_LOCK_KEY = "vl:refresh_lock";

const LOCK_TTL_MS = 8000;
const POLL_MS = 150;
const WAIT_FOR_NEW_TOKEN_MS = 5000;
const WAIT_FOR_LOCK_MS = 8000;

export type AntiAbuseHeaders = { captchaToken?: string; captchaMode?: string };
export type ApiRequestOptions = RequestInit & { antiAbuse?: AntiAbuseHeaders };
// bearer: false sends no access token (a call made for a session that has
// already ended locally).
export type ApiRequestExtra = { retryOn401?: boolean; bearer?: boolean };

// ---- base URLs ----

function pageOrigin(): string {
  return typeof window === "undefined" ? "" : window.location.origin;
}

export function getApiBaseUrl(): string {
  if (typeof window === "undefined") return "http://127.0.0.1:8080";
  const configured = String(currentRuntime()?.network?.apiBaseUrl ?? "").trim().replace(/\/$/, "");
  if (configured) return configured;
  if (WEB_BUILD_API_BASE) return WEB_BUILD_API_BASE;
  return `${pageOrigin()}/api`;
}

export function toAbsoluteApiUrl(path: string): string {
  const p = path.startsWith("/") ? path : `/${path}`;
  const base = getApiBaseUrl();
  if (base === "/api") return `${pageOrigin()}/api${p}`;
  if (/^https?:\/\//i.test(base)) return `${base.replace(/\/+$/, "")}${p}`;
  if (base.startsWith("/")) return `${pageOrigin()}${base}${p}`;
  return `${pageOrigin()}${p}`;
}

export function resolveApiAssetUrl(url: string | null | undefined): string | null {
  if (!url) return null;
  return url.startsWith("/") ? toAbsoluteApiUrl(url) : url;
}

// ---- tokens ----

let accessToken: string | null = null;
let accessTokenExpiry: number | null = null;
let authInvalid = false;
let refreshTokenMemory: string | null = null;
let refreshInFlight: { session: number; promise: Promise<string | null> } | null = null;

// Each sign-in is one session. A refresh belongs to the session that started
// it: once the user signs out or another sign-in replaces the tokens, its
// answer is dropped, and a request of the old session is never repeated with
// the new session's token.
let session = 0;
let lockHolder: string | null = null;
const sessionListeners = new Set<() => void>();

function newSession() {
  session += 1;
  // The ended session's refresh no longer needs the lock: the next session's
  // refresh must not wait for it.
  if (lockHolder) releaseLock(lockHolder);
  lockHolder = null;
  for (const listener of [...sessionListeners]) {
    try {
      listener();
    } catch {
      // one listener's failure does not stop the others
    }
  }
}

export function authSession(): number {
  return session;
}

// Called whenever the tokens change owner (sign-in, sign-out, blocked or
// refused session); returns the function that stops listening.
export function onAuthSessionChange(listener: () => void): () => void {
  sessionListeners.add(listener);
  return () => sessionListeners.delete(listener);
}

// What a refresh of an ended session fails with.
export const SESSION_CHANGED = "SESSION_CHANGED";

function tokenExpiry(token: string): number | null {
  const parts = token.split(".");
  if (parts.length < 2) return null;
  try {
    let b64 = parts[1].replace(/-/g, "+").replace(/_/g, "/");
    while (b64.length % 4 !== 0) b64 += "=";
    const claims = JSON.parse(atob(b64));
    const exp = Number(claims?.exp);
    return Number.isFinite(exp) && exp > 0 ? exp * 1000 : null;
  } catch {
    return null;
  }
}

export function getAccessToken(): string | null {
  return accessToken;
}

export function getAccessTokenExpiry(): number | null {
  return accessTokenExpiry;
}

function assignAccessToken(token: string | null | undefined) {
  accessToken = token ? token : null;
  accessTokenExpiry = accessToken ? tokenExpiry(accessToken) : null;
  if (accessToken) authInvalid = false;
}

// A token set from outside (sign-in, sign-out) starts a new session.
export function setAccessToken(token: string | null | undefined) {
  const next = token ? token : null;
  if (next !== accessToken) newSession();
  assignAccessToken(next);
}

export function isAuthInvalid(): boolean {
  return authInvalid;
}

export function readRefreshToken(): string | null {
  try {
    const value = window.localStorage.getItem(REFRESH_TOKEN_KEY);
    refreshTokenMemory = value || null;
    return refreshTokenMemory;
  } catch {
    return refreshTokenMemory;
  }
}

function keepRefreshToken(token: string) {
  refreshTokenMemory = token;
  try {
    window.localStorage.setItem(REFRESH_TOKEN_KEY, token);
  } catch {
    // the memory copy serves this page
  }
}

// A refresh token stored from outside (sign-in) starts a new session.
export function storeRefreshToken(token: string) {
  if (token !== readRefreshToken()) newSession();
  keepRefreshToken(token);
}

export function clearRefreshToken() {
  if (readRefreshToken()) newSession();
  refreshTokenMemory = null;
  try {
    window.localStorage.removeItem(REFRESH_TOKEN_KEY);
  } catch {
    // nothing stored to remove
  }
}

// ---- events ----

function raiseAuthInvalidOnce() {
  if (authInvalid) return;
  authInvalid = true;
  emitPageEvent("authInvalid");
}

function clearBothTokens() {
  setAccessToken(null);
  clearRefreshToken();
}

// The account is blocked: both tokens go, the sign-in counts as invalid so
// nothing reconnects with it, and the page hears the service's reason.
export function reportAccountBlocked(reason: string) {
  authInvalid = true;
  clearBothTokens();
  emitPageEvent("authBlocked", { rawMessage: reason });
}

// ---- refresh lock shared by the pages of one browser ----

type Lock = { id: string; ts: number };

function readLock(): Lock | null {
  const text = window.localStorage.getItem(REFRESH_LOCK_KEY);
  if (!text) return null;
  try {
    const lock = JSON.parse(text);
    return lock && typeof lock === "object" ? (lock as Lock) : null;
  } catch {
    return null;
  }
}

function lockIsFresh(lock: Lock | null, now: number): boolean {
  return !!lock && typeof lock.ts === "number" && Number.isFinite(lock.ts) && now - lock.ts < LOCK_TTL_MS;
}

// True when this page now holds the lock (also when storage refuses).
function tryTakeLock(id: string): boolean {
  try {
    const now = Date.now();
    if (lockIsFresh(readLock(), now)) return false;
    window.localStorage.setItem(REFRESH_LOCK_KEY, JSON.stringify({ id, ts: now }));
    return true;
  } catch {
    return true;
  }
}

function releaseLock(id: string) {
  try {
    if (readLock()?.id === id) window.localStorage.removeItem(REFRESH_LOCK_KEY);
  } catch {
    // expires by itself
  }
}

function lockIsFree(): boolean {
  try {
    return !lockIsFresh(readLock(), Date.now());
  } catch {
    return true;
  }
}

const sleep = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));

async function pollUntil(test: () => boolean, limitMs: number): Promise<boolean> {
  const started = Date.now();
  while (Date.now() - started < limitMs) {
    await sleep(POLL_MS);
    if (test()) return true;
  }
  return false;
}

// ---- refresh ----

async function refreshCall(token: string, owner: number): Promise<string | null> {
  if (owner !== session) throw new Error(SESSION_CHANGED);
  const response = await fetch(`${getApiBaseUrl()}${ENDPOINTS.authRefresh}`, {
    method: "POST",
    headers: { [HEADER_CONTENT_TYPE]: JSON_CONTENT_TYPE },
    body: JSON.stringify({ refresh_token: token }),
  });
  // The user signed out or in meanwhile: the answer is not this session's.
  if (owner !== session) throw new Error(SESSION_CHANGED);
  if (!response.ok) {
    let body = "";
    try {
      body = await response.text();
    } catch {
      body = "";
    }
    throw new RefreshFailedError(response.status, body);
  }
  const answer = ((await response.json()) ?? {}) as RefreshAnswer;
  if (owner !== session) throw new Error(SESSION_CHANGED);
  const access = answer.access_token ?? answer.accessToken;
  const refresh = answer.refresh_token ?? answer.refreshToken;
  if (typeof access === "string" && access) assignAccessToken(access);
  if (typeof refresh === "string" && refresh) keepRefreshToken(refresh);
  return typeof access === "string" && access ? access : null;
}

// A refused refresh: blocked accounts fail for good; a 401 or 403 is tried
// once more when another page has stored a newer refresh token meanwhile.
async function refreshWithRetry(token: string, owner: number): Promise<string | null> {
  try {
    return await refreshCall(token, owner);
  } catch (err) {
    if (!(err instanceof RefreshFailedError)) throw err;
    if (err.status === 403 && isAccountBlockedText(err.bodyText)) {
      throw new AccountBlockedError("account blocked by platform administration", err.bodyText);
    }
    if (err.status !== 401 && err.status !== 403) throw err;
    const stored = readRefreshToken();
    if (stored && stored !== token) {
      try {
        return await refreshCall(stored, owner);
      } catch (again) {
        if (again instanceof RefreshFailedError && again.status === 403 && isAccountBlockedText(again.bodyText)) {
          throw new AccountBlockedError("account blocked by platform administration", again.bodyText);
        }
        if (again instanceof RefreshFailedError && (again.status === 401 || again.status === 403)) return null;
        throw again;
      }
    }
    return null;
  }
}

export async function refreshAccessToken(): Promise<string | null> {
  const owner = session;
  const first = readRefreshToken();
  if (!first) return null;
  const holder = `${randomHex(12)}-${Date.now()}`;
  const took = tryTakeLock(holder);
  if (took) lockHolder = holder;
  try {
    if (!took) {
      const changed = await pollUntil(() => {
        const now = readRefreshToken();
        return !!now && now !== first;
      }, WAIT_FOR_NEW_TOKEN_MS);
      if (changed) return await refreshWithRetry(readRefreshToken()!, owner);
      await pollUntil(lockIsFree, WAIT_FOR_LOCK_MS);
    }
    return await refreshWithRetry(first, owner);
  } finally {
    if (took) releaseLock(holder);
    if (lockHolder === holder) lockHolder = null;
  }
}

// The held access token, or a fresh one; all callers of one session share
// one refresh at a time.
export async function getValidAccessToken(forceRefresh = false): Promise<string | null> {
  if (accessToken && !forceRefresh) return accessToken;
  if (!refreshInFlight || refreshInFlight.session !== session) {
    const running = { session, promise: Promise.resolve<string | null>(null) };
    running.promise = refreshAccessToken().finally(() => {
      if (refreshInFlight === running) refreshInFlight = null;
    });
    refreshInFlight = running;
  }
  return refreshInFlight.promise;
}

// ---- requests ----

function buildHeaders(options: ApiRequestOptions, token: string | null): Headers {
  const headers = new Headers(options.headers ?? {});
  const multipart = typeof FormData !== "undefined" && options.body instanceof FormData;
  if (!headers.has(HEADER_CONTENT_TYPE) && !multipart) headers.set(HEADER_CONTENT_TYPE, JSON_CONTENT_TYPE);
  headers.set(HEADER_DEVICE_ID, getDeviceId());
  if (options.antiAbuse?.captchaToken) headers.set(HEADER_CAPTCHA_TOKEN, options.antiAbuse.captchaToken);
  if (options.antiAbuse?.captchaMode) headers.set(HEADER_CAPTCHA_MODE, options.antiAbuse.captchaMode);
  if (token) headers.set(HEADER_AUTHORIZATION, `Bearer ${token}`);
  return headers;
}

// A request that got no answer at all (a dropped connection, the transport's
// time limit) fails like a refused one, with a text for the user; the
// transport's own words, which name the API address, stay in rawMessage.
// A request the caller aborted still fails as its abort.
async function send(path: string, options: ApiRequestOptions, token: string | null): Promise<Response> {
  const { antiAbuse: _antiAbuse, ...init } = options;
  try {
    return await fetch(`${getApiBaseUrl()}${path}`, { ...init, headers: buildHeaders(options, token) });
  } catch (err) {
    if ((err as { name?: unknown } | null)?.name === "AbortError") throw err;
    const raw = err instanceof Error ? err.message : String(err);
    throw new ApiError(GENERIC_FAILURE_TEXT, { status: 0, rawMessage: raw });
  }
}

async function readAnswer<T>(response: Response): Promise<T> {
  if (!response.ok) throw await errorFromResponse(response);
  if (response.status === 204) return undefined as T;
  return parseJsonExact(await response.text()) as T;
}

async function bodyOf(response: Response): Promise<string> {
  try {
    return await response.clone().text();
  } catch {
    return "";
  }
}

export async function apiRequest<T = unknown>(
  path: string,
  options: ApiRequestOptions = {},
  extra: ApiRequestExtra = {},
): Promise<T> {
  const retryOn401 = extra.retryOn401 ?? true;
  const authPath = path.startsWith(AUTH_PATH_PREFIX);
  const owner = session;
  const sentToken = extra.bearer === false ? null : accessToken;
  const response = await send(path, options, sentToken);
  // Signed out or in while the request ran: the answer tells nothing about
  // the session that holds the tokens now.
  const ended = () => owner !== session;

  const body403 = response.status === 403 ? await bodyOf(response) : "";
  if (!authPath && sentToken && response.status === 403 && isAccountBlockedText(body403)) {
    if (!ended()) reportAccountBlocked(blockedReasonFromBody(body403));
    throw await errorFromResponse(response);
  }

  const lower = body403.toLowerCase();
  const refreshNeeded =
    retryOn401 &&
    !authPath &&
    (response.status === 401 ||
      (response.status === 403 &&
        body403 !== "" &&
        !isAccountBlockedText(body403) &&
        (lower.includes("invalid authorization") || lower.includes("invalid token") || lower.includes("unauthorized"))));
  // A request of an ended session fails with its own answer: it is never
  // repeated with a token of the session that replaced it.
  if (!refreshNeeded || ended()) return readAnswer<T>(response);

  const blocked = async (err: AccountBlockedError): Promise<never> => {
    reportAccountBlocked(blockedReasonOf(err));
    throw await errorFromResponse(response);
  };

  let token: string | null;
  if (accessToken && accessToken !== sentToken) {
    // Another caller of this session refreshed while this request was under way.
    token = accessToken;
  } else {
    assignAccessToken(null);
    try {
      token = await getValidAccessToken(true);
    } catch (err) {
      if (ended()) return readAnswer<T>(response);
      if (err instanceof AccountBlockedError) return blocked(err);
      const failure = new Error("REFRESH_TEMPORARY_FAILED") as Error & { cause?: unknown };
      failure.cause = err;
      throw failure;
    }
    if (!token && !ended() && readRefreshToken()) {
      try {
        token = await refreshAccessToken();
      } catch (err) {
        if (!ended() && err instanceof AccountBlockedError) return blocked(err);
        token = null;
      }
    }
    if (ended()) return readAnswer<T>(response);
  }
  if (!token) {
    clearBothTokens();
    raiseAuthInvalidOnce();
    throw new Error("UNAUTHORIZED");
  }
  return readAnswer<T>(await send(path, options, token));
}

export function apiPost<T = unknown>(path: string, body: unknown, options: ApiRequestOptions = {}): Promise<T> {
  return apiRequest<T>(path, {
    ...options,
    method: options.method ?? "POST",
    body: typeof body === "string" || body instanceof FormData ? body : JSON.stringify(body),
  });
}

export type RouteCall = {
  params?: PathParams;
  query?: QueryParams;
  // Sent as JSON, or as it is when it is form data.
  body?: unknown;
  antiAbuse?: AntiAbuseHeaders;
  headers?: HeadersInit;
  signal?: AbortSignal;
};

// A call of a named route of the service: its method and path come from the
// contract, so a feature never spells a path itself.
export function callRoute<T = unknown>(name: RouteName, call: RouteCall = {}, extra: ApiRequestExtra = {}): Promise<T> {
  const { params, query, body, ...init } = call;
  const encoded =
    body === undefined ? undefined : typeof FormData !== "undefined" && body instanceof FormData ? body : JSON.stringify(body);
  return apiRequest<T>(routePath(name, params, query), { ...init, method: ROUTES[name].method, body: encoded }, extra);
}

// A caller of named routes, the one shape every feature reaches the service
// through: modules take it injected, so their unit tests hand in a fake.
export type RouteCaller = (name: RouteName, call?: RouteCall) => Promise<unknown>;

// Forgets every token and the running refresh (tests).
export function resetApiClientState() {
  if (accessToken || refreshTokenMemory) newSession();
  accessToken = null;
  accessTokenExpiry = null;
  authInvalid = false;
  refreshTokenMemory = null;
  refreshInFlight = null;
}
