import { afterEach, describe, expect, it, vi } from "vitest";

const get = vi.hoisted(() => vi.fn());
vi.mock("../api", () => ({ adminCaller: { get, post: vi.fn(), put: vi.fn(), patch: vi.fn(), delete: vi.fn() } }));

import { mountScreen, type MountedScreen } from "../../settings/screens/testMount";
import { MembersSection } from "./MembersSection";
import { RolesSection } from "./RolesSection";

describe("member and role lists", () => {
  let screen: MountedScreen;
  afterEach(() => screen.unmount());

  it.each([
    ["members", MembersSection, "Не удалось загрузить участников", "Участники не найдены."],
    ["roles", RolesSection, "Не удалось загрузить роли", "Роли не найдены."],
  ])("a failed %s load shows only its error; an empty answer says nothing was found", async (block, Section, error, empty) => {
    screen = mountScreen();
    get.mockRejectedValue(new Error("offline"));
    await screen.render(<Section serverId="s1" mask={0n} owner />);
    expect(screen.container.querySelector(`[data-block="${block}"]`)?.textContent).toBe(error);
    expect(screen.container.textContent).not.toContain(empty);

    get.mockResolvedValue([]);
    await screen.press(`${block}-refresh`);
    expect(screen.container.textContent).toContain(empty);
    expect(screen.container.textContent).not.toContain(error);
  });
});
