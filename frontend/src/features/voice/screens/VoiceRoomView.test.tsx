import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { readVoicePrefs } from "../../../service/voice/voicePrefs";
import type { IdleTimers } from "../roomView/quickActions";
import { VoiceRoomView } from "./VoiceRoomView";
import { pageEventNames } from "../../../service/pageEvents";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const leaveVoice = vi.fn();
const voice: { status: string } = { status: "connected" };
let session: unknown = null;
vi.mock("../VoiceProvider", () => ({ useVoice: () => ({ room: session, voice, leaveVoice }) }));
vi.mock("../../../service/session/authContext", () => ({ useAuth: () => ({ user: { id: "me", nickname: "Я" } }) }));
vi.mock("../api", () => ({ voiceCall: vi.fn(async () => ({})) }));
// The page's copy of the window flags, as the window watch last read them.
const windowFlags = vi.hoisted(() => ({ value: null as { fullscreen: boolean; maximised: boolean } | null }));
vi.mock("../../../platform/windowState", async (original) => ({ ...(await original<object>()), lastWindowFlags: () => windowFlags.value }));
const { voiceCall } = await import("../api");

// A clock the test moves by hand.
function manualTimers() {
  let now = 0;
  let seq = 0;
  const due = new Map<number, { at: number; fn: () => void }>();
  const timers: IdleTimers = {
    setTimeout: (fn, ms) => {
      due.set(++seq, { at: now + ms, fn });
      return seq;
    },
    clearTimeout: (id) => void due.delete(id as number),
  };
  const advance = (ms: number) => {
    now += ms;
    for (const [id, t] of [...due].sort((a, b) => a[1].at - b[1].at)) {
      if (t.at > now) continue;
      due.delete(id);
      t.fn();
    }
  };
  return { timers, advance };
}

function participant(sid: string, identity: string, screen = false) {
  const pubs = new Map<string, unknown>();
  if (screen) pubs.set("TR_s", { trackSid: "TR_s", source: "screen_share", kind: "video", isMuted: false, track: { mediaStreamTrack: { readyState: "live" }, attach() {}, detach() {} } });
  return { sid, identity, trackPublications: pubs };
}

function connectedSession(withScreen: boolean, localScreen = false) {
  const remote = participant("PA_bob", "bob", withScreen);
  const listeners = new Set<() => void>();
  let version = 1;
  return {
    room: { state: "connected", localParticipant: participant("PA_me", "me", localScreen), remoteParticipants: new Map([["PA_bob", remote]]), activeSpeakers: [] },
    subscribe: (fn: () => void) => (listeners.add(fn), () => void listeners.delete(fn)),
    getVersion: () => version,
    // The room changed (a track ended, someone left).
    bump() {
      version += 1;
      for (const fn of listeners) fn();
    },
  };
}

let root: Root;
let container: HTMLElement;
let clock: ReturnType<typeof manualTimers>;

async function mount(props: Record<string, unknown> = {}) {
  container = document.createElement("div");
  document.body.appendChild(container);
  root = createRoot(container);
  await act(async () => root.render(<VoiceRoomView serverId="s1" channelId="c1" serverName="Штаб" channelName="Общий" idleTimers={clock.timers} {...props} />));
}

const q = <T extends Element = HTMLElement>(selector: string) => container.querySelector<T>(selector);
const byLabel = (label: string) => q<HTMLButtonElement>(`button[aria-label="${label}"]`);
const byText = (text: string) => [...container.querySelectorAll<HTMLButtonElement>("button")].find((b) => b.textContent?.trim() === text) ?? null;
const controls = () => q('[data-controls="room"]');
const quick = () => q('[aria-label="Быстрые действия"]');

function writeRecord(fields: Record<string, unknown>) {
  localStorage.setItem("vl:voiceUi", JSON.stringify(fields));
  window.dispatchEvent(new CustomEvent(pageEventNames.voiceUi));
}

beforeEach(() => {
  localStorage.clear();
  leaveVoice.mockClear();
  voice.status = "connected";
  clock = manualTimers();
});
afterEach(() => {
  act(() => root.unmount());
  container.remove();
  session = null;
});

describe("room control bar", () => {
  it("the split buttons toggle with their main part and list devices from the arrow; the rest raise their commands", async () => {
    session = connectedSession(false);
    const mic = { deviceId: "mic-usb", kind: "audioinput", label: "USB Mic", groupId: "g1" };
    Object.defineProperty(navigator, "mediaDevices", { configurable: true, value: { enumerateDevices: async () => [mic], addEventListener() {}, removeEventListener() {} } });
    const raised: string[] = [];
    const names = [pageEventNames.voiceMicToggle, pageEventNames.voiceDeafenToggle, pageEventNames.voiceCamToggle, pageEventNames.voiceScreen];
    const note = (e: Event) => raised.push(e.type);
    for (const n of names) window.addEventListener(n, note);
    try {
      await mount();
      await act(async () => byLabel("Выключить микрофон")!.click());
      await act(async () => byLabel("Выключить звук")!.click());
      await act(async () => byText("Включить камеру")!.click());
      await act(async () => byText("Трансляция экрана")!.click());
      expect(raised).toEqual(names);
      await act(async () => byText("Отключиться")!.click());
      expect(leaveVoice).toHaveBeenCalledTimes(1);

      await act(async () => byLabel("Микрофон")!.click());
      const options = () => [...container.querySelectorAll<HTMLButtonElement>(".vl-device-menu__option")];
      await act(async () => vi.waitFor(() => expect(options().map((o) => o.textContent)).toEqual(["Системный микрофон", "USB Mic"])));
      await act(async () => options()[1].click());
      expect(readVoicePrefs().microphoneId).toBe("mic-usb");
      expect(q(".vl-device-menu")).toBeNull();
      await act(async () => byLabel("Вывод звука")!.click());
      expect(q(".vl-device-menu__title")?.textContent).toBe("Вывод звука");

      // The labels follow the voice record.
      act(() => writeRecord({ micMuted: true, deafened: true, camEnabled: true, screenEnabled: true }));
      expect([byLabel("Включить микрофон"), byLabel("Включить звук"), byText("Выключить камеру"), byText("Остановить трансляцию")].every(Boolean)).toBe(true);
      // A server mute or deafen says who turned it off.
      act(() => writeRecord({ micMuted: true, deafened: true, serverMuted: true, serverDeafened: true }));
      expect([byLabel("Микрофон отключён администратором"), byLabel("Звук отключён администратором")].every(Boolean)).toBe(true);
    } finally {
      for (const n of names) window.removeEventListener(n, note);
      delete (navigator as { mediaDevices?: unknown }).mediaDevices;
    }
  });

  it.each([
    ["while disconnecting", { status: "disconnecting" }, { mic: true, sound: true, camera: true, screen: true, leave: true }],
    ["without the speak right", { canSpeak: false }, { mic: true, sound: false, camera: true, screen: true, leave: false }],
  ])("disables its buttons %s", async (_name, setup, disabled) => {
    session = connectedSession(false);
    if ("status" in setup) voice.status = setup.status;
    await mount("canSpeak" in setup ? { canSpeak: setup.canSpeak } : {});
    const bar = controls()!;
    const state = (label: string) => {
      const found = [...bar.querySelectorAll<HTMLButtonElement>("button")].filter((b) => b.textContent?.includes(label) || b.getAttribute("aria-label") === label);
      expect(found.length, label).toBeGreaterThan(0);
      return found.every((b) => b.disabled);
    };
    expect({
      mic: state("Выключить микрофон") && state("Микрофон"),
      sound: state("Выключить звук") && state("Вывод звука"),
      camera: state("Включить камеру"),
      screen: state("Трансляция экрана"),
      leave: state("Отключиться"),
    }).toEqual(disabled);
    expect(container.textContent?.includes("Отключаемся от звонка…")).toBe("status" in setup);
  });
});

describe("focused view", () => {
  async function focusScreen() {
    session = connectedSession(true);
    await mount();
    await act(async () => q<HTMLElement>('[data-tile-kind="screen"]')!.click());
    expect(q(".vl-voice-focus")).not.toBeNull();
  }

  it("shows the quick actions and the control bar on pointer movement and hides them after 2000 ms of rest", async () => {
    await focusScreen();
    expect([!!quick(), !!controls()]).toEqual([true, true]);
    act(() => clock.advance(1999));
    expect(quick()).not.toBeNull();
    act(() => clock.advance(1));
    expect([!!quick(), !!controls()]).toEqual([false, false]);

    // Movement shows them again and starts the rest anew.
    const focus = q(".vl-voice-focus")!;
    act(() => focus.dispatchEvent(new Event("pointermove", { bubbles: true })));
    expect([!!quick(), !!controls()]).toEqual([true, true]);
    act(() => clock.advance(1500));
    act(() => focus.dispatchEvent(new Event("pointermove", { bubbles: true })));
    act(() => clock.advance(1500));
    expect(quick()).not.toBeNull();
    act(() => clock.advance(500));
    expect(quick()).toBeNull();
  });

  it("closes the quality menu on a press outside it and when the quick actions hide", async () => {
    await focusScreen();
    const menu = () => q('[data-menu="quality"]');
    const press = (el: Element) => act(() => el.dispatchEvent(new Event("pointerdown", { bubbles: true })));
    await act(async () => byText("Качество")!.click());
    expect(menu()?.textContent).toContain("Качество просмотра");
    press(menu()!.querySelector("button")!);
    expect(menu()).not.toBeNull();
    press(q(".vl-voice-focus")!);
    expect(menu()).toBeNull();

    await act(async () => byText("Качество")!.click());
    expect(menu()).not.toBeNull();
    act(() => clock.advance(2000));
    expect(menu()).toBeNull();
  });

  it("on Windows maximises the window and leaves full screen only once the window has left it", async () => {
    const shell = Object.fromEntries(
      ["WindowIsFullscreen", "WindowIsMaximised", "WindowFullscreen", "WindowUnfullscreen", "WindowMaximise", "WindowUnmaximise"].map((name) => [name, vi.fn(async () => false)]),
    );
    const w = window as unknown as { vlruntime?: unknown; __VL_DESKTOP_RUNTIME__?: unknown };
    w.vlruntime = shell;
    w.__VL_DESKTOP_RUNTIME__ = { platform: "windows" };
    try {
      await focusScreen();
      const room = q(".vl-voice-room")!;
      await act(async () => q<HTMLButtonElement>('button[title="На весь экран"]')!.click());
      expect(shell.WindowMaximise).toHaveBeenCalledTimes(1);
      const report = (detail: Record<string, boolean>) => act(() => window.dispatchEvent(new CustomEvent("desktop:window-state", { detail })));
      // The watch's report from before the window reacted.
      report({ fullscreen: false, maximised: false });
      expect(room.dataset.pseudoFullscreen).toBe("1");
      report({ fullscreen: false, maximised: true });
      expect(room.dataset.pseudoFullscreen).toBe("1");
      report({ fullscreen: false, maximised: false });
      expect(room.dataset.pseudoFullscreen).toBe("0");
    } finally {
      delete w.vlruntime;
      delete w.__VL_DESKTOP_RUNTIME__;
    }
  });

  it("returns to the grid from a click anywhere on the focused view, and leaves the window's own full screen alone", async () => {
    const shell = { WindowIsFullscreen: vi.fn(async () => true), WindowFullscreen: vi.fn(async () => {}), WindowUnfullscreen: vi.fn(async () => {}) };
    const w = window as unknown as { vlruntime?: unknown; __VL_DESKTOP_RUNTIME__?: unknown };
    w.vlruntime = shell;
    w.__VL_DESKTOP_RUNTIME__ = { platform: "darwin" };
    try {
      await focusScreen();
      windowFlags.value = { fullscreen: true, maximised: false };
      await act(async () => q<HTMLElement>(".vl-voice-focus")!.click());
      expect(q(".vl-voice-focus")).toBeNull();
      await act(async () => q<HTMLElement>('[data-tile-kind="screen"]')!.click());
      await act(async () => q<HTMLElement>('[data-tile-kind="screen"]')!.click());
      expect([q(".vl-voice-focus"), shell.WindowUnfullscreen.mock.calls.length]).toEqual([null, 0]);
    } finally {
      windowFlags.value = null;
      delete w.vlruntime;
      delete w.__VL_DESKTOP_RUNTIME__;
    }
  });

  it("leaves its full screen when the focused screen ends", async () => {
    await focusScreen();
    const room = q(".vl-voice-room")!;
    await act(async () => q<HTMLButtonElement>('button[title="На весь экран"]')!.click());
    expect(room.dataset.pseudoFullscreen).toBe("1");
    const s = session as ReturnType<typeof connectedSession>;
    act(() => {
      s.room.remoteParticipants.get("PA_bob")!.trackPublications.clear();
      s.bump();
    });
    expect([q(".vl-voice-focus"), room.dataset.pseudoFullscreen]).toEqual([null, "0"]);
  });

  it("leaves its full screen when the document leaves full screen", async () => {
    await focusScreen();
    const room = q(".vl-voice-room")!;
    await act(async () => q<HTMLButtonElement>('button[title="На весь экран"]')!.click());
    expect(room.dataset.pseudoFullscreen).toBe("1");
    act(() => document.dispatchEvent(new Event("fullscreenchange")));
    expect(room.dataset.pseudoFullscreen).toBe("0");
  });
});

describe("own share preview", () => {
  it("can be shown again after hiding it while nothing else shows video", async () => {
    localStorage.setItem("vl:voice:hide-own-share:s1:c1", "1");
    session = connectedSession(false, true);
    await mount();
    expect(q('[data-tile-kind="screen"]')).toBeNull();
    await act(async () => q<HTMLButtonElement>('button[title="Показать свою трансляцию"]')!.click());
    expect(q('[data-tile-kind="screen"]')?.getAttribute("data-identity")).toBe("me");
    expect(localStorage.getItem("vl:voice:hide-own-share:s1:c1")).toBe("0");
  });
});

describe("room loops", () => {
  it("apply the room's policy, and drop it when the channel changes", async () => {
    vi.mocked(voiceCall).mockImplementation(async (name, init) => {
      if (name !== "livekitPolicy") return {};
      if (init?.query?.channel_id === "c1") return { sources: { screen: { server_target: "low" } } };
      throw new Error("policy unavailable");
    });
    try {
      session = connectedSession(true);
      await mount();
      const label = () => JSON.parse(localStorage.getItem("vl:voiceUi") ?? "{}").streamQualityLabel;
      await vi.waitFor(async () => {
        await act(async () => {});
        expect(label()).toBe("Экран · Низкое");
      });
      await act(async () => root.render(<VoiceRoomView serverId="s1" channelId="c2" serverName="Штаб" channelName="Второй" idleTimers={clock.timers} />));
      expect(label()).toBe("Экран · Высокое");
    } finally {
      vi.mocked(voiceCall).mockImplementation(async () => ({}));
    }
  });

  it("poll the policy for a sharer who hides his own preview", async () => {
    vi.mocked(voiceCall).mockClear();
    localStorage.setItem("vl:voice:hide-own-share:s1:c1", "1");
    session = connectedSession(false, true);
    await mount();
    expect(q('[data-tile-kind="screen"]')).toBeNull();
    expect(vi.mocked(voiceCall).mock.calls.map((c) => c[0])).toContain("livekitPolicy");
  });
});
