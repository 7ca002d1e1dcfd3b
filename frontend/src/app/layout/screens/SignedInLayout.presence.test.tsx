import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { MemoryRouter } from "react-router-dom";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { SignedInLayout } from "./SignedInLayout";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const SERVER = "11111111-1111-4111-8111-111111111111";

// The presence hub as the layout sees it: who holds the feed of which server.
const { hub, view, nothing, through } = vi.hoisted(() => {
  const hub = { held: [] as string[], acquire: (serverId: string) => (hub.held.push(serverId), () => void hub.held.splice(hub.held.indexOf(serverId), 1)) };
  return { hub, view: { narrow: false }, nothing: () => null, through: ({ children }: { children: unknown }) => children };
});
vi.mock("../../../features/voice/VoiceProvider", () => ({ useOptionalVoice: () => ({ presence: hub }) }));
vi.mock("../../../features/voice/screens/VoiceRootSlot", () => ({ VoiceRootSlot: through }));
vi.mock("../../../features/voice/screens/UserPanelSlot", () => ({ UserPanelSlot: nothing }));
vi.mock("../../../features/dm/DmWorkspaceProvider", () => ({ DmWorkspaceProvider: through }));
vi.mock("../../../service/workspace/dmWorkspace", () => ({ useDmWorkspace: () => ({ getKnownPeer: () => null }) }));
vi.mock("../../../features/dm/screens/DmThreadList", () => ({ DmThreadList: nothing }));
vi.mock("../../../features/dm/screens/NotificationList", () => ({ NotificationList: nothing }));
vi.mock("../../../features/members/screens/MemberList", () => ({ MemberList: nothing }));
vi.mock("../../../features/servers/screens/ServerRail", () => ({ ServerRail: nothing }));
// The sidebar, and with it every voice row, as a stand-in of its own.
vi.mock("../../../features/servers/screens/ChannelSidebar", () => ({ ChannelSidebar: () => <div data-part="channel-sidebar" /> }));
vi.mock("../../../service/community/useServerStructure", () => ({ useStructureFeed: () => {} }));
vi.mock("./useOpenServer", () => ({ useOpenServer: () => ({ details: null, rights: { manage: false, invite: false, launchStream: false } }) }));
vi.mock("./useVoiceLink", () => ({ useVoiceLink: () => {} }));
vi.mock("../../../ui/useNarrowWindow", () => ({ useNarrowWindow: () => view.narrow }));
vi.mock("./TopBar", () => ({ ServerTopBar: nothing, DmTopBar: nothing }));
vi.mock("./ServerMenu", () => ({ ServerMenu: nothing }));
vi.mock("./NotificationToast", () => ({ NotificationToast: nothing }));

let root: Root;
let container: HTMLElement;

beforeEach(() => {
  localStorage.clear();
  hub.held = [];
  container = document.createElement("div");
  document.body.appendChild(container);
  root = createRoot(container);
});
afterEach(() => container.remove());

describe("signed-in layout", () => {
  // The user's own server orders and removal come through the presence feed
  // of the open server, whether or not the sidebar with its voice rows is drawn.
  it.each([
    ["a wide window with the sidebar", false, 1],
    ["a narrow window on the channel's pane, without the sidebar", true, 0],
  ])("holds the open server's presence feed in %s", async (_name, narrow, sidebars) => {
    view.narrow = narrow;
    await act(async () =>
      root.render(
        <MemoryRouter initialEntries={[`/hub/${SERVER}/channel/c1`]}>
          <SignedInLayout />
        </MemoryRouter>,
      ),
    );
    expect(container.querySelectorAll('[data-part="channel-sidebar"]')).toHaveLength(sidebars);
    expect(hub.held).toEqual([SERVER]);
    act(() => root.unmount());
    expect(hub.held).toEqual([]);
  });
});
