import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import {
  base64ToBytes,
  bytesToBase64,
  installAssetUrlGuards,
  installNetworkGuards,
  rewriteAddress,
  rewriteSrcset,
  rewriteWebSocketAddress,
  routesToHost,
  type GuardOptions,
  type NativeRequest,
  type NativeResponse,
} from "./networkGuards";

const ORIGIN = "vlshell://app";
const bases = { api: "https://api.test", media: "https://cdn.test", ws: "wss://rt.test/ws", origin: ORIGIN };
const network = { apiBaseUrl: "https://api.test/", mediaBaseUrl: "https://cdn.test", wsBaseUrl: "wss://rt.test/ws/" };

type AnyWindow = Record<string, unknown>;
const w = window as unknown as AnyWindow;
const saved = { fetch: w.fetch, WebSocket: w.WebSocket };

function resetGuards() {
  for (const key of [
    "__VL_DESKTOP_NETWORK_GUARDS__",
    "__VL_DESKTOP_ASSET_URL_GUARDS__",
    "__VL_NATIVE_FETCH__",
    "__VL_NATIVE_WEBSOCKET__",
  ]) {
    delete w[key];
  }
  w.fetch = saved.fetch;
  w.WebSocket = saved.WebSocket;
}

function answer(partial: Partial<NativeResponse>): NativeResponse {
  return { url: "", status: 200, headers: {}, bodyBase64: "", ...partial };
}

function text(s: string) {
  return bytesToBase64(new TextEncoder().encode(s));
}

function setUp(hasBindings: boolean, respond: (r: NativeRequest) => Promise<NativeResponse> = async () => answer({})) {
  const original = vi.fn(async (_input: unknown, _init?: unknown) => new Response("from the web view"));
  w.fetch = original;
  const doHTTPRequest = vi.fn(respond);
  const log = vi.fn();
  const options: GuardOptions = {
    network: () => network,
    hasBindings: () => hasBindings,
    doHTTPRequest,
    log,
    getAccessToken: () => "tok",
    origin: () => ORIGIN,
  };
  return { original, doHTTPRequest, log, options };
}

describe("address rewrite", () => {
  it.each([
    ["/api/v1/me", "https://api.test/v1/me"],
    ["/api", "https://api.test"],
    ["  /api/x  ", "https://api.test/x"],
    ["/v1/servers", "https://api.test/v1/servers"],
    ["/media/avatars/a.png", "https://cdn.test/media/avatars/a.png"],
    ["/assets/app.js", "/assets/app.js"],
    ["/src/main.tsx", "/src/main.tsx"],
    ["/@vite/client", "/@vite/client"],
    ["/deepfilternet3/v2/pkg/df_bg.wasm", "/deepfilternet3/v2/pkg/df_bg.wasm"],
    ["/deepfilternet3x/v2", "https://api.test/deepfilternet3x/v2"],
    ["//other.test/x.png", "//other.test/x.png"],
    [`${ORIGIN}/api/v1/me`, "https://api.test/v1/me"],
    [`${ORIGIN}/api`, "https://api.test"],
    [`${ORIGIN}/media/a.png`, "https://cdn.test/media/a.png"],
    [`${ORIGIN}/assets/app.js`, `${ORIGIN}/assets/app.js`],
    ["https://elsewhere.test/api/x", "https://elsewhere.test/api/x"],
    ["", ""],
  ])("%s -> %s", (input, want) => {
    expect(rewriteAddress(input, bases)).toBe(want);
  });

  it("uses the API base for media when no media base is set, and leaves addresses alone without bases", () => {
    expect(rewriteAddress("/media/a.png", { ...bases, media: "https://api.test" })).toBe("https://api.test/media/a.png");
    expect(rewriteAddress("/api/x", { api: "", media: "", ws: "", origin: ORIGIN })).toBe("/api/x");
  });

  it("routes only the API and media bases, and only with bindings", () => {
    expect(routesToHost("https://api.test/v1/me", bases, true)).toBe(true);
    expect(routesToHost("https://api.test", bases, true)).toBe(true);
    expect(routesToHost("https://cdn.test/media/a.png", bases, true)).toBe(true);
    expect(routesToHost("https://api.testing/v1", bases, true)).toBe(false);
    expect(routesToHost("/assets/app.js", bases, true)).toBe(false);
    expect(routesToHost("https://api.test/v1/me", bases, false)).toBe(false);
  });

  it.each([
    ["/ws?token=1", "wss://rt.test/ws?token=1"],
    ["/ws/extra/path", "wss://rt.test/ws"],
    ["/api/ws?a=b", "wss://rt.test/ws?a=b"],
    [`${ORIGIN}/ws?x=1`, "wss://rt.test/ws?x=1"],
    ["wss://other.test/ws", "wss://other.test/ws"],
  ])("socket %s -> %s", (input, want) => {
    expect(rewriteWebSocketAddress(input, bases)).toBe(want);
  });

  it("rewrites socket addresses on an http page origin turned into ws", () => {
    expect(rewriteWebSocketAddress("ws://localhost:5173/ws?t=1", { ...bases, origin: "http://localhost:5173" })).toBe(
      "wss://rt.test/ws?t=1",
    );
    expect(rewriteWebSocketAddress("/ws", { ...bases, ws: "" })).toBe("/ws");
  });

  it("rewrites each srcset candidate and keeps its size word", () => {
    expect(rewriteSrcset("/media/a.png 1x,/media/b.png   2x", bases)).toBe(
      "https://cdn.test/media/a.png 1x, https://cdn.test/media/b.png 2x",
    );
  });

  it("Base64 carries every byte value, also past one chunk", () => {
    const bytes = new Uint8Array(70000);
    for (let i = 0; i < bytes.length; i++) bytes[i] = i % 256;
    expect(Array.from(base64ToBytes(bytesToBase64(bytes)))).toEqual(Array.from(bytes));
  });
});

describe("replaced fetch", () => {
  beforeEach(resetGuards);
  afterEach(resetGuards);

  it("performs an API request through the host and answers with a normal Response", async () => {
    const { original, doHTTPRequest, options } = setUp(true, async () =>
      answer({
        status: 201,
        headers: { "Content-Type": ["application/json"], "X-Multi": ["a", "b"] },
        bodyBase64: text('{"ok":true}'),
      }),
    );
    installNetworkGuards(options);
    const response = await window.fetch("/api/v1/messages", {
      method: "post",
      headers: { "X-Device-Id": "dev-1", "Content-Type": "application/json" },
      body: '{"text":"привет"}',
    });
    expect(original).not.toHaveBeenCalled();
    expect(doHTTPRequest).toHaveBeenCalledTimes(1);
    const sent = doHTTPRequest.mock.calls[0][0];
    expect(sent).toMatchObject({ url: "https://api.test/v1/messages", method: "POST", timeoutMs: 30000 });
    expect(sent.headers).toMatchObject({ "x-device-id": "dev-1", "content-type": "application/json" });
    expect(new TextDecoder().decode(base64ToBytes(sent.bodyBase64))).toBe('{"text":"привет"}');
    expect(response.status).toBe(201);
    expect(response.ok).toBe(true);
    expect(response.headers.get("x-multi")).toBe("a, b");
    expect(response.headers.get("content-type")).toBe("application/json");
    expect(await response.json()).toEqual({ ok: true });
    expect(response.url).toBe("https://api.test/v1/messages");
  });

  it("leaves the page's own files to the web view and rewrites without bindings", async () => {
    const { original, doHTTPRequest, options } = setUp(true);
    installNetworkGuards(options);
    await window.fetch("/assets/model.bin");
    expect(original).toHaveBeenCalledWith("/assets/model.bin", undefined);

    resetGuards();
    const browser = setUp(false);
    installNetworkGuards(browser.options);
    await window.fetch("/api/v1/me", { method: "GET" });
    expect(browser.original).toHaveBeenCalledWith("https://api.test/v1/me", { method: "GET" });
    expect(doHTTPRequest).not.toHaveBeenCalled();
    expect(browser.doHTTPRequest).not.toHaveBeenCalled();
  });

  it("sends no body for GET and HEAD, an empty text for an empty POST, and keeps binary bodies", async () => {
    const { doHTTPRequest, options } = setUp(true);
    installNetworkGuards(options);
    await window.fetch("https://api.test/a", { method: "HEAD" });
    await window.fetch("https://api.test/b", { method: "POST" });
    const bytes = new Uint8Array(256).map((_, i) => i);
    await window.fetch(new Request("https://cdn.test/media/up", { method: "PUT", body: bytes }));
    const calls = doHTTPRequest.mock.calls.map((c) => c[0]);
    expect(calls[0]).toMatchObject({ method: "HEAD", bodyBase64: "" });
    expect(calls[1]).toMatchObject({ method: "POST", bodyBase64: "" });
    expect(calls[2].method).toBe("PUT");
    expect(Array.from(base64ToBytes(calls[2].bodyBase64))).toEqual(Array.from(bytes));
  });

  it("gives no body for 204, a plain response for 500, and rejects with the host's text", async () => {
    const answers = [
      answer({ status: 204, bodyBase64: text("ignored") }),
      answer({ status: 500, bodyBase64: text("boom") }),
    ];
    const { options } = setUp(true, async () => {
      const next = answers.shift();
      if (!next) throw new Error("perform request: Get \"https://api.test/c\": Couldn't connect to server");
      return next;
    });
    installNetworkGuards(options);
    const empty = await window.fetch("https://api.test/a");
    expect(empty.status).toBe(204);
    expect(empty.body).toBeNull();
    const failed = await window.fetch("https://api.test/b");
    expect(failed.status).toBe(500);
    expect(await failed.text()).toBe("boom");
    await expect(window.fetch("https://api.test/c")).rejects.toThrow(/^perform request: .*Couldn't connect to server$/);
  });

  it("rebuilds a request object for a rewritten address with its own settings", async () => {
    const { original, options } = setUp(false);
    installNetworkGuards(options);
    await window.fetch(new Request(`${window.location.origin}/assets/x`, { method: "GET" }));
    // An address the rewrite does not touch is handed on as the same object.
    expect(original.mock.calls[0][0]).toBeInstanceOf(Request);

    const { doHTTPRequest, options: withHost } = setUp(true);
    resetGuards();
    w.fetch = vi.fn();
    installNetworkGuards({ ...withHost, origin: () => window.location.origin });
    await window.fetch(
      new Request(`${window.location.origin}/api/v1/x`, { method: "PATCH", body: "abc", headers: { "X-A": "1" } }),
    );
    expect(doHTTPRequest.mock.calls[0][0]).toMatchObject({
      url: "https://api.test/v1/x",
      method: "PATCH",
      headers: { "x-a": "1", "content-type": "text/plain;charset=UTF-8" },
      bodyBase64: text("abc"),
    });
  });

  it("installs once and keeps the web view's own fetch and socket", () => {
    const { options } = setUp(true);
    const ownFetch = w.fetch;
    installNetworkGuards(options);
    const guarded = w.fetch;
    installNetworkGuards(options);
    expect(w.fetch).toBe(guarded);
    expect(w.__VL_NATIVE_WEBSOCKET__).toBe(saved.WebSocket);
    expect(w.__VL_DESKTOP_NETWORK_GUARDS__).toBe(true);
    expect(typeof w.__VL_NATIVE_FETCH__).toBe("function");
    expect(ownFetch).not.toBe(guarded);
  });

  it("opens sockets at the rewritten address and keeps the ready-state constants", () => {
    const opened: string[] = [];
    class FakeSocket {
      static CONNECTING = 0;
      static OPEN = 1;
      static CLOSING = 2;
      static CLOSED = 3;
      constructor(url: string) {
        opened.push(url);
      }
    }
    w.WebSocket = FakeSocket;
    installNetworkGuards(setUp(false).options);
    const Socket = w.WebSocket as unknown as typeof WebSocket;
    new Socket("/ws?token=abc");
    new Socket("wss://other.test/socket");
    expect(opened).toEqual(["wss://rt.test/ws?token=abc", "wss://other.test/socket"]);
    expect([Socket.CONNECTING, Socket.OPEN, Socket.CLOSING, Socket.CLOSED]).toEqual([0, 1, 2, 3]);
  });
});

describe("media address guards", () => {
  const objectURLs: string[] = [];
  let stop = () => undefined as void;
  const install = (options: GuardOptions) => {
    stop = installAssetUrlGuards(options);
  };
  beforeEach(() => {
    resetGuards();
    document.body.innerHTML = "";
    objectURLs.length = 0;
    URL.createObjectURL = vi.fn(() => {
      const url = `blob:${ORIGIN}/${objectURLs.length + 1}`;
      objectURLs.push(url);
      return url;
    });
  });
  afterEach(() => {
    stop();
    resetGuards();
  });

  const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

  it("rewrites addresses in the document and in elements added later", async () => {
    document.body.innerHTML =
      '<img id="a" srcset="/media/a.png 1x, /media/b.png 2x"><link id="l" href="/api/v1/feed"><img id="own" src="/assets/logo.svg">';
    install(setUp(false).options);
    expect(document.getElementById("a")!.getAttribute("srcset")).toBe(
      "https://cdn.test/media/a.png 1x, https://cdn.test/media/b.png 2x",
    );
    expect(document.getElementById("l")!.getAttribute("href")).toBe("https://api.test/v1/feed");
    expect(document.getElementById("own")!.getAttribute("src")).toBe("/assets/logo.svg");

    const video = document.createElement("video");
    video.setAttribute("poster", "/media/p.jpg");
    document.body.appendChild(video);
    await settle();
    expect(video.getAttribute("poster")).toBe("https://cdn.test/media/p.jpg");
    video.setAttribute("src", "/media/v.mp4");
    await settle();
    expect(video.getAttribute("src")).toBe("https://cdn.test/media/v.mp4");
  });

  it("with bindings, shows images from the host's answer, fetched once per address", async () => {
    const png = new Uint8Array([137, 80, 78, 71]);
    const { doHTTPRequest, options } = setUp(true, async () =>
      answer({ status: 200, headers: { "Content-Type": ["image/png"] }, bodyBase64: bytesToBase64(png) }),
    );
    installNetworkGuards(options);
    install(options);
    const first = document.createElement("img");
    const second = document.createElement("img");
    first.setAttribute("src", "/media/chat/1.png");
    second.setAttribute("src", "/media/chat/1.png");
    document.body.append(first, second);
    await vi.waitFor(() => expect(second.getAttribute("src")).toMatch(/^blob:/));
    expect(first.getAttribute("src")).toBe(second.getAttribute("src"));
    expect(first.dataset.vlDesktopAssetSrc).toBe("https://cdn.test/media/chat/1.png");
    expect(doHTTPRequest).toHaveBeenCalledTimes(1);
    expect(doHTTPRequest.mock.calls[0][0].headers.authorization).toBe("Bearer tok");
  });

  it("keeps the rewritten address and logs when the answer is a failure or empty", async () => {
    const { log, doHTTPRequest, options } = setUp(true, async (r) => answer({ status: r.url.endsWith("x.png") ? 404 : 200 }));
    installNetworkGuards(options);
    install(options);
    document.body.innerHTML = '<img id="x" src="/media/x.png"><img id="y" src="/media/y.png">';
    await vi.waitFor(() => expect(log).toHaveBeenCalledTimes(2));
    expect(log.mock.calls.map((c) => c[1]).sort()).toEqual([
      "desktop media asset fetch failed status=404 url=https://cdn.test/media/x.png",
      "desktop media asset fetch returned empty body status=200 url=https://cdn.test/media/y.png",
    ]);
    expect(log.mock.calls[0][0]).toBe("warn");
    expect(log.mock.calls[0][2]).toBe("media-assets");
    expect(document.getElementById("x")!.getAttribute("src")).toBe("https://cdn.test/media/x.png");
    await settle();
    expect(doHTTPRequest).toHaveBeenCalledTimes(2);
  });

  it("does not overwrite an image whose address changed while its fetch ran", async () => {
    let release: (r: NativeResponse) => void = () => undefined;
    const { options } = setUp(true, (r) =>
      r.url.endsWith("slow.png")
        ? new Promise((resolve) => (release = resolve))
        : Promise.resolve(answer({ bodyBase64: bytesToBase64(new Uint8Array([1])) })),
    );
    installNetworkGuards(options);
    install(options);
    const img = document.createElement("img");
    img.setAttribute("src", "/media/slow.png");
    document.body.append(img);
    await settle();
    img.setAttribute("src", "/media/fast.png");
    await vi.waitFor(() => expect(img.getAttribute("src")).toMatch(/^blob:/));
    const shown = img.getAttribute("src");
    release(answer({ bodyBase64: bytesToBase64(new Uint8Array([2])) }));
    await settle();
    await settle();
    expect(img.getAttribute("src")).toBe(shown);
  });
});
