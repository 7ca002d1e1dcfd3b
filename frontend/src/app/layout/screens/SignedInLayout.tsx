// The signed-in page: the server rail, the sidebar of the open server (or of
// the direct-message area), the top bar over the routed main column and the
// member column, inside the voice provider and the direct-message workspace.
import { useCallback, useEffect, useState, type ReactNode } from "react";
import { Outlet, useLocation, useNavigate } from "react-router-dom";

import { DmThreadList, DmWorkspaceProvider, NotificationList } from "../../../features/dm";
import { useDmWorkspace } from "../../../service/workspace/dmWorkspace";
import { MemberList } from "../../../features/members";
import { ChannelSidebar, ServerRail } from "../../../features/servers";
import { useStructureFeed } from "../../../service/community/useServerStructure";
import { useNarrowWindow } from "../../../ui/useNarrowWindow";
import { useOpenServerPresence, useOptionalVoice, UserPanelSlot, VoiceRootSlot } from "../../../features/voice";
import { layoutColumns, narrowPaneOnEnter, type NarrowPane } from "../layoutColumns";
import { narrowBack, narrowTitles, readMobileNavigate, type RailSection } from "../narrowLayout";
import { BAN_LAYOUT_KEY, EMPTY_LAYOUT_KEY, flagFromEvent, layoutFlagEvent, readBanLayout, readEmptyLayout, type BanLayout, type EmptyLayout, type LayoutFlagKey } from "../layoutFlags";
import { isDmArea, isValidServerId, membersPanelKey, membersPanelOpen, serverRouteOf } from "../routeAreas";
import { pageLog } from "../pageLog";
import { NotificationToast } from "./NotificationToast";
import { ServerMenu } from "./ServerMenu";
import { DmTopBar, ServerTopBar } from "./TopBar";
import { useOpenServer } from "./useOpenServer";
import { useVoiceLink } from "./useVoiceLink";
import "./layout.css";
import { onPageEvent } from "../../../service/pageEvents";

function readLocal(key: string): string | null {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}

function useFlag<T>(key: LayoutFlagKey, read: (raw: unknown) => T | null): T | null {
  const [value, setValue] = useState<T | null>(() => read(readLocal(key)));
  useEffect(() => {
    const deps = { storage: { getItem: readLocal, setItem: () => undefined } };
    const on = (_: unknown, event: Event) => setValue(flagFromEvent(event, key, deps, read));
    const onStorage = (event: StorageEvent) => {
      if (event.key === key) setValue(read(event.newValue));
    };
    const offFlag = onPageEvent(layoutFlagEvent(key), on);
    window.addEventListener("storage", onStorage);
    return () => {
      offFlag();
      window.removeEventListener("storage", onStorage);
    };
  }, [key, read]);
  return value;
}

// A narrow window's pane: set on entering a route, by the back button and
// by the mobileNavigate page event.
function useNarrowPane(pathname: string, marked: boolean) {
  const [pane, setPane] = useState<NarrowPane>(() => narrowPaneOnEnter(pathname, marked));
  const [railSection, setRailSection] = useState<RailSection>(() => (isDmArea(pathname) ? "dm" : "servers"));
  useEffect(() => setPane(narrowPaneOnEnter(pathname, marked)), [pathname, marked]);
  useEffect(() => {
    const on = (detail: unknown) => {
      const { railSection: section, screen } = readMobileNavigate(detail);
      if (section) setRailSection(section);
      if (screen) setPane(screen);
    };
    return onPageEvent("mobileNavigate", on);
  }, []);
  return { pane, setPane, railSection, setRailSection };
}

function NarrowRail({ section, choose, children }: { section: RailSection; choose: (s: RailSection) => void; children: ReactNode }) {
  return (
    <section className="vl-mobile-rail" data-pane-part="rail">
      <div className="vl-mobile-nav-title">Мобильная навигация</div>
      <div className="vl-mobile-tabs" role="tablist">
        <button type="button" role="tab" aria-selected={section === "servers"} className={section === "servers" ? "is-active" : ""} onClick={() => choose("servers")}>
          Серверы
        </button>
        <button type="button" role="tab" aria-selected={section === "dm"} className={section === "dm" ? "is-active" : ""} onClick={() => choose("dm")}>
          Личные
        </button>
      </div>
      {children}
    </section>
  );
}

function Layout() {
  const { pathname } = useLocation();
  const server = serverRouteOf(pathname);
  const serverId = server && isValidServerId(server.serverId) ? server.serverId : null;
  useStructureFeed(serverId, useOptionalVoice()?.store ?? null);
  // Also while the sidebar is not drawn (a narrow window's other panes).
  useOpenServerPresence(serverId);
  const open = useOpenServer(serverId);
  useVoiceLink(serverId, server?.channelId ?? null, open.details);
  const navigate = useNavigate();
  // A deleted server that is open leaves for the hub.
  useEffect(() => {
    const on = (detail: { serverId?: string; reason?: string } | null) => {
      if (!detail?.serverId || detail.serverId !== serverId) return;
      // A platform-blocked server keeps its own screen (with the leave button).
      if (detail.reason === "platform_blocked") return;
      pageLog(detail.reason === "deleted" ? "info" : "warn", "navigating away from unavailable server", "shell", detail);
      navigate("/hub", { replace: true });
    };
    return onPageEvent("serverUnavailable", on);
  }, [serverId, navigate]);
  const narrow = useNarrowWindow();
  const ban = useFlag<BanLayout>(BAN_LAYOUT_KEY, readBanLayout);
  const empty = useFlag<EmptyLayout>(EMPTY_LAYOUT_KEY, readEmptyLayout);
  const membersKey = membersPanelKey(pathname);
  const [membersStored, setMembersStored] = useState(() => readLocal(membersKey));
  useEffect(() => setMembersStored(readLocal(membersKey)), [membersKey]);
  const marked = !!serverId && ((!!ban && ban.hubId === serverId && (ban.banned || ban.platformBlocked)) || (!!empty && empty.hubId === serverId && empty.empty));
  const narrowPane = useNarrowPane(pathname, marked);
  const membersOpen = narrow ? narrowPane.pane === "details" : membersPanelOpen(membersStored);
  const toggleMembers = useCallback(() => {
    if (narrow) {
      narrowPane.setPane(narrowPane.pane === "details" ? "content" : "details");
      return;
    }
    const next = membersOpen ? "0" : "1";
    try {
      localStorage.setItem(membersKey, next);
    } catch {
      // Kept for this page only.
    }
    setMembersStored(next);
  }, [membersKey, membersOpen, narrow, narrowPane]);
  const [streamFullscreen, setStreamFullscreen] = useState(false);
  useEffect(() => {
    return onPageEvent("streamRoomFullscreen", (detail) => setStreamFullscreen(detail?.fullscreen === true));
  }, []);
  const channel = open.details?.channels.find((c) => c.id === server?.channelId) ?? null;
  const columns = layoutColumns({
    path: pathname,
    membersOpen,
    banLayout: ban,
    emptyLayout: empty,
    streamFullscreen,
    liveStreamOpen: channel?.type === "stream" && channel.stream_is_live,
  });
  const dm = isDmArea(pathname);
  const blocked = !!ban && ban.hubId === serverId && ban.platformBlocked;

  let sidebar = null;
  if (serverId) {
    sidebar = (
      <aside className="vl-sidebar" data-part="sidebar">
        <ServerMenu serverId={serverId} details={open.details} manage={open.rights.manage} platformBlocked={blocked} />
        <ChannelSidebar key={serverId} serverId={serverId} channelId={server?.channelId ?? null} platformBlocked={blocked} />
        <UserPanelSlot />
      </aside>
    );
  } else if (dm) {
    sidebar = (
      <aside className="vl-sidebar vl-sidebar-dm" data-part="sidebar">
        <div className="vl-sidebar-head">Личные сообщения</div>
        <DmThreadList />
        <UserPanelSlot />
      </aside>
    );
  }
  const topBar = serverId ? (
    <ServerTopBar
      serverId={serverId}
      channel={channel}
      membersOpen={membersOpen}
      toggleMembers={toggleMembers}
      canInvite={open.rights.invite}
      canLaunchStream={open.rights.launchStream}
    />
  ) : dm ? (
    <DmTopBar notesOpen={membersOpen} toggleNotes={toggleMembers} />
  ) : null;

  const area = serverId ? "server" : dm ? "dm" : "other";
  // One frame for both widths, its parts always in the same places: crossing
  // the narrow limit changes what is shown, never what is mounted under the
  // main column (a chat keeps its text, its scroll and its loaded history).
  const pane = narrowPane.pane;
  let head = null;
  if (narrow) {
    const back = narrowBack(pane, !!serverId, !!sidebar && columns.sidebar);
    const peerId = dm && pathname.startsWith("/dm/") ? decodeURIComponent(pathname.slice(4).split("/")[0]) : "";
    head = (
      <header className="vl-mobile-head" data-part="mobile-head">
        {back ? (
          <button type="button" name="mobile-back" onClick={() => narrowPane.setPane(back.to)}>
            {back.label}
          </button>
        ) : null}
        <MobileTitles path={pathname} peerId={peerId} serverName={open.details?.name || "Velmora"} channelName={channel?.name ?? ""} inServer={!!serverId} />
      </header>
    );
  }
  const rail = narrow ? (
    pane === "rail" ? (
      <NarrowRail section={narrowPane.railSection} choose={narrowPane.setRailSection}>
        {narrowPane.railSection === "dm" ? <DmThreadList /> : <ServerRail />}
      </NarrowRail>
    ) : null
  ) : columns.rail ? (
    <ServerRail />
  ) : null;
  const shownSidebar = narrow ? (pane === "sidebar" ? sidebar : null) : columns.sidebar ? sidebar : null;
  const right = narrow ? pane === "details" : columns.right;
  const mainHidden = narrow && pane !== "content";

  return (
    <div className={narrow ? "vl-shell is-narrow" : "vl-shell"} data-screen="signed-in" data-area={area} data-pane={narrow ? pane : undefined}>
      <NotificationToast key="toast" />
      {head}
      {rail}
      {shownSidebar}
      <main key="main" className="vl-main" hidden={mainHidden}>
        {columns.topBar ? topBar : null}
        <div className="vl-page">
          <Outlet />
        </div>
      </main>
      {right && serverId ? <MemberList key="members" serverId={serverId} /> : null}
      {right && dm ? <NotificationList key="notifications" /> : null}
    </div>
  );
}

// The narrow window's titles. Only they read the direct-message workspace
// here: the frame does not draw itself anew for every change of a thread.
function MobileTitles(props: { path: string; peerId: string; serverName: string; channelName: string; inServer: boolean }) {
  const workspace = useDmWorkspace();
  const titles = narrowTitles({
    path: props.path,
    peerNickname: props.peerId ? String(workspace.getKnownPeer(props.peerId)?.nickname ?? "") : "",
    serverName: props.serverName,
    channelName: props.channelName,
    inServer: props.inServer,
  });
  return (
    <span className="vl-mobile-titles">
      <strong data-field="mobile-title">{titles.title}</strong>
      {titles.subtitle ? <small data-field="mobile-subtitle">{titles.subtitle}</small> : null}
    </span>
  );
}

// The voice root sits inside the direct-message workspace: its incoming-call
// card reads the workspace's call.
export function SignedInLayout() {
  return (
    <DmWorkspaceProvider>
      <VoiceRootSlot>
        <Layout />
      </VoiceRootSlot>
    </DmWorkspaceProvider>
  );
}
