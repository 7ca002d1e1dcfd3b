import { describe, expect, it } from "vitest";
import type { PanelState } from "./controller";
import { fakeSource } from "./fakeHost";
import { pickerView, sourceCardLines } from "./pickerView";
import { initialCapabilities, initialSession } from "./records";
import { initialPanelState } from "./shareCore";

function state(patch: Partial<PanelState> = {}): PanelState {
  return {
    ...initialPanelState(),
    capabilities: { ...initialCapabilities(), adapter: "windows-native-desktop", supportsSystemAudio: true },
    pickerOpen: true,
    audioSwitch: true,
    ...patch,
  };
}

const editor = fakeSource({ id: "window:1", label: "Редактор", appName: "editor" });

describe("picker view", () => {
  it("shows the start's progress in place of the list and the button", () => {
    const view = pickerView(state({ starting: true, loading: true }), [editor], editor, "Демонстрация — 1080p | 15 fps", true);
    expect(view).toMatchObject({
      status: "Запускаем нативный захват и подготавливаем публикацию...",
      listNotice: "Начинаем шаринг экрана. Это может занять некоторое время, особенно при первом запуске.",
      startLabel: "Запуск...",
      startDisabled: true,
      audioLabel: "Со звуком",
      sourceLine: "Источник: Редактор",
      presetNote: "Сбалансированный режим по сценарию и тарифу",
    });
  });

  it("keys the BETA note on the capture adapter's name", () => {
    expect(pickerView(state(), [], null, "", false).betaNote).toMatch(/^Windows screen share/);
    const other = state({ capabilities: { ...initialCapabilities(), adapter: "linux-portal" } });
    expect(pickerView(other, [], null, "", false)).toMatchObject({
      betaNote: "",
      status: "Для этой категории пока нет доступных нативных источников.",
      audioNote: "Системный звук недоступен для этого адаптера.",
      sourceLine: "Выбери источник для нативной демонстрации.",
      startDisabled: true,
    });
  });

  it("names the bootstrapped session's source unless an error is shown", () => {
    const session = { ...initialSession(), id: "c", state: "bootstrapped", sourceId: "display:7" };
    expect(pickerView(state({ session }), [], null, "", false).bootstrappedLine).toBe("Источник: display:7");
    expect(pickerView(state({ session, error: "x" }), [], null, "", false).bootstrappedLine).toBe("");
  });

  it("describes a source card", () => {
    expect(sourceCardLines(editor, "window:1")).toEqual({ label: "Редактор", detail: "editor", badge: "Выбрано", action: "Активно" });
    expect(sourceCardLines(fakeSource({ id: "d", kind: "display" }), "window:1")).toMatchObject({ detail: "display", badge: "Быстрый выбор", action: "Выбрать" });
  });
});
