import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

const auth = vi.hoisted(() => ({ user: {} as Record<string, unknown> }));
vi.mock("../../../service/session/authContext", () => ({ useAuth: () => ({ user: auth.user }) }));
vi.mock("../../../ui/theme/appTheme", () => ({ APP_THEME_OPTIONS: [], useAppTheme: () => ({ theme: "dark", setTheme: () => undefined }) }));

import { callerByMethod } from "../../../service/sentPaths";
import { stubPictureService, underApiBase } from "../../../ui/avatar/testAvatars";
import { ProfileTab } from "./ProfileTab";
import { mountScreen, type MountedScreen } from "./testMount";

const USER = { id: "u1", login: "anna", nickname: "Anna", first_name: "Анна", last_name: "Петрова", email: "anna@x.ru", status: "online" };

describe("profile tab", () => {
  let screen: MountedScreen;
  const caller = callerByMethod({ patch: vi.fn(async () => ({})), post: vi.fn() });
  const refreshMe = vi.fn(async () => undefined);
  const value = (name: string) => screen.container.querySelector<HTMLInputElement>(`[name="${name}"]`)?.value;
  // The user record replaced, as the idle status, a reload or an avatar upload do.
  const userBecomes = (user: Record<string, unknown>) => {
    auth.user = user;
    return screen.render(<ProfileTab caller={caller} refreshMe={refreshMe} />);
  };

  beforeEach(async () => {
    auth.user = { ...USER };
    screen = mountScreen();
    await screen.render(<ProfileTab caller={caller} refreshMe={refreshMe} />);
  });

  afterEach(() => screen.unmount());

  it("keeps what the user typed when the user record changes, and refills the untouched fields", async () => {
    await screen.type("nickname", "Annushka");
    await screen.type("status_text", "на связи");
    await userBecomes({ ...USER, status: "idle" });
    await userBecomes({ ...USER, status: "online", last_name: "Иванова", avatar_url: "/a.png" });
    expect([value("nickname"), value("status_text"), value("last_name"), value("first_name")]).toEqual(["Annushka", "на связи", "Иванова", "Анна"]);
  });

  it.each(["good", "broken"])("the preview draws a %s avatar the service names by path, or the initials", async (kind) => {
    const fetched = stubPictureService();
    const path = `/media/avatars/${kind}-preview.png`;
    try {
      await userBecomes({ ...USER, avatar_url: path });
      await vi.waitFor(() => expect(fetched).toHaveBeenCalledWith(underApiBase(path), expect.anything()));
      await vi.waitFor(async () => {
        await act(async () => {});
        const avatar = screen.container.querySelector(".vl-settings-avatar");
        if (kind === "good") expect(avatar?.getAttribute("src")).toMatch(/^data:image\/png/);
        else expect([avatar?.tagName, avatar?.textContent]).toEqual(["SPAN", "AN"]);
      });
    } finally {
      vi.unstubAllGlobals();
    }
  });

  it("caps the nickname at 20 characters as the length check counts them, emoji included", async () => {
    await screen.type("nickname", "🎮".repeat(25));
    expect(value("nickname")).toBe("🎮".repeat(20));
    await screen.press("profile-save");
    expect(caller.patch).toHaveBeenLastCalledWith("/users/me", expect.objectContaining({ nickname: "🎮".repeat(20) }));
    await screen.type("nickname", "a".repeat(21));
    expect(value("nickname")).toBe("a".repeat(20));
  });

  it("after a save and after Отмена the fields follow the user record again", async () => {
    await screen.type("nickname", "Annushka");
    await screen.press("profile-save");
    expect(caller.patch).toHaveBeenCalledWith("/users/me", expect.objectContaining({ nickname: "Annushka" }));
    await userBecomes({ ...USER, nickname: "Annushka2" });
    expect(value("nickname")).toBe("Annushka2");

    await screen.type("first_name", "Аня");
    await screen.press("profile-cancel");
    expect(value("first_name")).toBe("Анна");
    await userBecomes({ ...USER, nickname: "Annushka2", first_name: "Анюта" });
    expect(value("first_name")).toBe("Анюта");
  });

  it("the e-mail confirmation's success stays in view once the pending address is gone", async () => {
    await userBecomes({ ...USER, pending_email: "new@x.ru" });
    await screen.type("email-code", "123456");
    await screen.press("email-confirm");
    expect(caller.post).toHaveBeenCalledWith("/users/me/email/confirm", { code: "123456" });
    await userBecomes({ ...USER, email: "new@x.ru", pending_email: null });
    expect(screen.container.querySelector('[data-block="email-confirm"]')?.textContent).toBe("Почта подтверждена.");
  });
});
