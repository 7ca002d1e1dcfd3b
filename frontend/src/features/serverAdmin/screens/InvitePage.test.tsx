import { afterEach, describe, expect, it, vi } from "vitest";
import { MemoryRouter, Route, Routes } from "react-router-dom";

const { get, auth } = vi.hoisted(() => ({ get: vi.fn(), auth: { user: null as unknown, isInitializing: true } }));
vi.mock("../api", () => ({ adminCaller: { get, post: vi.fn() } }));
vi.mock("../../auth/AuthProvider", () => ({ useAuth: () => auth }));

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
});
