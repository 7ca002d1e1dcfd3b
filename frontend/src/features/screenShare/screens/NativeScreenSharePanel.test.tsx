// The rendered panel: hidden while the host keeps to the browser picker,
// otherwise opened by the voice room's command, with its sources, settings
// and start button driving the share.
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { resetDesktopBridge } from "../../../platform/desktopBridge";
import { resetHostLookup } from "../../../platform/hostLookup";
import { desktopCapturePort } from "../capturePort";
import type { PanelDeps } from "../controller";
import { FakeHost, fakeSource } from "../fakeHost";
import { SourceCache } from "../sources";
import NativeScreenSharePanel from "./NativeScreenSharePanel";
import { pageEventNames } from "../../../service/pageEvents";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const THUMB = "data:image/png;base64,iVBORw0KGgo=";
let host: FakeHost;
let root: Root;
let container: HTMLDivElement;
const service = vi.fn(async () => ({ url: "ws://127.0.0.1:7880", token: "screen-token", room: "voice_s1_c1" }));

function deps(): PanelDeps {
  return {
    host: desktopCapturePort(),
    service,
    local: localStorage,
    session: sessionStorage,
    events: window,
    pageHidden: () => false,
    pageProtocol: () => "http:",
    screenHeights: () => ({ available: 1080, inner: 900 }),
    sourceCache: new SourceCache(),
  };
}

async function settle(ms = 0) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

async function render() {
  container = document.createElement("div");
  document.body.append(container);
  root = createRoot(container);
  const panelDeps = deps();
  await act(async () => root.render(<NativeScreenSharePanel deps={panelDeps} />));
  await settle();
}

const button = (label: string) =>
  [...container.querySelectorAll("button")].find((b) => b.textContent?.trim() === label) as HTMLButtonElement | undefined;

async function click(element: Element | undefined) {
  expect(element).toBeTruthy();
  await act(async () => (element as HTMLElement).click());
  await settle();
}

// Dispatches the voice room's open command and tells whether a later
// listener still heard it.
async function openFromVoiceRoom(): Promise<boolean> {
  let heard = false;
  const later = () => (heard = true);
  window.addEventListener(pageEventNames.voiceScreenOpen, later);
  await act(async () => window.dispatchEvent(new CustomEvent(pageEventNames.voiceScreenOpen)));
  await settle();
  window.removeEventListener(pageEventNames.voiceScreenOpen, later);
  return heard;
}

beforeEach(() => {
  vi.useFakeTimers();
  localStorage.clear();
  sessionStorage.clear();
  localStorage.setItem(
    "vl:voiceUi",
    JSON.stringify({ serverPlan: "pro", scope: "server", routePath: "/hub/s1/channel/c1", roomName: "voice_s1_c1", liveKitUrl: "ws://127.0.0.1:7880", liveKitToken: "voice-token" }),
  );
  resetHostLookup();
  resetDesktopBridge();
  host = new FakeHost();
  host.sources = [
    fakeSource({ id: "window:7", label: "Терминал", kind: "window", appName: "xterm" }),
    fakeSource({ id: "display:0", label: "Дисплей 1 (1920x1080)", kind: "display", thumbnailDataUrl: THUMB }),
  ];
  host.install();
  service.mockClear();
});

afterEach(async () => {
  await act(async () => root.unmount());
  container.remove();
  vi.useRealTimers();
});

describe("native screen-share panel", () => {
  it("stays hidden and leaves the command to the browser picker while the host does not recommend its own", async () => {
    host.capabilities = { ...host.capabilities, ownPickerRecommended: false };
    await render();
    expect(await openFromVoiceRoom()).toBe(true);
    expect(container.innerHTML).toBe("");
  });

  it("opens on the voice room's command, shows the host's sources and starts the share of the chosen one", async () => {
    host.capabilities = { ...host.capabilities, adapter: "linux-x11" };
    await render();
    expect(await openFromVoiceRoom()).toBe(false);
    expect(container.querySelector("[role=dialog]")).toBeTruthy();
    expect(container.textContent).toContain("Терминал");
    expect(container.textContent).not.toContain("BETA");

    await click(button("Весь экран"));
    const card = container.querySelector('[data-source-id="display:0"]')!;
    expect(card.textContent).toContain("Дисплей 1 (1920x1080)");
    expect(card.querySelector("img")?.getAttribute("src")).toBe(THUMB);
    expect(card.textContent).toContain("Выбрано");
    expect(container.textContent).toContain("Демонстрация — 1080p | 15 fps");

    await click(button("Начать демонстрацию"));
    await settle(1000);
    const start = host.callsOf("StartDesktopScreenCapture")[0];
    expect(start.args[0]).toMatchObject({ sourceId: "display:0", width: 1920, height: 1080, frameRate: 15, contentHint: "detail" });
    expect(container.querySelector("[role=dialog]")).toBeNull();
    expect(JSON.parse(localStorage.getItem("vl:voiceUi")!)).toMatchObject({
      screenEnabled: true,
      transportLabel: "Нативная демонстрация экрана",
    });
  });

  it("offers the custom choices the plan allows and closes the settings on a press outside them", async () => {
    await render();
    await openFromVoiceRoom();
    await click(button("Профиль"));
    expect(container.textContent).toContain("Тариф: Pro");
    await click(container.querySelectorAll('input[name="vl-native-share-preset"]')[2]);
    expect(button("1080p")?.disabled).toBe(false);
    expect(button("1440p")?.disabled).toBe(true);
    expect(container.textContent).toContain("1440p доступно на тарифе Platinum.");
    await click(button("60 fps"));
    expect(container.textContent).toContain("Свои настройки — 720p | 60 fps");

    await act(async () => {
      container.querySelector(".vl-native-share-status")!.dispatchEvent(new PointerEvent("pointerdown", { bubbles: true }));
    });
    expect(container.querySelector('[data-native-share="settings"]')).toBeNull();
    await click(button("Отмена"));
    expect(container.querySelector("[role=dialog]")).toBeNull();
  });
});
