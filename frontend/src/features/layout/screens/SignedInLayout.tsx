// The signed-in page: the server rail, the sidebar of the open server (or of
// the direct-message area) and the routed main column, inside the
// direct-message workspace and the voice provider.
import { Outlet, useLocation } from "react-router-dom";

import { DmWorkspaceProvider } from "../../dm/DmWorkspaceProvider";
import { ChannelSidebar } from "../../servers/screens/ChannelSidebar";
import { ServerRail } from "../../servers/screens/ServerRail";
import { UserPanelSlot } from "../../voice/screens/UserPanelSlot";
import { VoiceRootSlot } from "../../voice/screens/VoiceRootSlot";
import { isBareLayoutPath, isDmArea, isValidServerId, serverRouteOf } from "../routeAreas";
import "./layout.css";

function DmSidebar() {
  return (
    <aside className="vl-sidebar vl-sidebar-dm" data-part="dm-sidebar">
      <div className="vl-sidebar-tree" />
      <UserPanelSlot />
    </aside>
  );
}

export function SignedInLayout() {
  const { pathname } = useLocation();
  const server = serverRouteOf(pathname);
  const bare = isBareLayoutPath(pathname);
  const sidebar =
    server && isValidServerId(server.serverId) ? (
      <ChannelSidebar key={server.serverId} serverId={server.serverId} channelId={server.channelId} />
    ) : isDmArea(pathname) ? (
      <DmSidebar />
    ) : null;
  return (
    <DmWorkspaceProvider>
      <VoiceRootSlot>
        <div className="vl-shell" data-screen="signed-in" data-area={server ? "server" : isDmArea(pathname) ? "dm" : "other"}>
          <ServerRail />
          {bare ? null : sidebar}
          <main className="vl-main">
            <Outlet />
          </main>
        </div>
      </VoiceRootSlot>
    </DmWorkspaceProvider>
  );
}
