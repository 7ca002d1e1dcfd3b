import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { MemoryRouter, useLocation, useNavigate } from "react-router-dom";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { ApiError } from "../../../service/api/errors";
import { channel } from "../../../service/community/testFixtures";
import { parseRoomState, type LaunchData } from "../records";
import { pageEventNames } from "../../../service/pageEvents";

const narrow = { value: false };
// Room state by channel id; launches and stops wait for the test to answer.
const rooms = new Map<string, Record<string, unknown> | Error>();
const pending: Array<{ resolve: (v: LaunchData) => void; reject: (e: unknown) => void }> = [];
const realtime: { onMessage: ((m: { data: string }) => void) | null } = { onMessage: null };
const push = (type: string, data: Record<string, unknown>) =>
  act(async () => realtime.onMessage!({ data: JSON.stringify({ op: "event", channel_id: "server:s1:stream-room", type, data }) }));

vi.mock("../../../ui/useNarrowWindow", () => ({ useNarrowWindow: () => narrow.value }));
vi.mock("../api", () => ({
  roomState: async ({ channelId }: { channelId: string }) => {
    const room = rooms.get(channelId);
    if (room instanceof Error) throw room;
    return parseRoomState(room ?? {});
  },
  viewerToken: async () => ({ url: "ws://127.0.0.1:7880", token: "viewer-token" }),
  prepareLaunch: () => new Promise<LaunchData>((resolve, reject) => pending.push({ resolve, reject })),
  stopBroadcast: vi.fn(async () => undefined),
}));
vi.mock("../../../service/realtime/RealtimeClient", () => ({
  realtimeClient: () => ({
    subscribe: (_topic: string, listener: { onMessage: (m: { data: string; frame: unknown }) => void }) => {
      realtime.onMessage = (m) => listener.onMessage({ ...m, frame: JSON.parse(m.data) });
      return new Promise(() => undefined);
    },
  }),
}));
// The viewer as the room drives it: its full-screen state and button.
vi.mock("./StreamViewer", () => ({
  StreamViewer: (props: { fullscreen: boolean; toggleFullscreen: (el: HTMLElement | null) => void }) => (
    <div data-part="stream-viewer" id="viewer">
      <button type="button" name="stream-fullscreen" onClick={(e) => props.toggleFullscreen(e.currentTarget.parentElement)}>
        {props.fullscreen ? "Свернуть экран" : "На весь экран"}
      </button>
    </div>
  ),
}));
const { StreamRoom } = await import("./StreamRoom");
// The page's channel chat, which the room is handed.
const Chat = () => <div data-part="channel-chat" />;
(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const LIVE = { is_live: true, can_watch: true, can_launch: true, viewer_count: 2 };
const OFFLINE = { is_live: false, can_watch: true, can_launch: true };
const KEYS: LaunchData = { whip_url: "http://127.0.0.1/whip", whip_token: "tok-123456789", rtmp_url: "rtmp://x", rtmp_stream_key: "key" };

let root: Root | null = null;
let host: HTMLDivElement;
let go: (to: string) => void = () => undefined;
let path = "";
const announced: boolean[] = [];
const last = () => announced[announced.length - 1];
const onAnnounce = (e: Event) => announced.push((e as CustomEvent).detail.fullscreen);

beforeEach(() => {
  rooms.clear();
  pending.length = 0;
  announced.length = 0;
  window.addEventListener(pageEventNames.streamRoomFullscreen, onAnnounce);
});
afterEach(() => {
  act(() => root?.unmount());
  root = null;
  window.removeEventListener(pageEventNames.streamRoomFullscreen, onAnnounce);
  delete (window as { vlruntime?: unknown }).vlruntime;
  delete window.__VL_DESKTOP_RUNTIME__;
  delete document.documentElement.dataset.desktopFullscreen;
  delete document.documentElement.dataset.desktopMaximised;
});

const settle = () => act(() => new Promise((r) => setTimeout(r, 0)));

function Harness(props: { routes: Record<string, string> }) {
  const location = useLocation();
  go = useNavigate();
  path = `${location.pathname}${location.search}`;
  const id = location.pathname.split("/").pop() ?? "";
  const rights = { view: true, read: true, write: true, manageMessages: false, attachFiles: true, connect: false, speak: false };
  return props.routes[id] ? <StreamRoom serverId="s1" channel={channel(id, { type: "stream", name: props.routes[id] })} plan="free" rights={rights} chat={Chat} /> : <p>elsewhere</p>;
}

async function mount(at: string, routes: Record<string, string> = { a: "Эфир А", b: "Эфир Б" }) {
  host = document.createElement("div");
  document.body.appendChild(host);
  root = createRoot(host);
  await act(async () => {
    root!.render(
      <MemoryRouter initialEntries={[at]}>
        <Harness routes={routes} />
      </MemoryRouter>,
    );
  });
  await settle();
}

const $ = <T extends Element = HTMLElement>(sel: string) => host.querySelector<T>(sel);
const view = () => $('[data-part="stream-room"]')?.getAttribute("data-view");
const click = (sel: string) => act(() => $<HTMLButtonElement>(sel)!.click());
const navigate = async (to: string) => {
  await act(async () => go(to));
  await settle();
};

describe("the live stream room's chat", () => {
  it("on a narrow screen starts hidden and, opened, takes the viewer's place", async () => {
    narrow.value = true;
    rooms.set("a", LIVE);
    await mount("/c/a");
    const toggle = () => $<HTMLButtonElement>('[name="stream-chat-toggle"]')!;
    const main = () => $(".vl-stream-main")!;
    expect(toggle().textContent).toBe("Открыть чат");
    expect($('[data-part="channel-chat"]')).toBeNull();
    expect(main().hidden).toBe(false);
    act(() => toggle().click());
    expect(toggle().textContent).toBe("Вернуться к стриму");
    expect($('[data-part="channel-chat"]')).not.toBeNull();
    expect(main().hidden).toBe(true);
    act(() => toggle().click());
    expect($('[data-part="channel-chat"]')).toBeNull();
    expect(main().hidden).toBe(false);
  });

  it("on a wide screen sits beside the viewer and hides on request", async () => {
    narrow.value = false;
    rooms.set("a", LIVE);
    await mount("/c/a");
    const toggle = () => $<HTMLButtonElement>('[name="stream-chat-toggle"]')!;
    expect(toggle().textContent).toBe("Скрыть чат");
    expect($('[data-part="channel-chat"]')).not.toBeNull();
    act(() => toggle().click());
    expect(toggle().textContent).toBe("Показать чат");
    expect($('[data-part="channel-chat"]')).toBeNull();
  });
});

describe("the launch settings", () => {
  it("open from the room's address and close with the parameter", async () => {
    narrow.value = false;
    rooms.set("a", OFFLINE);
    await mount("/c/a?stream=settings");
    expect(view()).toBe("settings");
    await navigate("/c/a");
    expect(view()).toBe("offline");
    await navigate("/c/a?stream=settings");
    expect(view()).toBe("settings");
  });

  it("close, with their parameter, when the broadcaster's room goes offline", async () => {
    narrow.value = false;
    rooms.set("a", LIVE);
    await mount("/c/a?stream=settings");
    expect(view()).toBe("settings");
    rooms.set("a", OFFLINE);
    await push("stream.room.updated", { channel_id: "a" });
    await settle();
    expect(view()).toBe("offline");
    expect(path).toBe("/c/a");
  });

  it("an answer that comes after the room changed stays with its own room", async () => {
    narrow.value = false;
    rooms.set("a", OFFLINE);
    rooms.set("b", OFFLINE);
    await mount("/c/a?stream=settings");
    click('[name="launch"]');
    expect($('[name="launch"]')!.textContent).toBe("Готовим ключи…");
    expect($('[name="refresh-keys"]')!.textContent).toBe("Обновить ключи");
    await navigate("/c/b");
    await act(async () => pending[0].resolve(KEYS));
    await settle();
    expect(view()).toBe("offline");
    expect(path).toBe("/c/b");
    // A failure after the change shows nowhere either.
    await navigate("/c/b?stream=settings");
    click('[name="refresh-keys"]');
    expect($('[name="refresh-keys"]')!.textContent).toBe("Обновляем…");
    await navigate("/c/a");
    await act(async () => pending[1].reject(new ApiError("Ключи не выданы", { status: 409, rawMessage: "Ключи не выданы" })));
    await settle();
    expect(host.textContent).not.toContain("Ключи не выданы");
  });

  it("a launch failure shows the service's text, a program fault the room's own", async () => {
    narrow.value = false;
    rooms.set("a", OFFLINE);
    await mount("/c/a?stream=settings");
    click('[name="launch"]');
    await act(async () => pending[0].reject(new ApiError("Эфир уже идёт", { status: 409, rawMessage: "conflict" })));
    expect($(".vl-error")!.textContent).toBe("Эфир уже идёт");
    click('[name="launch"]');
    await act(async () => pending[1].reject(new Error("SESSION_CHANGED")));
    expect($(".vl-error")!.textContent).toBe("Не удалось подготовить стрим");
  });
});

describe("a failed re-read", () => {
  it("shows its text above the room, which stays usable, until a read succeeds", async () => {
    narrow.value = false;
    rooms.set("a", LIVE);
    await mount("/c/a");
    rooms.set("a", new Error("SESSION_CHANGED"));
    await push("stream.room.updated", { channel_id: "a" });
    await settle();
    expect($('[data-field="load-error"]')!.textContent).toBe("Не удалось загрузить стрим-комнату");
    expect(view()).toBe("live");
    rooms.set("a", LIVE);
    await push("stream.room.updated", { channel_id: "a" });
    await settle();
    expect($('[data-field="load-error"]')).toBeNull();
  });
});

describe("errors the room's topic reports", () => {
  it("show in Russian for the service's own English message", async () => {
    narrow.value = false;
    rooms.set("a", { ...OFFLINE, can_launch: false });
    await mount("/c/a");
    await push("stream.room.error", { channel_id: "a", message: "stream failed" });
    expect($(".vl-error")!.textContent).toBe("Не удалось запустить трансляцию.");
  });
});

describe("the room's full screen", () => {
  const fullscreenButton = () => $<HTMLButtonElement>('[name="stream-fullscreen"]')!;

  it("ends when the broadcast ends and when the room is left, and Escape ends it", async () => {
    narrow.value = false;
    rooms.set("a", LIVE);
    rooms.set("b", LIVE);
    await mount("/c/a");
    click('[name="stream-fullscreen"]');
    expect(fullscreenButton().textContent).toBe("Свернуть экран");
    expect($(".vl-stream-live.is-fullscreen")).not.toBeNull();
    expect(document.documentElement.style.overflow).toBe("hidden");
    expect(announced).toEqual([true]);
    act(() => window.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape" })));
    expect($(".vl-stream-live.is-fullscreen")).toBeNull();
    expect(document.documentElement.style.overflow).toBe("");
    expect(last()).toBe(false);

    click('[name="stream-fullscreen"]');
    rooms.set("a", OFFLINE);
    await push("stream.room.updated", { channel_id: "a" });
    await settle();
    expect(view()).toBe("offline");
    expect(last()).toBe(false);
    expect(document.documentElement.style.overflow).toBe("");

    await navigate("/c/b");
    click('[name="stream-fullscreen"]');
    expect(last()).toBe(true);
    await navigate("/elsewhere");
    expect(last()).toBe(false);
    expect(document.documentElement.style.overflow).toBe("");
  });

  it("on Windows maximises the window, and gives it back on leaving or when the window leaves full screen", async () => {
    narrow.value = false;
    rooms.set("a", LIVE);
    const calls: string[] = [];
    const shell = (name: string) => async () => void calls.push(name);
    (window as { vlruntime?: unknown }).vlruntime = {
      WindowIsFullscreen: async () => false,
      WindowIsMaximised: async () => document.documentElement.dataset.desktopMaximised === "1",
      WindowFullscreen: shell("fullscreen"),
      WindowUnfullscreen: shell("unfullscreen"),
      WindowMaximise: shell("maximise"),
      WindowUnmaximise: shell("restore"),
    };
    window.__VL_DESKTOP_RUNTIME__ = { platform: "windows" } as never;
    const report = (fullscreen: boolean, maximised: boolean) => {
      document.documentElement.dataset.desktopFullscreen = fullscreen ? "1" : "0";
      document.documentElement.dataset.desktopMaximised = maximised ? "1" : "0";
      act(() => window.dispatchEvent(new CustomEvent("desktop:window-state", { detail: { fullscreen, maximised } })));
    };
    report(false, false);
    await mount("/c/a");
    click('[name="stream-fullscreen"]');
    expect(calls).toEqual(["maximise"]);
    report(false, true);
    expect($(".vl-stream-live.is-fullscreen")).not.toBeNull();
    // The user restores the window: the room's full screen ends with it.
    report(false, false);
    expect($(".vl-stream-live.is-fullscreen")).toBeNull();

    click('[name="stream-fullscreen"]');
    report(false, true);
    calls.length = 0;
    await navigate("/elsewhere");
    expect(calls).toEqual(["restore"]);
  });

  it("on a narrow screen puts the viewer in full screen and shows the document's state", async () => {
    narrow.value = true;
    rooms.set("a", LIVE);
    await mount("/c/a");
    let full: Element | null = null;
    Object.defineProperty(document, "fullscreenElement", { configurable: true, get: () => full });
    const viewer = $("#viewer")! as HTMLElement & { requestFullscreen: () => Promise<void> };
    viewer.requestFullscreen = vi.fn(async () => {
      full = viewer;
      document.dispatchEvent(new Event("fullscreenchange"));
    });
    document.exitFullscreen = vi.fn(async () => {
      full = null;
      document.dispatchEvent(new Event("fullscreenchange"));
    });
    await act(async () => fullscreenButton().click());
    expect(viewer.requestFullscreen).toHaveBeenCalled();
    expect(fullscreenButton().textContent).toBe("Свернуть экран");
    expect($(".vl-stream-live.is-fullscreen")).toBeNull();
    expect(announced).toEqual([]);
    await act(async () => fullscreenButton().click());
    expect(document.exitFullscreen).toHaveBeenCalled();
    expect(fullscreenButton().textContent).toBe("На весь экран");
    delete (document as { fullscreenElement?: unknown }).fullscreenElement;
  });
});
