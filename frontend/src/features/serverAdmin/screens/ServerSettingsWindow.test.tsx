import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { MemoryRouter, Route, Routes, useNavigate, type NavigateFunction } from "react-router-dom";

const service = vi.hoisted(() => ({
  details: { getServerDetails: vi.fn(), getServerPermissions: vi.fn(), invalidateServerDetails: vi.fn() },
  caller: { get: vi.fn(), post: vi.fn(), put: vi.fn(), patch: vi.fn(), delete: vi.fn(), upload: vi.fn() },
}));
vi.mock("../api", async () => ({ serverDetails: service.details, adminCaller: (await import("../../../service/sentPaths")).callerByMethod(service.caller) }));
vi.mock("../../../service/session/authContext", () => ({ useAuth: () => ({ user: { id: "u1" }, isInitializing: false }) }));

import { mountScreen, type MountedScreen } from "../../settings/screens/testMount";
import { ServerSettingsWindow } from "./ServerSettingsWindow";

const SERVER = "0f8b1c2e-3a4d-4e5f-8a9b-0c1d2e3f4a5b";

describe("server settings on a narrow screen", () => {
  let screen: MountedScreen;
  let go: NavigateFunction;
  const original = window.matchMedia;

  function Grab() {
    go = useNavigate();
    return null;
  }

  beforeEach(() => {
    window.matchMedia = ((query: string) =>
      ({ matches: true, media: query, addEventListener: () => undefined, removeEventListener: () => undefined }) as unknown as MediaQueryList);
    service.details.getServerDetails.mockResolvedValue({ id: SERVER, name: "S", owner_id: "u1" });
    service.details.getServerPermissions.mockResolvedValue({});
    service.caller.get.mockResolvedValue([]);
  });
  afterEach(() => {
    screen.unmount();
    window.matchMedia = original;
  });

  const shown = () => ({
    list: screen.container.querySelector(".vl-admin-nav") !== null,
    section: screen.container.querySelector("[data-screen]")?.getAttribute("data-section"),
    panel: screen.container.querySelector(".vl-admin-panel") !== null,
  });

  it("history back from a section finds the section list again, and back from the overview too", async () => {
    screen = mountScreen();
    await screen.render(
      <MemoryRouter initialEntries={[`/hub/${SERVER}/settings`]}>
        <Grab />
        <Routes>
          <Route path="/hub/:hubId/settings/*" element={<ServerSettingsWindow />} />
        </Routes>
      </MemoryRouter>,
    );
    expect(shown()).toEqual({ list: true, section: "overview", panel: false });

    await screen.press("section-members");
    expect(shown()).toEqual({ list: false, section: "members", panel: true });
    await act(async () => go(-1));
    expect(shown()).toEqual({ list: true, section: "overview", panel: false });

    await screen.press("section-overview");
    expect(shown()).toEqual({ list: false, section: "overview", panel: true });
    await act(async () => go(-1));
    expect(shown()).toEqual({ list: true, section: "overview", panel: false });
  });
});
