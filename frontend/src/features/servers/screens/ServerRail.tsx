// The narrow left column: direct messages, one icon per joined server with
// its unread badge, and the create-server and public-servers buttons.
import { memo, useCallback, useEffect, useRef, useState, useSyncExternalStore } from "react";
import { useLocation, useNavigate } from "react-router-dom";

import { useAuth } from "../../../service/session/authContext";
import { useDmWorkspace } from "../../../service/workspace/dmWorkspace";
import { directMessageLimitText, serverCreationLimitText } from "../../../lib/accountAge";
import { isDesktopShell } from "../../../platform/desktopShell";
import { Avatar } from "../../../ui/avatar/Avatar";
import { isForbiddenOrNotFound } from "../../../service/api/errors";
import { getServer, listServers } from "../api";
import { unreadStore } from "../../../service/community/pageUnread";
import { defaultChannelRoute } from "../../../service/community/channelTree";
import { planOf } from "../../../service/community/permissions";
import { parseServerStructure } from "../../../service/community/serverRecords";
import { unreadBadge } from "../../../service/community/unreadStore";
import { RailList } from "../railList";
import type { ServerSummary } from "../summaries";
import { railVoiceMark, type RailMark, type RailVoiceUi } from "../railVoice";
import { readVoiceUi, subscribeVoiceUi, type VoiceUiRecord } from "../../../service/voice/voiceUi";
import { useOptionalVoice } from "../../../ui/slots/voiceSlots";
import { CreateServerDialog } from "./CreateServerDialog";
import { onPageEvent } from "../../../service/pageEvents";

const railUi = (r: VoiceUiRecord): RailVoiceUi => ({ channelName: r.channelName, screenEnabled: r.screenEnabled });

export const LAST_HUB_KEY = "vl:lastHub";
export const LAST_DM_KEY = "vl:lastDM";
const RAIL_RETRY_MS = 180;

const wait = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));

function readSession(key: string): string | null {
  try {
    return sessionStorage.getItem(key);
  } catch {
    return null;
  }
}

function writeSession(key: string, value: string) {
  try {
    sessionStorage.setItem(key, value);
  } catch {
    // Storage may be unavailable; the rail then opens /hub.
  }
}

// The servers button reopens the last server page unless it is a special one.
export function serversButtonTarget(saved: string | null): string {
  if (!saved || saved.startsWith("/hub/discover") || saved.startsWith("/hub/welcome")) return "/hub";
  return saved;
}

function initials(name: string): string {
  return name.trim().slice(0, 2).toUpperCase();
}

function Badge({ count }: { count: number }) {
  const badge = unreadBadge(count);
  if (badge.kind === "none") return null;
  if (badge.kind === "dot") return <span className="vl-badge vl-badge-dot" data-badge="dot" title={badge.title} />;
  return (
    <span className="vl-badge" data-badge="count" title={badge.title}>
      {badge.text}
    </span>
  );
}

const ServerIcon = memo(function ServerIcon(props: {
  server: ServerSummary;
  active: boolean;
  busy: boolean;
  count: number;
  voiceMark: RailMark["mark"];
  title: string;
  onOpen: (id: string) => void;
}) {
  const { server, active, busy, count, voiceMark, title, onOpen } = props;
  const plan = planOf(server.plan);
  return (
    <button
      type="button"
      className={`vl-rail-server${active ? " is-active" : ""}`}
      data-server-id={server.id}
      title={title}
      data-voice-mark={voiceMark ?? undefined}
      onClick={() => onOpen(server.id)}
    >
      <Avatar url={server.logo_url} name={server.name} initials={initials(server.name)} size={null} className="vl-rail-logo" />
      {plan !== "free" ? <span className={`vl-plan-mark vl-plan-${plan}`}>{plan === "pro" ? "Pro" : "Platinum"}</span> : null}
      {busy ? <span className="vl-spinner" aria-hidden="true" /> : null}
      {voiceMark ? (
        <span className={`vl-rail-voice-mark is-${voiceMark}`} aria-hidden="true">
          {voiceMark === "screen" ? "▣" : "♪"}
        </span>
      ) : null}
      <Badge count={count} />
    </button>
  );
});

export function ServerRail() {
  const navigate = useNavigate();
  const location = useLocation();
  const { user } = useAuth();
  const workspace = useDmWorkspace();
  const unread = useSyncExternalStore(unreadStore().subscribe, unreadStore().getSnapshot);
  const [servers, setServers] = useState<ServerSummary[]>([]);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState("");
  const [busyId, setBusyId] = useState("");
  const [createOpen, setCreateOpen] = useState(false);
  const serversRef = useRef(servers);
  serversRef.current = servers;
  const userId = String(user?.id ?? "");
  const voice = useOptionalVoice()?.voice ?? null;
  const [voiceUi, setVoiceUi] = useState<RailVoiceUi>(() => railUi(readVoiceUi()));
  useEffect(() => subscribeVoiceUi(railUi, setVoiceUi, (a, b) => a.channelName === b.channelName && a.screenEnabled === b.screenEnabled), []);

  const [railList] = useState(() => new RailList({ listServers, getServer }));
  const reload = useCallback(async () => {
    const outcome = await railList.load(() => serversRef.current);
    if (outcome.stale) return;
    if ("list" in outcome) {
      setServers(outcome.list);
      setError("");
    } else {
      setServers([]);
      setError((outcome.error instanceof Error && outcome.error.message) || "Не удалось загрузить серверы");
    }
    setLoading(false);
  }, [railList]);

  useEffect(() => {
    void reload();
    const onChanged = () => void reload();
    const onCreate = () => setCreateOpen(true);
    const offChanged = onPageEvent("serversChanged", onChanged);
    const offCreate = onPageEvent("serversCreate", onCreate);
    return () => {
      offChanged();
      offCreate();
    };
  }, [reload]);

  useEffect(() => {
    void unreadStore().startUnreadTracking(userId);
  }, [userId]);

  // The last server page and the last direct-message page, for the buttons.
  useEffect(() => {
    const path = location.pathname;
    const route = /^\/hub\/([^/]+)(\/channel\/[^/]+)?\/?$/.exec(path);
    if (route && route[1] !== "discover" && route[1] !== "welcome") writeSession(LAST_HUB_KEY, path + location.search);
    else if (path.startsWith("/dm/")) writeSession(LAST_DM_KEY, path + location.search);
  }, [location.pathname, location.search]);

  const openServer = useCallback(
    async (id: string) => {
      setBusyId(id);
      try {
        try {
          navigate(defaultChannelRoute(parseServerStructure(await getServer(id))));
        } catch (first) {
          if (!isForbiddenOrNotFound(first)) {
            navigate("/hub");
            return;
          }
          await reload();
          await wait(RAIL_RETRY_MS);
          try {
            navigate(defaultChannelRoute(parseServerStructure(await getServer(id))));
          } catch {
            navigate(`/hub/${id}`);
          }
        }
      } finally {
        setBusyId("");
      }
    },
    [navigate, reload],
  );

  const now = Date.now();
  const dmLimit = directMessageLimitText(user as { created_at?: unknown } | null, now);
  const createLimit = serverCreationLimitText(user as { created_at?: unknown } | null, now);
  const requests = workspace.incomingRequests.length;
  const friendNotes = workspace.notifications.filter((n) => n.unread && n.kind === "friend_request").length;
  const otherNotes = workspace.notifications.filter((n) => n.unread && n.kind !== "friend_request").length;
  const dmCount = requests + friendNotes + otherNotes + workspace.threadUnreadCount;
  const openServerId = /^\/hub\/([^/]+)/.exec(location.pathname)?.[1] ?? "";

  return (
    <nav className="vl-rail" data-part="server-rail">
      <button
        type="button"
        className="vl-rail-dm"
        title={dmLimit ?? "Личные сообщения"}
        data-unread-total={workspace.totalUnreadCount}
        data-unread-threads={workspace.threadUnreadCount}
        data-notifications={workspace.notificationsCount}
        data-loading={workspace.loading ? "true" : "false"}
        onClick={() => navigate(requests + friendNotes > 0 ? "/friends?tab=pending" : "/friends?tab=online")}
      >
        <span className="vl-rail-dm-mark">ЛС</span>
        {dmCount > 0 ? <span className="vl-badge">{dmCount > 99 ? "99+" : dmCount}</span> : null}
      </button>
      <button type="button" className="vl-rail-hubs" title="Серверы" onClick={() => navigate(serversButtonTarget(readSession(LAST_HUB_KEY)))}>
        #
      </button>
      <div className="vl-rail-servers">
        {loading ? <div className="vl-rail-note">Загрузка…</div> : null}
        {error ? <div className="vl-rail-note vl-error">{error}</div> : null}
        {servers.map((s) => {
          const mark = railVoiceMark(s, voice, voiceUi);
          return (
            <ServerIcon
              key={s.id}
              server={s}
              active={s.id === openServerId}
              busy={busyId === s.id}
              count={unread.serverCounts[s.id] ?? 0}
              voiceMark={mark.mark}
              title={mark.title}
              onOpen={openServer}
            />
          );
        })}
      </div>
      <button type="button" className="vl-rail-create" title={createLimit ?? "Создать сервер"} onClick={() => setCreateOpen(true)}>
        +
      </button>
      <button type="button" className="vl-rail-discover" title="Публичные серверы" onClick={() => navigate("/hub/discover")}>
        ⌕
      </button>
      {!isDesktopShell() ? (
        <a className="vl-rail-download" href="/download" title="Скачать desktop-приложение">
          ↓
        </a>
      ) : null}
      <CreateServerDialog
        open={createOpen}
        limitText={createLimit}
        onClose={() => setCreateOpen(false)}
        onCreated={(serverId, channelId) => {
          setCreateOpen(false);
          navigate(channelId ? `/hub/${serverId}/channel/${channelId}` : `/hub/${serverId}`);
        }}
      />
    </nav>
  );
}
