import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, describe, expect, it } from "vitest";
import { lookUpHostNow, resetHostLookup } from "../../../platform/hostLookup";
import type { LocalRoomParticipant } from "../room/roomSurface";
import { ScreenSharePicker } from "./ScreenSharePicker";
import { pageEventNames } from "../../../service/pageEvents";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const source = (patch: Record<string, unknown>) => ({
  id: "",
  label: "",
  kind: "window",
  thumbnailDataUrl: "",
  appName: "",
  displayName: "",
  supportsSystemAudio: true,
  requiresSystemPicker: false,
  available: true,
  unavailableReason: "",
  ...patch,
});

const HOST_SOURCES = [
  source({ id: "window:7", label: "Редактор", appName: "editor", thumbnailDataUrl: "data:image/jpeg;base64,AAAA" }),
  source({ id: "window:8", label: "Закрытое окно", kind: "application", available: false, unavailableReason: "окно свёрнуто" }),
  source({ id: "display:1", label: "Дисплей 1", kind: "display", displayName: "Монитор", supportsSystemAudio: false }),
];

function installHost(list: () => Promise<unknown>) {
  (window as unknown as { vlhost: unknown }).vlhost = { app: { App: { Bootstrap: async () => ({}), ListScreenShareSources: list } } };
  lookUpHostNow();
}

let root: Root;
let container: HTMLElement;

async function openPicker() {
  container = document.createElement("div");
  document.body.appendChild(container);
  root = createRoot(container);
  const local = {} as LocalRoomParticipant;
  await act(async () => root.render(<ScreenSharePicker local={local} plan="free" serverName="Штаб" channelName="Общий" platform="windows" />));
  await act(async () => {
    window.dispatchEvent(new CustomEvent(pageEventNames.voiceScreenOpen));
  });
}

const cards = () =>
  [...container.querySelectorAll<HTMLButtonElement>("[data-source-id]")].map((b) => ({
    id: b.dataset.sourceId,
    disabled: b.disabled,
    text: [...b.querySelectorAll("strong, small, .vl-voice-picker-badges span")].map((e) => e.textContent).join(" | "),
  }));
const tab = (label: string) => [...container.querySelectorAll<HTMLButtonElement>('[role="tab"]')].find((b) => b.textContent === label)!;

afterEach(() => {
  act(() => root.unmount());
  container.remove();
  delete (window as unknown as { vlhost?: unknown }).vlhost;
  resetHostLookup();
});

describe("browser screen-share picker", () => {
  it("shows the host's sources by tab as cards, disables an unavailable one with its reason and labels the summary with the chosen one", async () => {
    installHost(async () => HOST_SOURCES);
    await openPicker();
    expect([...container.querySelectorAll('[role="tab"]')].map((t) => t.textContent)).toEqual(["Приложения", "Весь экран", "Устройства"]);
    expect(cards()).toEqual([
      { id: "window:7", disabled: false, text: "Редактор | editor | Быстрый выбор | Выбрать" },
      { id: "window:8", disabled: true, text: "Закрытое окно | application | окно свёрнуто | Быстрый выбор | Выбрать" },
    ]);
    expect(container.querySelector('[data-source-id="window:7"] img')?.getAttribute("src")).toBe("data:image/jpeg;base64,AAAA");
    expect(container.textContent).toContain("Выберите источник для предпросмотра.");

    await act(async () => container.querySelector<HTMLButtonElement>('[data-source-id="window:7"]')!.click());
    expect(cards()[0].text).toBe("Редактор | editor | Выбрано | Активно");
    expect(container.querySelector("[data-summary]")?.textContent).toContain("Источник: Редактор");

    // A screen without system audio turns the audio switch off.
    await act(async () => tab("Весь экран").click());
    expect(cards().map((c) => c.text)).toEqual(["Дисплей 1 | Монитор | Быстрый выбор | Выбрать"]);
    const audio = container.querySelector<HTMLInputElement>('input[type="checkbox"]')!;
    expect([audio.checked, audio.disabled]).toEqual([false, true]);
    expect(container.textContent).toContain("Для этой категории источник без системного аудио.");
  });

  it("shows the listing of its latest opening when an earlier one answers late", async () => {
    const answers: Array<(list: unknown[]) => void> = [];
    installHost(() => new Promise((resolve) => answers.push(resolve)));
    await openPicker();
    await act(async () => {
      window.dispatchEvent(new CustomEvent(pageEventNames.voiceScreenOpen));
    });
    await act(async () => answers[1]([HOST_SOURCES[0]]));
    await act(async () => answers[0]([source({ id: "window:old", label: "Старое окно" })]));
    expect(cards().map((c) => c.id)).toEqual(["window:7"]);
  });

  it.each([
    ["outside the desktop program", null],
    ["when the host cannot list", () => Promise.reject(new Error("catalog failed"))],
    ["when the host answers something else", async () => ({ sources: [] })],
  ])("offers no tabs %s and leaves the choice to the system dialog", async (_name, list) => {
    if (list) installHost(list);
    await openPicker();
    expect(container.querySelector('[role="tablist"]')).toBeNull();
    expect(cards()).toEqual([]);
    expect(container.textContent).toContain("Источник выберется в системном окне. Здесь остаётся только настроить качество и звук.");
  });
});
