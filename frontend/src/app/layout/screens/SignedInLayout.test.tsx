import { act, useEffect } from "react";
import { createRoot } from "react-dom/client";
import { MemoryRouter, Route, Routes } from "react-router-dom";
import { afterEach, describe, expect, it, vi } from "vitest";

// The layout's neighbours drawn as nothing: only its own frame is under test.
const { nothing } = vi.hoisted(() => ({ nothing: () => null }));
vi.mock("../../../features/dm/DmWorkspaceProvider", () => ({
  DmWorkspaceProvider: ({ children }: { children: unknown }) => children,
}));
vi.mock("../../../service/workspace/dmWorkspace", () => ({
  useDmWorkspace: () => ({ getKnownPeer: () => null, notificationsCount: 0, threadUnreadCount: 0, incomingRequests: [], threads: [], friendFilter: "all" }),
}));
vi.mock("../../../lib/dmRoute", () => ({ routePeerId: () => "" }));
vi.mock("../../../features/voice/screens/VoiceRootSlot", () => ({ VoiceRootSlot: ({ children }: { children: unknown }) => children }));
vi.mock("../../../features/dm/screens/DmThreadList", () => ({ DmThreadList: nothing }));
vi.mock("../../../features/dm/screens/NotificationList", () => ({ NotificationList: nothing }));
vi.mock("../../../features/members/screens/MemberList", () => ({ MemberList: nothing }));
vi.mock("../../../features/servers/screens/ChannelSidebar", () => ({ ChannelSidebar: nothing }));
vi.mock("../../../features/servers/screens/ServerRail", () => ({ ServerRail: nothing }));
vi.mock("../../../service/community/useServerStructure", () => ({ useStructureFeed: () => undefined }));
vi.mock("../../../features/voice/screens/UserPanelSlot", () => ({ UserPanelSlot: nothing }));
vi.mock("./NotificationToast", () => ({ NotificationToast: nothing }));
vi.mock("./ServerMenu", () => ({ ServerMenu: nothing }));
vi.mock("./TopBar", () => ({ ServerTopBar: nothing, DmTopBar: nothing }));
vi.mock("./useOpenServer", () => ({
  useOpenServer: () => ({ details: null, rights: { manage: false, invite: false, launchStream: false }, permissionsLoading: false }),
}));
vi.mock("./useVoiceLink", () => ({ useVoiceLink: () => undefined }));

import { SignedInLayout } from "./SignedInLayout";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

// A window whose width the test moves across the narrow limit.
function narrowWindow(initial: boolean) {
  let matches = initial;
  const listeners = new Set<() => void>();
  vi.stubGlobal("matchMedia", () => ({
    get matches() {
      return matches;
    },
    addEventListener: (_: string, on: () => void) => listeners.add(on),
    removeEventListener: (_: string, on: () => void) => listeners.delete(on),
  }));
  return (next: boolean) => {
    matches = next;
    for (const on of listeners) on();
  };
}

afterEach(() => vi.unstubAllGlobals());

describe("signed-in layout", () => {
  it("keeps the routed page mounted when the window crosses the narrow limit", () => {
    const resize = narrowWindow(false);
    let mounts = 0;
    function Page() {
      useEffect(() => void (mounts += 1), []);
      return <p data-page>чат</p>;
    }
    const host = document.body.appendChild(document.createElement("div"));
    const root = createRoot(host);
    act(() =>
      root.render(
        <MemoryRouter initialEntries={["/dm/petr"]}>
          <Routes>
            <Route element={<SignedInLayout />}>
              <Route path="/dm/:userId" element={<Page />} />
            </Route>
          </Routes>
        </MemoryRouter>,
      ),
    );
    expect(host.querySelector(".vl-shell")?.classList.contains("is-narrow")).toBe(false);
    act(() => resize(true));
    expect(host.querySelector(".vl-shell")?.classList.contains("is-narrow")).toBe(true);
    act(() => resize(false));
    expect(host.querySelector("[data-page]")).not.toBeNull();
    expect(mounts).toBe(1);
    act(() => root.unmount());
    host.remove();
  });
});
