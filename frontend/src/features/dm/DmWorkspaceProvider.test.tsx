import { StrictMode, act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { MemoryRouter } from "react-router-dom";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { resetApiClientState, setAccessToken, storeRefreshToken } from "../../service/api/client";
import { AuthProvider } from "../auth/AuthProvider";
import type { RealtimeClient, RealtimeHandlers } from "../../service/realtime/RealtimeClient";
import type { FrameScheduler } from "../../lib/frameBatch";
import { useDmWorkspace, type DmWorkspaceValue } from "../../service/workspace/dmWorkspace";
import { DmWorkspaceProvider } from "./DmWorkspaceProvider";
import type { Thread } from "../../service/workspace/records";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const API = "https://api.test";
const json = (status: number, body: unknown) =>
  new Response(JSON.stringify(body), { status, headers: { "Content-Type": "application/json" } });

// A realtime client whose topics the test pushes into by hand.
function fakeClient() {
  const subs = new Map<string, Set<RealtimeHandlers>>();
  const client = {
    subs,
    async subscribe(topic: string, handlers: RealtimeHandlers) {
      if (!subs.has(topic)) subs.set(topic, new Set());
      subs.get(topic)!.add(handlers);
      return { readyState: 1, send: () => {}, close: () => subs.get(topic)?.delete(handlers) };
    },
    push(topic: string, type: string, data: unknown) {
      const frame = { op: "event" as const, channel_id: topic, type, data };
      const text = JSON.stringify(frame);
      act(() => {
        for (const h of [...(subs.get(topic) ?? [])]) h.onMessage({ data: text, frame });
      });
    },
    drop() {
      act(() => {
        for (const set of subs.values()) for (const h of [...set]) h.onClose?.();
      });
    },
    count: (topic: string) => subs.get(topic)?.size ?? 0,
  };
  return client;
}

const bobThread = (over: Partial<Thread> = {}): Thread => ({
  id: "t1",
  peer: { id: "bob", nickname: "Bob", status: "online" },
  last_message: "старое",
  last_message_at: "2026-12-01T10:00:00Z",
  created_at: "2026-11-01T10:00:00Z",
  unread_count: 0,
  ...over,
});

let root: Root | undefined;
let ws: DmWorkspaceValue;
let rt: ReturnType<typeof fakeClient>;
let threadsAnswer: Thread[];
let notificationsAnswer: unknown[];
let requests: string[];
let notify: ReturnType<typeof vi.fn>;

function Probe() {
  ws = useDmWorkspace();
  return null;
}

async function settle() {
  for (let i = 0; i < 5; i++) await act(async () => new Promise((r) => setTimeout(r, 0)));
}

// Gathered events handled at once, or when the test says the frame is over.
const immediately: FrameScheduler = (run) => {
  run();
  return () => undefined;
};
let schedule: FrameScheduler = immediately;

async function mount(path = "/hub", status = "online") {
  vi.stubGlobal(
    "fetch",
    vi.fn(async (input: RequestInfo | URL, init: RequestInit = {}) => {
      const url = String(input).slice(API.length);
      requests.push(`${init.method ?? "GET"} ${url}`);
      if (url === "/users/me") return json(200, { id: "alice", nickname: "Alice", status });
      if (url === "/dm") return json(200, { items: threadsAnswer });
      if (url === "/notifications") return json(200, notificationsAnswer);
      if (url.startsWith("/friends/")) return json(200, { items: [] });
      if (url.endsWith("/read")) return json(204, null);
      return json(404, {});
    }),
  );
  window.localStorage.setItem("vl:user:preferredStatus", status);
  setAccessToken("at");
  storeRefreshToken("rt");
  rt = fakeClient();
  root = createRoot(document.createElement("div"));
  await act(async () =>
    root!.render(
      <StrictMode>
        <AuthProvider>
          <MemoryRouter initialEntries={[path]}>
            <DmWorkspaceProvider client={rt as unknown as RealtimeClient} schedule={schedule}>
              <Probe />
            </DmWorkspaceProvider>
          </MemoryRouter>
        </AuthProvider>
      </StrictMode>,
    ),
  );
  await settle();
}

beforeEach(() => {
  resetApiClientState();
  window.localStorage.clear();
  window.__VL_DESKTOP_RUNTIME__ = { network: { apiBaseUrl: API } } as never;
  notify = vi.fn(async () => {});
  window.__VL_DESKTOP_ADAPTERS__ = { notificationsAdapter: { notify } } as never;
  threadsAnswer = [bobThread()];
  schedule = immediately;
  notificationsAnswer = [];
  requests = [];
});

afterEach(() => {
  act(() => root?.unmount());
  root = undefined;
  vi.useRealTimers();
  vi.unstubAllGlobals();
  delete window.__VL_DESKTOP_ADAPTERS__;
});

const message = (over: Record<string, unknown> = {}) => ({
  id: "m1",
  thread_id: "t1",
  author_id: "bob",
  content: " новое ",
  created_at: "2026-12-15T10:00:00Z",
  ...over,
});

describe("direct-message workspace", () => {
  it("subscribes the three personal topics once signed in", async () => {
    await mount();
    expect([...rt.subs.keys()].filter((t) => rt.count(t) > 0).sort()).toEqual([
      "dm-user:alice",
      "dm-user:alice:calls",
      "notifications:alice",
    ]);
    expect(ws.threads.map((t) => t.id)).toEqual(["t1"]);
  });

  it("a peer's new message counts as unread and moves the thread; an edit neither counts nor moves it", async () => {
    threadsAnswer = [bobThread(), bobThread({ id: "t2", peer: { id: "carol" }, last_message_at: "2026-12-10T10:00:00Z" })];
    await mount();
    expect(ws.threads.map((t) => t.id)).toEqual(["t2", "t1"]);
    rt.push("dm-user:alice", "dm.message.created", message());
    expect(ws.threads[0]).toMatchObject({ id: "t1", last_message: "новое", unread_count: 1 });
    expect(ws.totalUnreadCount).toBe(1);
    expect(ws.recentThreadIds).toEqual(["t1"]);
    rt.push("dm-user:alice", "dm.message.updated", message({ content: "исправлено", created_at: "2026-12-15T11:00:00Z" }));
    expect(ws.threads[0]).toMatchObject({ id: "t1", last_message: "новое", last_message_at: "2026-12-15T10:00:00Z", unread_count: 1 });
    expect(ws.totalUnreadCount).toBe(1);
    // The user's own message moves the thread but is not unread.
    rt.push("dm-user:alice", "dm.message.created", message({ id: "m2", author_id: "alice", content: "", attachments: [{ kind: "GIF" }] }));
    expect(ws.threads[0]).toMatchObject({ last_message: "Изображение", unread_count: 1 });
  });

  it("thread listeners hear created, updated and deleted messages and the calls of their thread only", async () => {
    await mount();
    const heard: string[] = [];
    const stop = ws.subscribeThreadEvents("t1", (frame) => heard.push(frame.type));
    rt.push("dm-user:alice", "dm.message.created", message());
    rt.push("dm-user:alice", "dm.message.updated", message());
    rt.push("dm-user:alice", "dm.message.deleted", { id: "m1", thread_id: " t1 " });
    rt.push("dm-user:alice", "dm.message.created", message({ thread_id: "t2" }));
    rt.push("dm-user:alice", "dm.message.created", message({ thread_id: "  " }));
    rt.push("dm-user:alice:calls", "dm.call.started", { thread_id: "t1", started_by: "bob" });
    rt.push("dm-user:alice:calls", "dm.call.ended", { thread_id: "t2" });
    rt.push("dm-user:alice:calls", "dm.call.ended", { thread_id: "t1" });
    stop();
    rt.push("dm-user:alice", "dm.message.created", message());
    expect(heard).toEqual(["dm.message.created", "dm.message.updated", "dm.message.deleted", "dm.call.started", "dm.call.ended"]);
  });

  it("a peer's message in the thread open on a visible page marks it read instead of counting", async () => {
    await mount("/dm/bob");
    rt.push("dm-user:alice", "dm.message.created", message());
    await settle();
    expect(ws.threads[0].unread_count).toBe(0);
    expect(requests).toContain("POST /dm/t1/read");
    expect(ws.recentThreadIds).toEqual([]);
  });

  it("a flood of messages waits for the frame, then marks the open thread read once", async () => {
    const frames: (() => void)[] = [];
    schedule = (run) => {
      frames.push(run);
      return () => undefined;
    };
    await mount("/dm/bob");
    const heard: string[] = [];
    ws.subscribeThreadEvents("t1", (frame) => heard.push((frame.data as { id: string }).id));
    for (let i = 0; i < 500; i++) rt.push("dm-user:alice", "dm.message.created", message({ id: `f${i}`, content: `волна ${i}` }));
    expect(heard).toEqual([]);
    act(() => frames.splice(0).forEach((run) => run()));
    await settle();
    expect(heard).toHaveLength(500);
    expect(ws.threads[0]).toMatchObject({ last_message: "волна 499", unread_count: 0 });
    expect(requests.filter((r) => r === "POST /dm/t1/read")).toHaveLength(1);
  });

  it("keeps a thread recent for 3.2 s after each new message", async () => {
    await mount();
    vi.useFakeTimers();
    rt.push("dm-user:alice", "dm.message.created", message());
    act(() => vi.advanceTimersByTime(3000));
    rt.push("dm-user:alice", "dm.message.created", message({ id: "m2" }));
    act(() => vi.advanceTimersByTime(3000));
    expect(ws.recentThreadIds).toEqual(["t1"]);
    act(() => vi.advanceTimersByTime(200));
    expect(ws.recentThreadIds).toEqual([]);
  });

  it("a call in a thread not yet loaded reloads and then rings; one the user started is ignored", async () => {
    threadsAnswer = [];
    await mount();
    rt.push("dm-user:alice:calls", "dm.call.started", { thread_id: "t1", started_by: "alice" });
    await settle();
    expect(ws.incomingCall).toBeNull();
    const before = requests.filter((r) => r === "GET /dm").length;
    threadsAnswer = [bobThread()];
    rt.push("dm-user:alice:calls", "dm.call.started", { thread_id: "t1", started_by: "bob", created_at: "x" });
    await settle();
    expect(requests.filter((r) => r === "GET /dm").length).toBe(before + 1);
    expect(ws.incomingCall).toEqual({ threadId: "t1", peer: threadsAnswer[0].peer, startedBy: "bob", createdAt: "x" });
    rt.push("dm-user:alice:calls", "dm.call.ended", { thread_id: "t1" });
    expect(ws.incomingCall).toBeNull();
  });

  it.each([
    ["online", 1],
    ["dnd", 0],
  ])("a notification while the status is %s adds the item and raises %i desktop notifications", async (status, raised) => {
    await mount("/hub", status);
    const record = { id: "n1", type: "friend_request", created_at: "2026-12-15T10:00:00Z", read_at: null };
    notificationsAnswer = [record];
    rt.push("notifications:alice", "notification.created", record);
    await settle();
    expect(ws.notifications.map((n) => [n.id, n.title, n.action.to])).toEqual([
      ["n1", "Новая заявка в друзья", "/friends?tab=pending"],
    ]);
    expect(notify.mock.calls).toEqual(raised ? [["Новая заявка в друзья", "Пользователь отправил тебе заявку в друзья.", "friend_request"]] : []);
    rt.push("notifications:alice", "notification.read", { id: "n1" });
    expect(ws.notificationsCount).toBe(0);
  });

  it("a dropped subscription is retried after 1.5 s and the topics come back", async () => {
    await mount();
    vi.useFakeTimers();
    rt.drop();
    expect(rt.count("dm-user:alice")).toBe(0);
    await act(async () => {
      vi.advanceTimersByTime(1499);
    });
    expect(rt.count("dm-user:alice")).toBe(0);
    await act(async () => {
      vi.advanceTimersByTime(1);
    });
    expect(rt.count("dm-user:alice")).toBe(1);
    expect(rt.count("notifications:alice")).toBe(1);
    expect(rt.count("dm-user:alice:calls")).toBe(1);
  });
});
