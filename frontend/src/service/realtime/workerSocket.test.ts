import { afterEach, describe, expect, it, vi } from "vitest";

// A worker that records what the page posts and answers as the page's test says.
class FakeWorker {
  static made: FakeWorker[] = [];
  posted: { kind: string; url?: string; text?: string }[] = [];
  terminated = false;
  onmessage: ((e: MessageEvent) => void) | null = null;
  onerror: ((e: Event) => void) | null = null;
  constructor() {
    FakeWorker.made.push(this);
  }
  postMessage(m: { kind: string }) {
    this.posted.push(m);
  }
  terminate() {
    this.terminated = true;
  }
  say(data: unknown) {
    this.onmessage?.({ data } as MessageEvent);
  }
}

async function freshModule() {
  vi.resetModules();
  FakeWorker.made = [];
  vi.stubGlobal("Worker", FakeWorker);
  vi.spyOn(URL, "createObjectURL").mockReturnValue("blob:worker");
  return import("./workerSocket");
}

afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe("realtime socket in a worker", () => {
  it("opens the page's absolute address there and hands on each message of a batch in order", async () => {
    const { openRealtimeSocket } = await freshModule();
    const socket = openRealtimeSocket("/ws?token=t");
    const worker = FakeWorker.made[0];
    expect(worker.posted[0]).toEqual({ kind: "open", url: new URL("/ws?token=t", window.location.href).href.replace(/^http/, "ws") });
    expect(socket.readyState).toBe(0);
    expect(() => socket.send("x")).toThrow();
    const events: string[] = [];
    socket.onopen = () => events.push("open");
    socket.onmessage = (e) => events.push(e.data);
    socket.onclose = (e) => events.push(`close ${e.code}`);
    worker.say({ kind: "open" });
    socket.send('{"op":"subscribe"}');
    expect(worker.posted[1]).toEqual({ kind: "send", text: '{"op":"subscribe"}' });
    worker.say({ kind: "messages", texts: ["a", "b", "c"] });
    worker.say({ kind: "close", code: 1000, reason: "", wasClean: true });
    expect(events).toEqual(["open", "a", "b", "c", "close 1000"]);
    expect(socket.readyState).toBe(3);
    expect(worker.terminated).toBe(true);
    // Nothing after the close.
    worker.say({ kind: "messages", texts: ["d"] });
    expect(events).toHaveLength(5);
  });

  it("stops handing on a batch once the page closed the socket", async () => {
    const { openRealtimeSocket } = await freshModule();
    const socket = openRealtimeSocket("ws://127.0.0.1:1/ws");
    const worker = FakeWorker.made[0];
    const seen: string[] = [];
    socket.onmessage = (e) => {
      seen.push(e.data);
      socket.close();
    };
    worker.say({ kind: "open" });
    worker.say({ kind: "messages", texts: ["a", "b"] });
    expect(seen).toEqual(["a"]);
    expect(worker.posted[worker.posted.length - 1]).toEqual({ kind: "close" });
  });

  it("keeps later sockets in the page once a worker failed before it said anything", async () => {
    const { openRealtimeSocket } = await freshModule();
    const plain = vi.fn();
    vi.stubGlobal("WebSocket", plain);
    const first = openRealtimeSocket("ws://127.0.0.1:1/ws");
    const closed = vi.fn();
    first.onclose = closed;
    FakeWorker.made[0].onerror?.(new Event("error"));
    expect(closed).toHaveBeenCalledTimes(1);
    openRealtimeSocket("ws://127.0.0.1:1/ws");
    expect(FakeWorker.made).toHaveLength(1);
    expect(plain).toHaveBeenCalledWith("ws://127.0.0.1:1/ws");
  });
});
