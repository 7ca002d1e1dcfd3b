import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { MemoryRouter } from "react-router-dom";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ApiError } from "../../../service/api/errors";
import { AppThemeProvider } from "../../../ui/theme/appTheme";
import { VoiceConnectionContext } from "../connection/VoiceConnectionContext";
import { IDLE_STATE, JOINED_ELSEWHERE_TEXT, type VoiceConnection, type VoiceState } from "../connection/voiceConnection";
import { voiceDebug } from "../../../service/voice/debugCounters";
import { readVoicePrefs, updateVoicePrefs } from "../../../service/voice/voicePrefs";
import { UserPanel } from "./UserPanel";
import { pageEventNames } from "../../../service/pageEvents";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const updateStatus = vi.fn(async (_status: string) => {});
const signedIn: { user: Record<string, unknown> } = { user: {} };
vi.mock("../../../service/session/authContext", () => ({
  useAuth: () => ({ user: signedIn.user, updateStatus }),
}));

function fakeConnection(state: VoiceState, retrying = false) {
  const leaveVoice = vi.fn();
  const retryPending = () => retrying;
  return { connection: { getState: () => state, subscribe: () => () => {}, leaveVoice, retryPending } as unknown as VoiceConnection, leaveVoice };
}

let root: Root;
let container: HTMLElement;

async function mount(connection: VoiceConnection | null) {
  container = document.createElement("div");
  document.body.appendChild(container);
  root = createRoot(container);
  await act(async () =>
    root.render(
      <AppThemeProvider>
        <MemoryRouter initialEntries={["/hub/s1/channel/c1"]}>
          <VoiceConnectionContext.Provider value={connection}>
            <UserPanel />
          </VoiceConnectionContext.Provider>
        </MemoryRouter>
      </AppThemeProvider>,
    ),
  );
}

const button = (label: string) => container.querySelector<HTMLButtonElement>(`button[aria-label="${label}"]`);

beforeEach(() => {
  localStorage.clear();
  signedIn.user = { id: "u1", nickname: "Анна Ковалёва", status: "dnd" };
});
afterEach(() => {
  act(() => root.unmount());
  container.remove();
});

describe("user panel", () => {
  it("counts its renders in the voice debug counters", async () => {
    voiceDebug().reset();
    await mount(null);
    const first = voiceDebug().userPanelRenderCount as number;
    expect(first).toBeGreaterThan(0);
    await act(async () => button("Выключить звук")!.click());
    expect(voiceDebug().userPanelRenderCount).toBeGreaterThan(first);
  });

  it("outside a call, the sound button deafens and mutes; pressed again it undeafens and leaves the microphone muted", async () => {
    await mount(null);
    expect(container.textContent).toContain("Анна Ковалёва");
    expect(container.textContent).toContain("Не беспокоить");
    expect(container.querySelector(".vl-user-panel__call")).toBeNull();
    await act(async () => button("Выключить звук")!.click());
    expect(readVoicePrefs()).toMatchObject({ deafened: true, micMuted: true });
    expect(button("Включить звук")).not.toBeNull();
    expect(button("Включить микрофон")).not.toBeNull();
    await act(async () => button("Включить звук")!.click());
    expect(readVoicePrefs()).toMatchObject({ deafened: false, micMuted: true });
  });

  it("in a call, shows the call card, raises the toggles and leaves through the connection", async () => {
    const { connection, leaveVoice } = fakeConnection({ ...IDLE_STATE, status: "connected", kind: "server", serverId: "s1", channelId: "c1", channelName: "Общий" });
    await mount(connection);
    expect(container.querySelector(".vl-user-panel__call")!.textContent).toContain("Общий");
    expect(container.querySelector(".vl-user-panel__call")!.textContent).toContain("Звонок");
    const raised: string[] = [];
    const record = (e: Event) => raised.push(e.type);
    window.addEventListener(pageEventNames.voiceMicToggle, record);
    window.addEventListener(pageEventNames.voiceDeafenToggle, record);
    await act(async () => button("Выключить микрофон")!.click());
    await act(async () => button("Выключить звук")!.click());
    expect(raised).toEqual([pageEventNames.voiceMicToggle, pageEventNames.voiceDeafenToggle]);
    // In a call the preferences are not edited by the panel.
    expect(readVoicePrefs()).toMatchObject({ micMuted: false, deafened: false });
    await act(async () => button("Отключиться")!.click());
    expect(leaveVoice).toHaveBeenCalledTimes(1);
  });

  it.each(["connecting", "error"] as const)("while %s, the call card offers the leave", async (status) => {
    const { connection, leaveVoice } = fakeConnection({ ...IDLE_STATE, status, kind: "server", serverId: "s1", channelId: "c1", channelName: "Общий", lastError: status === "error" ? "Соединение потеряно. Пытаемся переподключиться…" : null }, status === "error");
    await mount(connection);
    expect(container.querySelector(".vl-user-panel__call")!.textContent).toContain("Общий");
    await act(async () => button("Отключиться")!.click());
    expect(leaveVoice).toHaveBeenCalledTimes(1);
  });

  it.each([
    ["a lost connection waiting for its retry", "Соединение потеряно. Пытаемся переподключиться…", true, "Подключение", true],
    ["a removal, never retried", "Вас отключили от разговора администратором", false, "В звонке", false],
    ["a join from elsewhere, never retried", JOINED_ELSEWHERE_TEXT, false, "В звонке", false],
  ])("after %s the card reads as it should and the device buttons follow", async (_name, lastError, retrying, subtitle, disabled) => {
    const { connection, leaveVoice } = fakeConnection({ ...IDLE_STATE, status: "error", kind: "server", serverId: "s1", channelId: "c1", channelName: "Общий", lastError }, retrying);
    await mount(connection);
    expect(container.querySelector(".vl-user-panel__call-card span")!.textContent).toBe(subtitle);
    const main = [...container.querySelectorAll<HTMLButtonElement>(".vl-user-panel__controls button")].filter((b) => b.getAttribute("aria-label") !== "Настройки");
    expect(main.length).toBeGreaterThan(0);
    expect(main.map((b) => b.disabled)).toEqual(main.map(() => disabled));
    await act(async () => button("Отключиться")!.click());
    expect(leaveVoice).toHaveBeenCalledTimes(1);
  });

  it("an avatar that fails to load leaves the initials", async () => {
    signedIn.user = { ...signedIn.user, avatar_url: "/uploads/avatars/broken.png" };
    const fetchAvatar = vi.fn(async () => new Response("", { status: 404 }));
    vi.stubGlobal("fetch", fetchAvatar);
    try {
      await mount(null);
      await act(async () => vi.waitFor(() => expect(fetchAvatar).toHaveBeenCalled()));
      await act(async () => new Promise((r) => setTimeout(r, 0)));
      const avatar = container.querySelector(".vl-user-panel__avatar")!;
      expect(avatar.querySelector("img")).toBeNull();
      expect(avatar.textContent).toBe("АК");
    } finally {
      vi.unstubAllGlobals();
    }
  });

  it.each([
    ["an unplugged device", "usb-gone", "Системный микрофон"],
    ["a listed device", "mic-usb", "USB Mic"],
  ])("the microphone menu marks the option in use for %s", async (_name, microphoneId, checked) => {
    updateVoicePrefs({ microphoneId });
    const mic = { deviceId: "mic-usb", kind: "audioinput", label: "USB Mic", groupId: "g1" };
    Object.defineProperty(navigator, "mediaDevices", { configurable: true, value: { enumerateDevices: async () => [mic], addEventListener() {}, removeEventListener() {} } });
    try {
      await mount(null);
      await act(async () => button("Микрофон")!.click());
      const options = () => [...container.querySelectorAll<HTMLButtonElement>(".vl-device-menu__option")];
      await act(async () => vi.waitFor(() => expect(options().length).toBe(2)));
      expect(options().filter((o) => o.getAttribute("aria-checked") === "true").map((o) => o.textContent)).toEqual([checked]);
      expect(container.querySelector(".vl-device-menu__current")!.textContent).toBe(checked);
    } finally {
      delete (navigator as { mediaDevices?: unknown }).mediaDevices;
    }
  });

  it("changes the status from the avatar's menu", async () => {
    await mount(null);
    await act(async () => container.querySelector<HTMLButtonElement>(".vl-user-panel__avatar")!.click());
    const items = [...container.querySelectorAll<HTMLButtonElement>('[role="menuitemradio"]')];
    expect(items.map((b) => b.textContent)).toEqual(["В сети", "Нет на месте", "Не беспокоить", "Невидимка"]);
    await act(async () => items[0].click());
    expect(updateStatus).toHaveBeenCalledWith("online");
  });

  it.each([
    ["the service's refusal", new ApiError("Слишком много попыток. Подождите немного и попробуйте снова.", { status: 429, rawMessage: "rate limited" }), "Слишком много попыток. Подождите немного и попробуйте снова."],
    ["a failure without a text of the service", new TypeError("Failed to fetch"), "Не удалось выполнить действие."],
  ])("a failed status change shows %s and leaves the avatar usable", async (_name, failure, shown) => {
    updateStatus.mockRejectedValueOnce(failure);
    await mount(null);
    const avatar = container.querySelector<HTMLButtonElement>(".vl-user-panel__avatar")!;
    await act(async () => avatar.click());
    await act(async () => container.querySelectorAll<HTMLButtonElement>('[role="menuitemradio"]')[1].click());
    expect(container.querySelector('[role="alert"]')?.textContent).toBe(shown);
    expect(avatar.disabled).toBe(false);
  });
});
