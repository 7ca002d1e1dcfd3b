import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

const { get, post } = vi.hoisted(() => ({ get: vi.fn(), post: vi.fn() }));
vi.mock("../api", async () => ({ adminCaller: (await import("../../../service/sentPaths")).callerByMethod({ get, post, put: vi.fn(), patch: vi.fn(), delete: vi.fn() }) }));

import { stubPictureService, underApiBase } from "../../../ui/avatar/testAvatars";
import { mountScreen, type MountedScreen } from "../../settings/screens/testMount";
import { BansSection } from "./BansSection";
import { MembersSection } from "./MembersSection";
import { RolesSection } from "./RolesSection";

describe("member and role lists", () => {
  let screen: MountedScreen;
  beforeEach(() => {
    get.mockReset();
    post.mockReset();
  });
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

  it("a created role whose answer has no id is shown by reloading the list", async () => {
    screen = mountScreen();
    get.mockResolvedValue([{ id: "ev", name: "@everyone", position: 0 }]);
    await screen.render(<RolesSection serverId="s1" mask={0n} owner />);
    post.mockResolvedValue({});
    get.mockResolvedValue([{ id: "ev", name: "@everyone", position: 0 }, { id: "r7", name: "Mods", position: 1 }]);
    await screen.press("role-create");
    await screen.type("role-name", "Mods");
    await screen.press("role-save");
    expect(get).toHaveBeenCalledTimes(2);
    const shown = [...screen.container.querySelectorAll("[data-role]")].map((e) => e.getAttribute("data-role"));
    expect(shown).toEqual(["Mods", "@everyone"]);
    expect(screen.container.querySelectorAll('[data-role="Mods"] [name="role-edit"]')).toHaveLength(1);
  });

  it.each([
    ["members", "good", MembersSection],
    ["members", "broken", MembersSection],
    ["bans", "good", BansSection],
    ["bans", "broken", BansSection],
  ])("the %s list draws a %s avatar the service names by path, or the initials", async (block, kind, Section) => {
    const path = `/media/avatars/${kind}-${block}.png`;
    const fetched = stubPictureService();
    try {
      screen = mountScreen();
      get.mockResolvedValue([{ user_id: "u1", nickname: "anna", status: "online", avatar_url: path, roles: [] }]);
      await screen.render(<Section serverId="s1" mask={0n} owner />);
      await vi.waitFor(() => expect(fetched).toHaveBeenCalledWith(underApiBase(path), expect.anything()));
      await vi.waitFor(async () => {
        await act(async () => {});
        const avatar = screen.container.querySelector(".vl-admin-avatar");
        if (kind === "good") expect(avatar?.getAttribute("src")).toMatch(/^data:image\/png/);
        else expect(avatar?.textContent).toBe("AN");
      });
    } finally {
      vi.unstubAllGlobals();
    }
  });
});
