// The page's network and media address guards. Requests for the service's
// API and media hosts get their addresses rewritten to the configured bases
// and, inside the desktop program, are handed to the host's native HTTP
// method, which performs them with the program's one cookie jar. The realtime
// WebSocket stays in the web view; only its address is rewritten.

export type GuardNetwork = {
  apiBaseUrl?: string;
  mediaBaseUrl?: string;
  wsBaseUrl?: string;
};

export type NativeRequest = {
  url: string;
  method: string;
  headers: Record<string, string>;
  bodyBase64: string;
  timeoutMs: number;
};

export type NativeResponse = {
  url: string;
  status: number;
  headers: Record<string, string[]> | null;
  bodyBase64: string;
};

export type GuardOptions = {
  // Read on every request, so a later change of the runtime record applies.
  network: () => GuardNetwork;
  // Whether the page runs inside the desktop program with its bound methods.
  hasBindings: () => boolean;
  doHTTPRequest?: (request: NativeRequest) => Promise<NativeResponse>;
  log?: (level: string, message: string, context: string) => unknown;
  getAccessToken?: () => string | null | undefined;
  // The page's own origin; the window's when absent.
  origin?: () => string;
};

type GuardWindow = Window &
  typeof globalThis & {
    __VL_NATIVE_FETCH__?: typeof fetch;
    __VL_NATIVE_WEBSOCKET__?: typeof WebSocket;
    __VL_DESKTOP_NETWORK_GUARDS__?: boolean;
    __VL_DESKTOP_ASSET_URL_GUARDS__?: boolean;
    vlhost?: Record<string, Record<string, Record<string, unknown>>>;
    __vlshell__?: { scheme: string };
  };

// The shell's own scheme: its addresses are the page's files.
const SHELL_SCHEME = "vlshell";
// Root paths the page's own files and the shell keep; never sent to the API.
// "/deepfilternet3/" holds the noise filter's model and binary when a build
// ships them.
const PAGE_PATH_PREFIXES = ["/media/", "/assets/", "/src/", "/@", "/deepfilternet3/", `/${SHELL_SCHEME}/`];
const NATIVE_TIMEOUT_MS = 30000;
const BASE64_CHUNK = 32768;
const NULL_BODY_STATUSES = new Set([101, 103, 204, 205, 304]);

function trimBase(value: string | undefined): string {
  return (value ?? "").trim().replace(/\/+$/, "");
}

function pageOrigin(options: GuardOptions): string {
  if (options.origin) return options.origin();
  try {
    return window.location.origin;
  } catch {
    return "";
  }
}

type Bases = { api: string; media: string; ws: string; origin: string };

function basesOf(options: GuardOptions): Bases {
  const n = options.network() ?? {};
  const api = trimBase(n.apiBaseUrl);
  return { api, media: trimBase(n.mediaBaseUrl) || api, ws: trimBase(n.wsBaseUrl), origin: pageOrigin(options) };
}

// The address a page URL text goes to. Rules that need a base leave the text
// as it is while that base is empty.
export function rewriteAddress(value: string, bases: Bases): string {
  const text = (value ?? "").trim();
  const { api, media, origin } = bases;
  if (api && text.startsWith("/api/")) return api + text.slice(4);
  if (api && text === "/api") return api;
  // A protocol-relative "//host/..." names another host, not a root path.
  if (api && text.startsWith("/") && !text.startsWith("//") && !PAGE_PATH_PREFIXES.some((p) => text.startsWith(p))) {
    return api + text;
  }
  if (media && text.startsWith("/media/")) return media + text;
  // "null" is the origin of opaque pages: nothing is on it.
  if (origin && origin !== "null") {
    if (api && text.startsWith(origin + "/api/")) return api + text.slice(origin.length + 4);
    if (api && text === origin + "/api") return api;
    if (media && text.startsWith(origin + "/media/")) return media + text.slice(origin.length);
  }
  return value;
}

// Whether a (rewritten) URL goes to the host: inside the desktop program, and
// on the API or the media base.
export function routesToHost(url: string, bases: Bases, hasBindings: boolean): boolean {
  if (!hasBindings) return false;
  const text = (url ?? "").trim();
  return [bases.api, bases.media].some((base) => base !== "" && (text === base || text.startsWith(base + "/")));
}

// The realtime socket's address: relative and page-origin "/ws" and "/api/ws"
// addresses go to the configured WebSocket base with their query.
export function rewriteWebSocketAddress(value: string, bases: Bases): string {
  const ws = bases.ws;
  if (!ws) return value;
  const text = String(value ?? "");
  const query = () => {
    const at = text.indexOf("?");
    return at >= 0 ? text.slice(at) : "";
  };
  const isSocketPath = (rest: string) => rest.startsWith("/ws") || rest.startsWith("/api/ws");
  if (isSocketPath(text)) return ws + query();
  const origin = bases.origin;
  if (origin && origin !== "null") {
    let socketOrigin = origin;
    if (origin.startsWith("https:")) socketOrigin = "wss:" + origin.slice(6);
    else if (origin.startsWith("http:")) socketOrigin = "ws:" + origin.slice(5);
    for (const prefix of [socketOrigin, origin]) {
      if (text.startsWith(prefix) && isSocketPath(text.slice(prefix.length))) return ws + query();
    }
  }
  return value;
}

export function bytesToBase64(bytes: Uint8Array): string {
  let binary = "";
  for (let at = 0; at < bytes.length; at += BASE64_CHUNK) {
    binary += String.fromCharCode.apply(null, Array.from(bytes.subarray(at, at + BASE64_CHUNK)));
  }
  return btoa(binary);
}

export function base64ToBytes(text: string): Uint8Array {
  const binary = atob(text ?? "");
  const out = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) out[i] = binary.charCodeAt(i);
  return out;
}

function abortError(): Error {
  try {
    return new DOMException("The operation was aborted.", "AbortError");
  } catch {
    const err = new Error("The operation was aborted.");
    err.name = "AbortError";
    return err;
  }
}

// The minimal host lookup for when no bridge is handed in: the shell's bound
// App object.
function boundHost(): Record<string, unknown> | null {
  const w = window as GuardWindow;
  const ns = w.vlhost;
  const host = ns?.app?.App ?? ns?.main?.App;
  return host && typeof host.Bootstrap === "function" ? host : null;
}

function hostDoHTTPRequest(options: GuardOptions): (request: NativeRequest) => Promise<NativeResponse> {
  if (options.doHTTPRequest) return options.doHTTPRequest;
  return (request) => {
    const fn = boundHost()?.DoHTTPRequest;
    if (typeof fn !== "function") return Promise.reject(new Error("Native HTTP bridge is unavailable in browser fallback mode"));
    return (fn as (r: NativeRequest) => Promise<NativeResponse>)(request);
  };
}

// Performs a request through the host and gives the page an ordinary Response.
export async function nativeFetch(
  request: Request,
  doHTTPRequest: (request: NativeRequest) => Promise<NativeResponse>,
): Promise<Response> {
  if (request.signal?.aborted) throw abortError();
  const method = (request.method || "GET").toUpperCase();
  let bodyBase64 = "";
  if (method !== "GET" && method !== "HEAD") {
    let bytes = new Uint8Array(0);
    try {
      bytes = new Uint8Array(await request.arrayBuffer());
    } catch {
      // an unreadable body is sent as empty
    }
    bodyBase64 = bytes.length > 0 ? bytesToBase64(bytes) : "";
  }
  const headers: Record<string, string> = {};
  request.headers.forEach((value, name) => {
    headers[name] = value;
  });
  const call = doHTTPRequest({ url: request.url, method, headers, bodyBase64, timeoutMs: NATIVE_TIMEOUT_MS });
  const answer = await (request.signal
    ? new Promise<NativeResponse>((resolve, reject) => {
        const onAbort = () => reject(abortError());
        request.signal.addEventListener("abort", onAbort, { once: true });
        call.then(resolve, reject).finally(() => request.signal.removeEventListener("abort", onAbort));
      })
    : call);

  const responseHeaders = new Headers();
  for (const [name, values] of Object.entries(answer?.headers ?? {})) {
    for (const value of Array.isArray(values) ? values : [values]) {
      try {
        responseHeaders.append(name, String(value));
      } catch {
        // a header the page's Headers refuses
      }
    }
  }
  const status = Number(answer?.status ?? 0);
  // A Response can only carry a final status.
  if (!(status >= 200 && status <= 599)) throw new TypeError(`native request answered with status ${status}`);
  const body: BodyInit | null =
    NULL_BODY_STATUSES.has(status) || method === "HEAD" ? null : (base64ToBytes(answer.bodyBase64 ?? "") as BodyInit);
  const response = new Response(body, { status, headers: responseHeaders });
  try {
    Object.defineProperty(response, "url", { value: request.url });
  } catch {
    // keep the default
  }
  return response;
}

function inputURL(input: RequestInfo | URL): string {
  if (typeof input === "string") return input;
  if (input instanceof URL) return input.href;
  return (input as Request).url;
}

// A request for the new address with everything else of the old one.
async function rebuildRequest(input: Request, url: string): Promise<Request> {
  const method = input.method.toUpperCase();
  const init: RequestInit = {
    method: input.method,
    headers: input.headers,
    credentials: input.credentials,
    cache: input.cache,
    redirect: input.redirect,
    referrer: input.referrer,
    referrerPolicy: input.referrerPolicy,
    integrity: input.integrity,
    keepalive: input.keepalive,
    signal: input.signal,
  };
  if (input.mode !== "navigate") init.mode = input.mode;
  if (method !== "GET" && method !== "HEAD") init.body = await input.arrayBuffer();
  return new Request(url, init);
}

export function installNetworkGuards(options: GuardOptions): void {
  const w = window as GuardWindow;
  if (w.__VL_DESKTOP_NETWORK_GUARDS__) return;
  w.__VL_DESKTOP_NETWORK_GUARDS__ = true;
  const doHTTPRequest = hostDoHTTPRequest(options);

  if (typeof w.fetch === "function") {
    const original = w.fetch.bind(w) as typeof fetch;
    w.__VL_NATIVE_FETCH__ = original;
    w.fetch = async function guardedFetch(input: RequestInfo | URL, init?: RequestInit): Promise<Response> {
      const bases = basesOf(options);
      const url = inputURL(input);
      const rewritten = rewriteAddress(url, bases);
      const native = routesToHost(rewritten, bases, options.hasBindings());
      if (input instanceof Request) {
        const request = rewritten === url ? input : await rebuildRequest(input, rewritten);
        if (native) return nativeFetch(init === undefined ? request : new Request(request, init), doHTTPRequest);
        return original(request, init);
      }
      if (native) return nativeFetch(new Request(rewritten, init), doHTTPRequest);
      // Unchanged addresses reach the web view's fetch exactly as given.
      return original(rewritten === url ? input : rewritten, init);
    } as typeof fetch;
  }

  if (typeof w.WebSocket === "function") {
    const Original = w.WebSocket;
    w.__VL_NATIVE_WEBSOCKET__ = Original;
    class GuardedWebSocket extends Original {
      constructor(url: string | URL, protocols?: string | string[]) {
        const target = rewriteWebSocketAddress(url instanceof URL ? url.href : String(url), basesOf(options));
        if (protocols === undefined) super(target);
        else super(target, protocols);
      }
    }
    for (const name of ["CONNECTING", "OPEN", "CLOSING", "CLOSED"] as const) {
      Object.defineProperty(GuardedWebSocket, name, { value: Original[name], enumerable: true });
    }
    w.WebSocket = GuardedWebSocket as typeof WebSocket;
  }
}

// ---------------------------------------------------------------------------
// Media address guards

const ADDRESS_ATTRIBUTES: Record<string, string[]> = {
  IMG: ["src", "srcset"],
  SOURCE: ["src", "srcset"],
  VIDEO: ["src", "srcset", "poster"],
  AUDIO: ["src", "srcset", "poster"],
  LINK: ["href"],
};
const WATCHED_ATTRIBUTES = ["src", "srcset", "poster", "href"];
const LOCAL_PREFIXES = ["blob:", "data:", "file:", `${SHELL_SCHEME}:`];

export function rewriteSrcset(value: string, bases: Bases): string {
  return value
    .split(",")
    .map((candidate) => {
      const parts = candidate.trim().split(/\s+/);
      if (parts[0] === "") return "";
      parts[0] = rewriteAddress(parts[0], bases);
      return parts.join(" ");
    })
    .filter((candidate) => candidate !== "")
    .join(", ");
}

// Returns a function that stops watching the document (the page's unload does
// the same).
export function installAssetUrlGuards(options: GuardOptions): () => void {
  const w = window as GuardWindow;
  if (w.__VL_DESKTOP_ASSET_URL_GUARDS__) return () => undefined;
  w.__VL_DESKTOP_ASSET_URL_GUARDS__ = true;

  const objectURLs = new Map<string, string>();
  const inFlight = new Map<string, Promise<string | null>>();
  const warn = (message: string) => {
    try {
      void Promise.resolve(options.log?.("warn", message, "media-assets")).catch(() => undefined);
    } catch {
      // logging never breaks the page
    }
  };

  function fetchAsset(url: string): Promise<string | null> {
    const cached = objectURLs.get(url);
    if (cached) return Promise.resolve(cached);
    const running = inFlight.get(url);
    if (running) return running;
    const headers: Record<string, string> = {};
    const token = url.toLowerCase().includes("/media/chat/") ? options.getAccessToken?.() : null;
    if (token) headers.Authorization = `Bearer ${token}`;
    const task = (async () => {
      try {
        const response = await w.fetch(url, { method: "GET", credentials: "include", cache: "force-cache", headers });
        if (!response.ok) {
          warn(`desktop media asset fetch failed status=${response.status} url=${url}`);
          return null;
        }
        const blob = await response.blob();
        if (blob.size === 0) {
          warn(`desktop media asset fetch returned empty body status=${response.status} url=${url}`);
          return null;
        }
        const objectURL = URL.createObjectURL(blob);
        objectURLs.set(url, objectURL);
        return objectURL;
      } catch (err) {
        const message = err instanceof Error ? err.message : String(err);
        warn(`desktop media asset fetch failed before response url=${url} error=${message}`);
        return null;
      } finally {
        inFlight.delete(url);
      }
    })();
    inFlight.set(url, task);
    return task;
  }

  function localise(el: Element, attribute: "src" | "poster", bases: Bases) {
    const value = el.getAttribute(attribute) ?? "";
    if (value.trim() === "" || LOCAL_PREFIXES.some((p) => value.startsWith(p))) return;
    const url = rewriteAddress(value, bases);
    if (!routesToHost(url, bases, options.hasBindings())) return;
    const html = el as HTMLElement;
    const key = attribute === "src" ? "vlDesktopAssetSrc" : "vlDesktopAssetPoster";
    // The element already asked for this address (our own rewrite of the
    // attribute comes back here as a change): only a finished one is applied.
    if (html.dataset[key] === value) {
      const done = objectURLs.get(url);
      if (done) el.setAttribute(attribute, done);
      return;
    }
    html.dataset[key] = value;
    void fetchAsset(url).then((objectURL) => {
      if (!objectURL || html.dataset[key] !== value || el.getAttribute(attribute) === objectURL) return;
      el.setAttribute(attribute, objectURL);
    });
  }

  function guardElement(el: Element) {
    const attributes = ADDRESS_ATTRIBUTES[el.tagName];
    if (!attributes) return;
    const bases = basesOf(options);
    for (const attribute of attributes) {
      const value = el.getAttribute(attribute);
      if (value === null || value === "") continue;
      const next = attribute === "srcset" ? rewriteSrcset(value, bases) : rewriteAddress(value, bases);
      if (next !== value) el.setAttribute(attribute, next);
    }
    if (el.tagName === "IMG") localise(el, "src", bases);
    if (el.tagName === "VIDEO" || el.tagName === "AUDIO") localise(el, "poster", bases);
  }

  function guardTree(root: Element) {
    guardElement(root);
    root.querySelectorAll("img, source, video, audio, link").forEach(guardElement);
  }

  if (document.body) guardTree(document.body);
  const observer = new MutationObserver((records) => {
    for (const record of records) {
      if (record.type === "attributes" && record.target instanceof Element) {
        guardElement(record.target);
      } else if (record.type === "childList") {
        record.addedNodes.forEach((node) => {
          if (node instanceof Element) guardTree(node);
        });
      }
    }
  });
  observer.observe(document.documentElement, {
    subtree: true,
    childList: true,
    attributes: true,
    attributeFilter: WATCHED_ATTRIBUTES,
  });
  const stop = () => observer.disconnect();
  window.addEventListener("beforeunload", stop, { once: true });
  return stop;
}

// Both guards, as the page's start-up installs them.
export function installDesktopNetworkGuards(options: GuardOptions): void {
  installNetworkGuards(options);
  installAssetUrlGuards(options);
}
