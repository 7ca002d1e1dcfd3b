import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { emptyUpdateState } from "../../platform/runtimeDefaults";
import type { UpdateState } from "../../platform/types";
import { DesktopFrame, UPDATE_POLL_MS } from "./DesktopFrame";
import { shouldShowBanner } from "./UpdateBanner";
import { compareVersions } from "./versions";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const state = (fields: Partial<UpdateState>): UpdateState => ({ ...emptyUpdateState(), ...fields });

describe("version comparison and banner visibility", () => {
  it.each([
    ["v1.0.3", "1.0.3-beta", 0],
    ["1.0.10", "1.0.9", 1],
    ["1.0", "1.0.1", -1],
    ["1.2.x", "1.2.0+build", 0],
  ])("%s against %s gives %i", (a, b, expected) => {
    expect(compareVersions(a, b)).toBe(expected);
  });

  it.each([
    [{ updateAvailable: true, latestVersion: "1.0.4" }, "", false, "disabled"],
    [{ enabled: true, latestVersion: "1.0.4" }, "", false, "nothing to offer"],
    [{ enabled: true, downloaded: true, currentVersion: "1.0.3", latestVersion: "1.0.4" }, "", true, "downloaded"],
    [{ enabled: true, updateAvailable: true, currentVersion: "1.0.10", latestVersion: "1.0.9" }, "", false, "older"],
    [{ enabled: true, updateAvailable: true, latestVersion: "1.0.4" }, "1.0.4", false, "dismissed"],
    [{ enabled: true, restartPending: true }, "", true, "versions unknown"],
  ])("%j with dismissal %j shows %s (%s)", (fields, dismissed, shown, _label) => {
    expect(shouldShowBanner(state(fields as Partial<UpdateState>), dismissed)).toBe(shown);
  });
});

describe("desktop frame", () => {
  let root: Root | undefined;
  let container: HTMLDivElement;
  const updater = {
    getState: vi.fn<() => Promise<UpdateState>>(),
    download: vi.fn<() => Promise<UpdateState>>(),
    restartAndUpdate: vi.fn<() => Promise<UpdateState>>(),
  };

  beforeEach(() => {
    vi.useFakeTimers();
    container = document.createElement("div");
    document.body.append(container);
    window.__VL_DESKTOP_RUNTIME__ = { platform: "Windows" } as never;
    window.__VL_DESKTOP_ADAPTERS__ = { updaterAdapter: updater } as never;
    for (const fn of Object.values(updater)) fn.mockReset();
  });

  afterEach(() => {
    act(() => root?.unmount());
    root = undefined;
    container.remove();
    delete window.__VL_DESKTOP_ADAPTERS__;
    vi.useRealTimers();
  });

  const mount = async (initial: UpdateState) => {
    root = createRoot(container);
    await act(async () =>
      root!.render(
        <DesktopFrame initialUpdateState={initial}>
          <p id="content">app</p>
        </DesktopFrame>,
      ),
    );
  };
  const banner = () => container.querySelector(".vl-desktop-update-banner");

  it("polls the updater at once and every 15 s, and stops when it is removed", async () => {
    updater.getState.mockResolvedValue(state({}));
    await mount(state({}));
    const shell = container.querySelector(".vl-desktop-shell")!;
    expect([shell.getAttribute("data-platform"), shell.getAttribute("data-custom-chrome")]).toEqual(["windows", "0"]);
    expect(shell.querySelector(".vl-desktop-content #content")).not.toBeNull();
    expect(updater.getState).toHaveBeenCalledTimes(1);
    await act(async () => vi.advanceTimersByTimeAsync(UPDATE_POLL_MS * 2));
    expect(updater.getState).toHaveBeenCalledTimes(3);
    act(() => root!.unmount());
    root = undefined;
    await vi.advanceTimersByTimeAsync(UPDATE_POLL_MS * 3);
    expect(updater.getState).toHaveBeenCalledTimes(3);
  });

  it("shows a downloaded update and its restart button calls the host", async () => {
    const downloaded = state({ enabled: true, downloaded: true, currentVersion: "1.0.3", latestVersion: "1.0.4" });
    updater.getState.mockResolvedValue(downloaded);
    updater.restartAndUpdate.mockResolvedValue({ ...downloaded, restartPending: true });
    await mount(state({}));
    expect(banner()?.querySelector(".vl-desktop-update-title")?.textContent).toBe("Обновление готово к установке");
    expect(banner()?.querySelector(".vl-desktop-update-meta")?.textContent).toBe(
      "Текущая версия: 1.0.3  Новая версия: 1.0.4",
    );
    const primary = banner()!.querySelector<HTMLButtonElement>(".vl-desktop-update-primary")!;
    expect(primary.textContent).toBe("Обновить");
    await act(async () => primary.click());
    expect(updater.restartAndUpdate).toHaveBeenCalledTimes(1);
    expect(updater.download).not.toHaveBeenCalled();
  });

  it("a restart held back by a live call says that it waits for the call to end", async () => {
    const downloaded = state({ enabled: true, downloaded: true, currentVersion: "1.0.3", latestVersion: "1.0.4" });
    updater.getState.mockResolvedValue(downloaded);
    updater.restartAndUpdate.mockResolvedValue({ ...downloaded, restartPending: true, communicationBusy: true });
    await mount(downloaded);
    const copy = () => banner()?.querySelector(".vl-desktop-update-copy")?.textContent;
    expect(copy()).toBe("Приложение закроется, установит обновление и затем запустится снова.");
    await act(async () => banner()!.querySelector<HTMLButtonElement>(".vl-desktop-update-primary")!.click());
    expect(copy()).toBe("Обновление установится после завершения звонка или трансляции.");
  });

  it("a failed download without a message shows the fallback text; dismissal lasts until a newer version", async () => {
    const available = state({ enabled: true, updateAvailable: true, currentVersion: "1.0.3", latestVersion: "1.0.4" });
    updater.getState.mockResolvedValueOnce(available).mockResolvedValueOnce(available);
    updater.download.mockRejectedValue(new Error(""));
    await mount(available);
    expect(banner()!.querySelector(".vl-desktop-update-copy")!.textContent).toBe("Найдена новая версия 1.0.4.");
    await act(async () => banner()!.querySelector<HTMLButtonElement>(".vl-desktop-update-primary")!.click());
    expect(banner()!.querySelector(".vl-desktop-update-copy")!.textContent).toBe("Не удалось скачать обновление.");
    await act(async () => banner()!.querySelector<HTMLButtonElement>(".vl-desktop-update-secondary")!.click());
    expect(banner()).toBeNull();
    updater.getState.mockResolvedValue({ ...available, latestVersion: "1.0.5" });
    await act(async () => vi.advanceTimersByTimeAsync(UPDATE_POLL_MS));
    expect(banner()).not.toBeNull();
  });
});
