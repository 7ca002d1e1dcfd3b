import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { RealtimeClient, realtimeCandidateUrls, redactRealtimeUrl, type RealtimeAuth } from "./RealtimeClient";
import { AccountBlockedError } from "../api/errors";
import type { RealtimeHealthReporter } from "./health";

// A socket the test opens, refuses or drops by hand.
class FakeSocket {
  static all: FakeSocket[] = [];
  readyState = 0;
  sent: string[] = [];
  onopen: (() => void) | null = null;
  onclose: (() => void) | null = null;
  onerror: (() => void) | null = null;
  onmessage: ((e: { data: string }) => void) | null = null;
  constructor(readonly url: string) {
    FakeSocket.all.push(this);
  }
  send(text: string) {
    this.sent.push(text);
  }
  close() {
    if (this.readyState === 3) return;
    this.readyState = 3;
    queueMicrotask(() => this.onclose?.());
  }
  open() {
    this.readyState = 1;
    this.onopen?.();
  }
  refuse() {
    this.readyState = 3;
    this.onerror?.();
    this.onclose?.();
  }
  drop() {
    this.readyState = 3;
    this.onclose?.();
  }
  push(frame: unknown) {
    this.onmessage?.({ data: typeof frame === "string" ? frame : JSON.stringify(frame) });
  }
  frames() {
    return this.sent.map((t) => JSON.parse(t));
  }
}

const last = () => FakeSocket.all[FakeSocket.all.length - 1];
// Lets a connect attempt (token, addresses, refresh) run to its end.
const flush = async () => {
  for (let i = 0; i < 50; i++) await Promise.resolve();
};

// Opens every socket at once, or refuses the URLs that match refuse.
let refuse: RegExp | null = null;
let autoOpen = true;

function createSocket(url: string) {
  const s = new FakeSocket(url);
  if (autoOpen) queueMicrotask(() => (refuse?.test(url) ? s.refuse() : s.open()));
  return s as unknown as WebSocket;
}

let auth: RealtimeAuth & { token: string | null; forced: number };
let log: { socket: string[]; topics: string[]; events: string[] };
let health: RealtimeHealthReporter;
let win: EventTarget;
let doc: EventTarget & { visibilityState: string };
let client: RealtimeClient;

function makeClient() {
  client = new RealtimeClient({
    createSocket,
    auth,
    apiBaseUrl: () => "https://api.test/api",
    pageLocation: () => ({ protocol: "https:", host: "app.test" }),
    now: () => Date.now(),
    health,
    window: win as unknown as Window,
    document: doc as unknown as Document,
  });
  return client;
}

beforeEach(() => {
  vi.useFakeTimers();
  FakeSocket.all = [];
  refuse = null;
  autoOpen = true;
  auth = {
    token: "tok en",
    forced: 0,
    isAuthInvalid: () => false,
    readRefreshToken: () => "rt",
    getAccessToken: () => auth.token,
    getValidAccessToken: async (force?: boolean) => {
      if (force) auth.forced += 1;
      return auth.token;
    },
  };
  log = { socket: [], topics: [], events: [] };
  health = {
    socket: (state) => log.socket.push(state),
    topic: (topic, state) => log.topics.push(`${topic}:${state}`),
    event: (topic) => log.events.push(topic),
  };
  win = new EventTarget();
  doc = Object.assign(new EventTarget(), { visibilityState: "visible" });
  makeClient();
});

afterEach(() => {
  client.dispose();
  vi.useRealTimers();
});

const healthLog = () => log;
const noop = { onMessage: () => {} };

describe("candidate URLs", () => {
  it.each([
    [
      "/api",
      { protocol: "https:", host: "app.test" },
      ["wss://app.test/api/ws?access_token=a%20b", "wss://app.test/ws?access_token=a%20b"],
    ],
    [
      "https://api.test/API/",
      { protocol: "http:", host: "app.test" },
      ["wss://api.test/API/ws?access_token=a%20b", "wss://api.test/ws?access_token=a%20b"],
    ],
    [
      "http://127.0.0.1:8080/api",
      { protocol: "http:", host: "127.0.0.1:8080" },
      ["ws://127.0.0.1:8080/api/ws?access_token=a%20b", "ws://127.0.0.1:8080/ws?access_token=a%20b"],
    ],
    ["http://svc.test", { protocol: "vlshell:", host: "app" }, ["ws://svc.test/ws?access_token=a%20b"]],
  ])("base %s on %j", (base, page, expected) => {
    expect(realtimeCandidateUrls("a b", base, page)).toEqual(expected);
  });

  it("has no query without a token, and logs never carry one", () => {
    expect(realtimeCandidateUrls(null, "/api", { protocol: "http:", host: "h" })).toEqual(["ws://h/api/ws", "ws://h/ws"]);
    expect(redactRealtimeUrl("wss://h/ws?x=1&access_token=secret&y=2")).toBe("wss://h/ws?x=1&access_token=[redacted]&y=2");
  });
});

describe("subscriptions", () => {
  it("two subscribers of a topic share one subscribe frame; the last close unsubscribes and the socket closes 10 s later", async () => {
    const a = await client.subscribe("dm-user:1", noop);
    const b = await client.subscribe("dm-user:1", noop);
    const socket = last();
    expect(FakeSocket.all).toHaveLength(1);
    expect(socket.frames()).toEqual([{ op: "subscribe", channel_id: "dm-user:1" }]);
    a.close();
    expect(socket.frames()).toHaveLength(1);
    b.close();
    expect(socket.frames()[1]).toEqual({ op: "unsubscribe", channel_id: "dm-user:1" });
    vi.advanceTimersByTime(9999);
    expect(socket.readyState).toBe(1);
    vi.advanceTimersByTime(1);
    expect(socket.readyState).toBe(3);
    expect(client.state.status).toBe("idle");
    expect(healthLog().socket[healthLog().socket.length - 1]).toBe("idle");
  });

  it("a new subscription before the idle close keeps the socket", async () => {
    (await client.subscribe("t1", noop)).close();
    vi.advanceTimersByTime(5000);
    await client.subscribe("t2", noop);
    vi.advanceTimersByTime(10000);
    expect(last().readyState).toBe(1);
    expect(FakeSocket.all).toHaveLength(1);
  });

  it("a subscription on an open socket hears onOpen on the next turn, after its subscribe frame", async () => {
    await client.subscribe("first", noop);
    const order: string[] = [];
    const socket = last();
    const realSend = socket.send.bind(socket);
    socket.send = (text: string) => {
      order.push("frame");
      realSend(text);
    };
    await client.subscribe("second", { onMessage: () => {}, onOpen: () => order.push("open") });
    expect(order).toEqual(["frame"]);
    vi.advanceTimersByTime(0);
    expect(order).toEqual(["frame", "open"]);
  });

  it("a handle ends only its own topic, once", async () => {
    const handle = await client.subscribe("t", noop);
    await client.subscribe("other", noop);
    handle.close();
    handle.close();
    expect(last().frames()).toEqual([
      { op: "subscribe", channel_id: "t" },
      { op: "subscribe", channel_id: "other" },
      { op: "unsubscribe", channel_id: "t" },
    ]);
    expect(client.state.topics).toEqual(["other"]);
  });

  it("only an unsubscribe frame for its own topic does anything through send", async () => {
    const handle = await client.subscribe("t", noop);
    handle.send(JSON.stringify({ op: "subscribe", channel_id: "other" }));
    handle.send("not json");
    handle.send(JSON.stringify({ op: "unsubscribe", channel_id: "other" }));
    expect(last().frames()).toHaveLength(1);
    handle.send(JSON.stringify({ op: "unsubscribe", channel_id: "t" }));
    expect(last().frames()[1]).toEqual({ op: "unsubscribe", channel_id: "t" });
    expect(handle.readyState).toBe(1);
  });

  it("delivers event frames to the topic's subscribers and drops everything else", async () => {
    const got: string[] = [];
    const parsed: unknown[] = [];
    await client.subscribe("t", {
      onMessage: (e) => {
        got.push(e.data);
        parsed.push(e.frame);
      },
    });
    const socket = last();
    const event = { op: "event", channel_id: "t", type: "x", data: { n: 1 } };
    socket.push(event);
    socket.push({ op: "event", channel_id: "nobody", type: "x" });
    socket.push({ op: "ack", channel_id: "t" });
    socket.push({ op: "event", type: "x" });
    socket.push("{not json");
    // An event without a type still reaches the topic's subscribers.
    const untyped = { op: "event", channel_id: "t", data: {} };
    socket.push(untyped);
    expect(got).toEqual([JSON.stringify(event), JSON.stringify(untyped)]);
    // The frame comes parsed with its text: no subscriber parses it again.
    expect(parsed).toEqual([event, { ...untyped, type: "" }]);
    expect(healthLog().events).toEqual(["t", "t"]);
  });

  it("fails without any sign-in, and when no address opens even after a forced refresh", async () => {
    auth.isAuthInvalid = () => true;
    auth.token = null;
    auth.readRefreshToken = () => null;
    await expect(makeClient().subscribe("t", noop)).rejects.toThrow("realtime auth unavailable");
    auth.isAuthInvalid = () => false;
    auth.token = "tok";
    refuse = /./;
    await expect(makeClient().subscribe("t", noop)).rejects.toThrow("Не удалось подключить realtime");
    expect(auth.forced).toBe(1);
    // Two addresses, each tried before and after the refresh.
    expect(FakeSocket.all).toHaveLength(4);
  });

  it("an address that fails is followed by the next, and the one that worked is tried first later", async () => {
    refuse = /\/api\/ws/;
    (await client.subscribe("t", noop)).close();
    expect(FakeSocket.all.map((s) => new URL(s.url).pathname)).toEqual(["/api/ws", "/ws"]);
    vi.advanceTimersByTime(10000);
    await client.subscribe("t", noop);
    expect(new URL(last().url).pathname).toBe("/ws");
    expect(FakeSocket.all).toHaveLength(3);
  });

  it("an address that never answers is given up after 3 s", async () => {
    autoOpen = false;
    const pending = client.subscribe("t", noop);
    await flush();
    expect(FakeSocket.all).toHaveLength(1);
    vi.advanceTimersByTime(3000);
    await flush();
    expect(FakeSocket.all[0].readyState).toBe(3);
    expect(FakeSocket.all).toHaveLength(2);
    FakeSocket.all[1].open();
    await pending;
    expect(client.state.status).toBe("open");
  });

  it("concurrent first subscriptions share one connect", async () => {
    await Promise.all([client.subscribe("a", noop), client.subscribe("b", noop), client.subscribe("a", noop)]);
    expect(FakeSocket.all).toHaveLength(1);
    expect(last().frames()).toEqual([
      { op: "subscribe", channel_id: "a" },
      { op: "subscribe", channel_id: "b" },
    ]);
  });
});

describe("reconnect", () => {
  it("backs off 1200, 2400, 4800, 9600, 15000, 15000 ms and resubscribes every topic once it opens", async () => {
    const opened: string[] = [];
    const closed: string[] = [];
    await client.subscribe("a", { onMessage: () => {}, onOpen: () => opened.push("a"), onClose: () => closed.push("a") });
    await client.subscribe("b", { onMessage: () => {}, onOpen: () => opened.push("b") });
    vi.advanceTimersByTime(0);
    opened.length = 0;
    refuse = /./;
    last().drop();
    expect(closed).toEqual(["a"]);
    expect(client.state.status).toBe("reconnecting");

    const attemptsAt: number[] = [];
    const started = Date.now();
    for (const delay of [1200, 2400, 4800, 9600, 15000, 15000]) {
      const before = FakeSocket.all.length;
      vi.advanceTimersByTime(delay - 1);
      await flush();
      expect(FakeSocket.all.length).toBe(before);
      vi.advanceTimersByTime(1);
      await flush();
      await flush();
      expect(FakeSocket.all.length).toBeGreaterThan(before);
      attemptsAt.push(Date.now() - started);
    }
    expect(attemptsAt).toEqual([1200, 3600, 8400, 18000, 33000, 48000]);

    refuse = null;
    vi.advanceTimersByTime(15000);
    await flush();
    await flush();
    expect(client.state.status).toBe("open");
    expect(last().frames()).toEqual([
      { op: "subscribe", channel_id: "a" },
      { op: "subscribe", channel_id: "b" },
    ]);
    expect(opened).toEqual(["a", "b"]);
    expect(client.state.reconnectDelayMs).toBe(1200);
    expect(healthLog().topics).toContain("a:resubscribing");
  });

  it("stops trying once no subscription remains", async () => {
    const handle = await client.subscribe("a", noop);
    refuse = /./;
    last().drop();
    handle.close();
    const count = FakeSocket.all.length;
    vi.advanceTimersByTime(60000);
    await flush();
    expect(FakeSocket.all.length).toBe(count);
  });

  it("a new subscription during back-off connects at once and brings the other topics back too", async () => {
    await client.subscribe("a", noop);
    last().drop();
    await client.subscribe("b", noop);
    expect(last().frames()).toEqual([
      { op: "subscribe", channel_id: "a" },
      { op: "subscribe", channel_id: "b" },
    ]);
    vi.advanceTimersByTime(20000);
    await flush();
    expect(FakeSocket.all).toHaveLength(2);
  });
});

describe("revive", () => {
  const hide = () => {
    doc.visibilityState = "hidden";
    doc.dispatchEvent(new Event("visibilitychange"));
  };
  const show = () => {
    doc.visibilityState = "visible";
    doc.dispatchEvent(new Event("visibilitychange"));
  };

  it("a page hidden for 4 s keeps its socket; hidden for 6 s it reconnects and subscribes every topic again", async () => {
    const opened: string[] = [];
    await client.subscribe("a", { onMessage: () => {}, onOpen: () => opened.push("a") });
    vi.advanceTimersByTime(0);
    opened.length = 0;
    const first = last();
    hide();
    vi.advanceTimersByTime(4000);
    show();
    vi.advanceTimersByTime(140);
    await flush();
    expect(first.readyState).toBe(1);

    hide();
    vi.advanceTimersByTime(6000);
    show();
    vi.advanceTimersByTime(139);
    expect(first.readyState).toBe(1);
    vi.advanceTimersByTime(1);
    await flush();
    expect(first.readyState).toBe(3);
    vi.advanceTimersByTime(1200);
    await flush();
    await flush();
    const second = last();
    expect(second).not.toBe(first);
    expect(second.frames()).toEqual([{ op: "subscribe", channel_id: "a" }]);
    expect(opened).toEqual(["a"]);
  });

  it("coming online while reconnecting restarts the back-off at 1200 ms", async () => {
    await client.subscribe("a", noop);
    refuse = /./;
    last().drop();
    vi.advanceTimersByTime(1200);
    await flush();
    await flush();
    expect(client.state.reconnectDelayMs).toBe(2400);
    refuse = null;
    win.dispatchEvent(new Event("online"));
    const count = FakeSocket.all.length;
    vi.advanceTimersByTime(1200);
    await flush();
    await flush();
    expect(FakeSocket.all.length).toBe(count + 1);
    expect(client.state.status).toBe("open");
  });
});

describe("token owner", () => {
  // An auth whose owner the test changes, as sign-out and sign-in do.
  function ownedAuth() {
    let session = 1;
    const listeners = new Set<() => void>();
    const owned = Object.assign(auth, {
      session: () => session,
      onSessionChange: (fn: () => void) => {
        listeners.add(fn);
        return () => listeners.delete(fn);
      },
      change(token: string | null) {
        session += 1;
        auth.token = token;
        for (const fn of listeners) fn();
      },
    });
    client.dispose();
    makeClient();
    return owned;
  }

  it("a change of owner closes the socket at once; the next user's subscription opens a new one with their token", async () => {
    const owned = ownedAuth();
    owned.token = "alice";
    const closed: string[] = [];
    const handle = await client.subscribe("dm-user:alice", { onMessage: () => {}, onClose: () => closed.push("alice") });
    const first = last();
    owned.change(null);
    expect(first.readyState).toBe(3);
    expect(closed).toEqual(["alice"]);
    handle.close();

    owned.change("bob");
    await client.subscribe("dm-user:bob", noop);
    expect(FakeSocket.all).toHaveLength(2);
    expect(last().url).toContain("access_token=bob");
    expect(last().frames()).toEqual([{ op: "subscribe", channel_id: "dm-user:bob" }]);
  });

  it("a socket that opened for an owner who left during the connect is closed and the connect starts over", async () => {
    const owned = ownedAuth();
    owned.token = "alice";
    autoOpen = false;
    const subscribed = client.subscribe("t", noop);
    await flush();
    owned.change("bob");
    last().open();
    await flush();
    expect(FakeSocket.all[0].readyState).toBe(3);
    expect(last().url).toContain("access_token=bob");
    last().open();
    await subscribed;
    expect(client.state.status).toBe("open");
    expect(last().frames()).toEqual([{ op: "subscribe", channel_id: "t" }]);
  });

  it("a refresh that says the account is blocked ends the sign-in and the retries stop", async () => {
    // As the API client does: both tokens go and the sign-in is invalid.
    const blocked = vi.fn((_reason: string) => {
      auth.token = null;
      auth.isAuthInvalid = () => true;
      auth.readRefreshToken = () => null;
    });
    auth.accountBlocked = blocked;
    await client.subscribe("t", noop);
    refuse = /./;
    auth.getValidAccessToken = async (force?: boolean) => {
      if (!force) return auth.token;
      const body = { error: { message: "account blocked by platform administration", block_reason: "spam" } };
      throw new AccountBlockedError("account blocked by platform administration", JSON.stringify(body));
    };
    last().drop();
    vi.advanceTimersByTime(1200);
    await flush();
    await flush();
    expect(blocked).toHaveBeenCalledWith("spam");
    const count = FakeSocket.all.length;
    vi.advanceTimersByTime(60000);
    await flush();
    expect(FakeSocket.all.length).toBe(count);
    expect(client.state.status).toBe("idle");
  });
});
