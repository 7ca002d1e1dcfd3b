import { act } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { MemoryRouter, Route, Routes } from "react-router-dom";

const { get, auth } = vi.hoisted(() => ({ get: vi.fn(), auth: { user: null as unknown, isInitializing: true } }));
vi.mock("../api", async () => ({ adminCaller: (await import("../../../service/sentPaths")).callerByMethod({ get, post: vi.fn() }) }));
vi.mock("../../../service/session/authContext", () => ({ useAuth: () => auth }));

import { stubPictureService, underApiBase } from "../../../ui/avatar/testAvatars";
import { mountScreen, type MountedScreen } from "../../settings/screens/testMount";
import { InvitePage } from "./InvitePage";

describe("invite page actions", () => {
  let screen: MountedScreen;
  afterEach(() => screen.unmount());

  const page = () => (
    <MemoryRouter initialEntries={["/invites/abc"]}>
      <Routes>
        <Route path="/invites/:code" element={<InvitePage />} />
      </Routes>
    </MemoryRouter>
  );
  const named = (name: string) => screen.container.querySelector(`[name="${name}"]`);

  it("offers sign-in only once the session is known to be absent, and the join once it is present", async () => {
    get.mockResolvedValue({ invite: {}, server: { name: "S" }, access: { mode: "invite_only" } });
    screen = mountScreen();
    await screen.render(page());
    expect(named("invite-login")).toBeNull();
    expect(named("invite-join")).toBeNull();

    auth.isInitializing = false;
    auth.user = { id: "1" };
    await screen.render(page());
    expect(named("invite-join")).not.toBeNull();
    expect(named("invite-login")).toBeNull();

    auth.user = null;
    await screen.render(page());
    expect([named("invite-login"), named("invite-register")].every(Boolean)).toBe(true);
  });

  it.each(["good", "broken"])("a %s server logo the service names by path is drawn, or the first two letters", async (kind) => {
    const fetched = stubPictureService();
    const path = `/media/logos/${kind}-invite.png`;
    get.mockResolvedValue({ invite: {}, server: { name: "Кофейня", logo_url: path }, access: { mode: "invite_only" } });
    try {
      screen = mountScreen();
      await screen.render(page());
      await vi.waitFor(() => expect(fetched).toHaveBeenCalledWith(underApiBase(path), expect.anything()));
      await vi.waitFor(async () => {
        await act(async () => {});
        const logo = screen.container.querySelector(".vl-admin-avatar");
        if (kind === "good") expect(logo?.getAttribute("src")).toMatch(/^data:image\/png/);
        else expect(logo?.textContent).toBe("КО");
      });
    } finally {
      vi.unstubAllGlobals();
    }
  });
});
