import { afterEach, describe, expect, it, vi } from "vitest";

const caller = vi.hoisted(() => ({ get: vi.fn(), post: vi.fn(), delete: vi.fn() }));
vi.mock("../api", async () => ({ adminCaller: (await import("../../../service/sentPaths")).callerByMethod(caller) }));

import { mountScreen, type MountedScreen } from "../../settings/screens/testMount";
import { InvitesSection } from "./InvitesSection";

describe("invite list", () => {
  let screen: MountedScreen;
  afterEach(() => screen.unmount());

  it("a failed deactivation is told by its row, not in the create block", async () => {
    caller.get.mockResolvedValue([
      { code: "aaa", created_at: "2026-01-02T00:00:00Z" },
      { code: "bbb", created_at: "2026-01-01T00:00:00Z" },
    ]);
    caller.delete.mockRejectedValue(new Error("Приглашение не найдено"));
    screen = mountScreen();
    await screen.render(<InvitesSection serverId="s1" canCreate />);
    await screen.press("invite-deactivate");
    const errors = [...screen.container.querySelectorAll('[data-line="error"]')];
    expect(errors.map((e) => [e.closest("[data-invite]")?.getAttribute("data-invite"), e.textContent])).toEqual([["aaa", "Приглашение не найдено"]]);
  });
});
