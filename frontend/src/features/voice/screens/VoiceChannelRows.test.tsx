import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { VoiceModeration } from "../presence/moderation";
import { typedEntry } from "../presence/presenceList";
import type { PresenceEntry } from "../../../service/voice/presenceEntry";
import { VoiceRealtimeStore } from "../presence/realtimeStore";
import { readParticipantPrefs } from "../records/participantPrefs";
import { VoiceChannelRows } from "./VoiceChannelRows";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

// The presence hub as the rows see it: a list, its listeners and the
// moderation of the viewer's rights.
class FakeHub {
  list: PresenceEntry[] = [];
  moderation: VoiceModeration | null = null;
  private readonly listeners = new Set<() => void>();
  getList = () => this.list;
  subscribe = (fn: () => void) => {
    this.listeners.add(fn);
    return () => void this.listeners.delete(fn);
  };
  acquire = () => () => {};
  selfId = () => "me";
  setList(list: PresenceEntry[]) {
    this.list = list;
    for (const fn of this.listeners) fn();
  }
}

const voice = { hub: new FakeHub(), store: new VoiceRealtimeStore(() => 0), connected: false };
vi.mock("../VoiceProvider", () => ({
  useVoice: () => ({
    presence: voice.hub,
    store: voice.store,
    connection: { isConnectedTo: (s: string, c: string) => voice.connected && s === "s1" && c === "c1" },
    voice: { status: voice.connected ? "connected" : "idle" },
  }),
}));
vi.mock("../../../ui/slots/profileCard", () => ({
  ProfileCard: (p: { serverId: string; userId: string; fallbackNickname: string }) => (
    <div data-part="profile-card" data-server-id={p.serverId} data-user-id={p.userId}>
      {p.fallbackNickname}
    </div>
  ),
}));
vi.mock("../../../service/community/membersCache", () => ({ readServerMembers: () => null }));

const entry = (userId: string, nickname: string, extra: Partial<PresenceEntry> = {}) =>
  ({ ...typedEntry({ user_id: userId, channel_id: "c1", server_id: "s1", nickname }, "t")!, ...extra });

let root: Root;
let container: HTMLElement;
let contentHeight = 300;

// The rows sit inside the channel's row of the sidebar, whose presses start
// a channel drag while channels are arranged.
const channelRowPress = vi.fn();

async function mount() {
  container = document.createElement("div");
  document.body.appendChild(container);
  root = createRoot(container);
  await act(async () =>
    root.render(
      <div onPointerDown={channelRowPress}>
        <VoiceChannelRows serverId="s1" channelId="c1" channelName="Голос" />
      </div>,
    ),
  );
}

const panel = () => document.querySelector<HTMLElement>(".vl-voice-panel");
const placed = () => {
  const p = panel()!;
  return { left: p.style.left, top: p.style.top, height: p.style.height, pinned: p.dataset.pinned };
};
const frames = () => act(async () => {
  await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
});

beforeEach(() => {
  localStorage.clear();
  channelRowPress.mockClear();
  voice.hub = new FakeHub();
  voice.store = new VoiceRealtimeStore(() => 0);
  voice.connected = false;
  contentHeight = 300;
  Object.defineProperty(window, "innerWidth", { configurable: true, value: 1180 });
  Object.defineProperty(window, "innerHeight", { configurable: true, value: 760 });
  vi.spyOn(HTMLElement.prototype, "scrollHeight", "get").mockImplementation(function (this: HTMLElement) {
    return this.classList.contains("vl-voice-panel-content") ? contentHeight : 0;
  });
  vi.spyOn(HTMLElement.prototype, "getBoundingClientRect").mockImplementation(function (this: HTMLElement) {
    return (this.classList.contains("vl-voice-row") ? new DOMRect(40, 100, 200, 24) : new DOMRect(0, 0, 0, 0)) as DOMRect;
  });
});
afterEach(() => {
  act(() => root.unmount());
  container.remove();
  vi.restoreAllMocks();
});

describe("participant panel", () => {
  it("opens beside its row with the user's profile card, and places itself again as its content or the window changes", async () => {
    voice.hub.list = [entry("u1", "Борис")];
    await mount();
    await act(async () => container.querySelector<HTMLElement>('.vl-voice-row[data-user-id="u1"]')!.click());
    await frames();
    expect(panel()!.querySelector('[data-part="profile-card"]')?.getAttribute("data-user-id")).toBe("u1");
    expect(panel()!.textContent).toContain("Голос");
    // Row's top right is (240, 100); short content takes 560 px.
    expect(placed()).toEqual({ left: "248px", top: "108px", height: "560px", pinned: "0" });

    // The content grows past the window's cap less 40: pinned near the top.
    contentHeight = 900;
    await act(async () => panel()!.querySelector(".vl-voice-panel-channel")!.append(" "));
    await frames();
    expect(placed()).toEqual({ left: "248px", top: "16px", height: "728px", pinned: "1" });

    // A taller window holds it below the row again.
    Object.defineProperty(window, "innerHeight", { configurable: true, value: 1200 });
    await act(async () => window.dispatchEvent(new Event("resize")));
    await frames();
    expect(placed()).toEqual({ left: "248px", top: "108px", height: "900px", pinned: "0" });

    await act(async () => window.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape" })));
    expect(panel()).toBeNull();
  });

  it.each([
    ["Enter", (row: HTMLElement) => row.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true }))],
    ["Space", (row: HTMLElement) => row.dispatchEvent(new KeyboardEvent("keydown", { key: " ", bubbles: true }))],
    ["context menu", (row: HTMLElement) => row.dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, cancelable: true }))],
  ])("opens on %s and closes on a press outside it", async (_name, open) => {
    voice.hub.list = [entry("u1", "Борис")];
    await mount();
    await act(async () => void open(container.querySelector<HTMLElement>(".vl-voice-row")!));
    expect(panel()?.dataset.userId).toBe("u1");
    await act(async () => document.body.dispatchEvent(new PointerEvent("pointerdown", { bubbles: true })));
    expect(panel()).toBeNull();
  });

  it("keeps presses inside the panel, so dragging its volume slider moves no channel", async () => {
    voice.hub.list = [entry("u1", "Борис")];
    await mount();
    await act(async () => container.querySelector<HTMLElement>(".vl-voice-row")!.click());
    await act(async () => panel()!.querySelector('input[type="range"]')!.dispatchEvent(new PointerEvent("pointerdown", { bubbles: true, button: 0 })));
    expect(panel()).not.toBeNull();
    expect(channelRowPress).not.toHaveBeenCalled();
  });

  // The room's own flags and the speaking mark count only for the channel
  // the viewer is connected to.
  it.each([
    ["in another channel", false, "Микрофон сервером"],
    ["in the viewer's channel", true, "Микрофон серверомЗвук выкл.говорит"],
  ])("shows the flags and the speaking mark %s", async (_name, connected, expected) => {
    voice.connected = connected;
    voice.hub.list = [entry("u1", "Борис", { server_muted: true }), entry("u2", "Вера", { self_deafened: true })];
    voice.store.setParticipants({ speakingUserIds: ["u1"], participantStates: { u1: { selfMuted: false, selfDeafened: true } } });
    await mount();
    await act(async () => container.querySelector<HTMLElement>('.vl-voice-row[data-user-id="u1"]')!.click());
    const flags = panel()!.querySelector(".vl-voice-panel-flags")!.textContent;
    expect(flags).toBe(expected);
  });
});

describe("participants dialog", () => {
  const everyone = () => [entry("me", "Я"), ...Array.from({ length: 10 }, (_, i) => entry(`u${i}`, `Участник ${String(i).padStart(2, "0")}`))];
  const row = (userId: string) => document.querySelector<HTMLElement>(`.vl-voice-dialog-row[data-user-id="${userId}"]`);
  const buttonIn = (el: HTMLElement | null, text: string) => [...(el?.querySelectorAll("button") ?? [])].find((b) => b.textContent === text) ?? null;

  async function openDialog(mask: bigint, call: (name: string, req: unknown) => Promise<unknown> = async () => ({})) {
    voice.hub.list = everyone();
    voice.hub.moderation = new VoiceModeration({
      call: call as never,
      serverId: "s1",
      selfId: "me",
      mask,
      getList: () => voice.hub.list,
      setList: (list) => voice.hub.setList(list),
      announce: () => {},
      onChange: () => voice.hub.setList(voice.hub.list),
    });
    await mount();
    await act(async () => buttonIn(container, "Показать всех (11)")!.click());
  }

  it("hides a participant for the viewer alone and sets his volume", async () => {
    await openDialog(0n);
    expect(row("me")!.textContent).toContain("Это вы");
    expect(row("u3")!.textContent).toContain("в голосе");
    await act(async () => buttonIn(row("u3"), "Скрыть для себя")!.click());
    expect(buttonIn(row("u3"), "Скрыт для вас")).not.toBeNull();
    expect(readParticipantPrefs("u3")).toEqual({ muted: true, volume: 100 });
    const slider = row("u3")!.querySelector<HTMLInputElement>('input[type="range"]')!;
    await act(async () => {
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(slider, "150");
      slider.dispatchEvent(new Event("input", { bubbles: true }));
    });
    expect(readParticipantPrefs("u3")).toEqual({ muted: true, volume: 150 });
    expect(row("u3")!.textContent).toContain("Громкость 150%");
    await act(async () => buttonIn(row("u3"), "Скрыт для вас")!.click());
    expect(readParticipantPrefs("u3").muted).toBe(false);
    expect(readParticipantPrefs("u4")).toEqual({ muted: false, volume: 100 });
  });

  it.each([
    ["only mute", 1n << 12n, ["Заглушить всем"]],
    ["only deafen", 1n << 13n, ["Оглушить"]],
    ["only disconnect", 1n << 14n, ["Отключить от звонка"]],
    ["all three", (1n << 12n) | (1n << 13n) | (1n << 14n), ["Заглушить всем", "Оглушить", "Отключить от звонка"]],
    ["none", 0n, []],
  ])("offers the moderation the viewer's rights allow (%s), never on himself", async (_name, mask, labels) => {
    await openDialog(mask);
    const moderation = (userId: string) => [...(row(userId)!.querySelectorAll(".vl-voice-moderation-actions button") ?? [])].map((b) => b.textContent);
    expect(moderation("u1")).toEqual(labels);
    expect(moderation("me")).toEqual([]);
  });

  it.each([
    ["mute", "Заглушить всем", "Применяем...", "voiceMemberUpdate", { server_muted: true }, { server_muted: true, server_deafened: false }, "Вернуть голос"],
    ["deafen", "Оглушить", "Применяем...", "voiceMemberUpdate", { server_deafened: true }, { server_muted: false, server_deafened: true }, "Вернуть звук"],
    ["disconnect", "Отключить от звонка", "Отключаем...", "voiceMemberDisconnect", undefined, undefined, null],
  ])("%s: the button shows its pending text, then the service's answer", async (_kind, label, pendingLabel, route, body, answer, after) => {
    let finish: (v: unknown) => void = () => {};
    const calls: [string, unknown][] = [];
    await openDialog((1n << 12n) | (1n << 13n) | (1n << 14n), (name, req) => {
      calls.push([name, req]);
      return new Promise((r) => (finish = r));
    });
    await act(async () => buttonIn(row("u2"), label)!.click());
    const pending = buttonIn(row("u2"), pendingLabel)!;
    expect(pending.disabled).toBe(true);
    expect(row("u2")!.textContent).toContain("Изменение применяется на сервере");
    expect(calls).toEqual([[route, { params: { serverId: "s1", userId: "u2" }, ...(body ? { body } : {}) }]]);
    await act(async () => finish(answer));
    if (after === null) expect(row("u2")).toBeNull();
    else {
      expect(buttonIn(row("u2"), after)).not.toBeNull();
      expect(row("u2")!.textContent).not.toContain("Изменение применяется на сервере");
    }
    expect(row("u1")).not.toBeNull();
  });

  it("a refused action shows the failure text and rolls the flag back", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    await openDialog(1n << 12n, async () => {
      throw new Error("500");
    });
    await act(async () => buttonIn(row("u2"), "Заглушить всем")!.click());
    expect(buttonIn(row("u2"), "Заглушить всем")).not.toBeNull();
    expect(row("u2")!.textContent).not.toContain("Заглушен");
    const failed = "Не удалось применить действие. Попробуйте ещё раз.";
    expect(row("u2")!.textContent).toContain(failed);
    // The text is his: another participant's row and panel do not show it.
    expect(row("u3")!.textContent).not.toContain(failed);
    await act(async () => container.querySelector<HTMLElement>('.vl-voice-row[data-user-id="u3"]')!.click());
    expect(panel()!.textContent).not.toContain(failed);
    await act(async () => container.querySelector<HTMLElement>('.vl-voice-row[data-user-id="u2"]')!.click());
    expect(panel()!.textContent).toContain(failed);
  });

  it("keeps presses inside the dialog", async () => {
    await openDialog(0n);
    await act(async () => row("u3")!.querySelector('input[type="range"]')!.dispatchEvent(new PointerEvent("pointerdown", { bubbles: true, button: 0 })));
    expect(channelRowPress).not.toHaveBeenCalled();
  });
});
