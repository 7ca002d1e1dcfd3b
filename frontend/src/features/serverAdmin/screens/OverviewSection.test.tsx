import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

const service = vi.hoisted(() => ({
  upload: vi.fn(),
  details: vi.fn(),
}));
vi.mock("../api", async () => ({
  adminCaller: (await import("../../../service/sentPaths")).callerByMethod({ post: service.upload, patch: vi.fn() }),
  formWith: (await vi.importActual<typeof import("../api")>("../api")).formWith,
  serverDetails: { invalidateServerDetails: vi.fn(), getServerDetails: service.details },
}));
vi.mock("../logo", () => ({
  canvasSurface: () => ({}),
  decodeImage: async () => ({ width: 1, height: 1, source: null }),
  prepareLogo: async (file: File) => ({ ok: true, file }),
}));

import { mountScreen, type MountedScreen } from "../../settings/screens/testMount";
import { OverviewSection } from "./OverviewSection";

const SERVER = { id: "s1", name: "S", tag: "", description: "", logoUrl: "https://cdn.test/stored.png", ownerId: "u1" };

describe("server logo", () => {
  let screen: MountedScreen;
  let made: string[];
  const revoke = vi.fn();
  const logo = () => screen.container.querySelector<HTMLImageElement>(".vl-admin-logo-box img")?.getAttribute("src");
  const pick = () =>
    act(async () => {
      const input = screen.container.querySelector<HTMLInputElement>('[name="logo-file"]')!;
      Object.defineProperty(input, "files", { configurable: true, value: [new File(["x"], "logo.png", { type: "image/png" })] });
      input.dispatchEvent(new Event("change", { bubbles: true }));
    });

  beforeEach(async () => {
    made = [];
    revoke.mockReset();
    URL.createObjectURL = () => {
      made.push(`blob:local/${made.length}`);
      return made[made.length - 1];
    };
    URL.revokeObjectURL = revoke;
    // The stored logo, as the service serves it.
    vi.stubGlobal(
      "fetch",
      vi.fn(async () => ({ ok: true, status: 200, blob: async () => new Blob(["png"], { type: "image/png" }) }) as unknown as Response),
    );
    screen = mountScreen();
    await screen.render(<OverviewSection server={SERVER} onSaved={() => undefined} />);
  });
  afterEach(() => {
    screen.unmount();
    vi.unstubAllGlobals();
  });

  it("a refused upload shows the stored logo again and releases the preview", async () => {
    service.upload.mockRejectedValue(new Error("слишком большой"));
    await pick();
    await vi.waitFor(async () => {
      await act(async () => {});
      expect(logo()).toMatch(/^data:image\/png/);
    });
    expect(revoke).toHaveBeenCalledWith("blob:local/0");
    expect(screen.container.querySelector('[data-block="logo"]')?.textContent).toBe("слишком большой");
  });

  it("a stored upload keeps its preview until the next one or leaving, each released once", async () => {
    service.upload.mockResolvedValue({});
    service.details.mockRejectedValue(new Error("offline"));
    await pick();
    expect(logo()).toBe("blob:local/0");
    expect(screen.container.querySelector('[data-block="logo"]')).toBeNull();
    await pick();
    expect(revoke.mock.calls).toEqual([["blob:local/0"]]);
    screen.unmount();
    expect(revoke.mock.calls).toEqual([["blob:local/0"], ["blob:local/1"]]);
    screen = mountScreen();
  });
});
