import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

const caller = vi.hoisted(() => ({ get: vi.fn(), post: vi.fn(), put: vi.fn(), delete: vi.fn() }));
vi.mock("../api", async () => ({ platformAdminCaller: (await import("../../../service/sentPaths")).callerByMethod(caller) }));

import { PlatformAdminPanel } from "./PlatformAdminPanel";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

describe("platform admin panel", () => {
  let root: Root;
  let container: HTMLDivElement;

  beforeEach(() => {
    caller.get.mockReset();
    container = document.createElement("div");
    document.body.append(container);
    root = createRoot(container);
  });

  afterEach(() => {
    act(() => root.unmount());
    container.remove();
  });

  it("a failed first load offers the refresh, and the refresh loads the panel", async () => {
    caller.get.mockRejectedValue(new Error(""));
    await act(async () => root.render(<PlatformAdminPanel />));
    const panel = () => container.querySelector('[data-panel="platform-admin"]');
    expect(panel()?.getAttribute("data-state")).toBe("failed");
    expect(container.querySelector('[data-line="error"]')?.textContent).toBe("Не удалось загрузить admin-раздел");

    caller.get.mockResolvedValue([]);
    await act(async () => container.querySelector<HTMLButtonElement>('[name="admin-refresh"]')!.click());
    expect(panel()?.getAttribute("data-state")).toBe("ready");
    expect(container.querySelector('[data-line="error"]')).toBeNull();
  });
});
