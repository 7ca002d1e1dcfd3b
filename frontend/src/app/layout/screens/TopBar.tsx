// The bar over the main column: the open channel with the audio player, the
// members toggle and the stream-settings or invite action in a server; the
// friends filters and the notifications toggle in the direct-message area.
import { useLocation, useNavigate, useSearchParams } from "react-router-dom";

import { AudioPlayerBar } from "../../../ui/messages/AudioPlayerBar";
import { useDmWorkspace } from "../../../service/workspace/dmWorkspace";
import { routePeerId } from "../../../lib/dmRoute";
import { Avatar } from "../../../ui/avatar/Avatar";
import { DmCallButton } from "../../../features/voice";
import { useGrowthHighlight } from "./useGrowthHighlight";
import type { Channel } from "../../../service/community/serverRecords";

const TYPE_MARK: Record<Channel["type"], string> = { text: "#", voice: "♪", stream: "▶" };
const HIGHLIGHT_MS = 2200;

export function ServerTopBar(props: {
  serverId: string;
  channel: Channel | null;
  membersOpen: boolean;
  toggleMembers: () => void;
  canInvite: boolean;
  canLaunchStream: boolean;
}) {
  const navigate = useNavigate();
  const [search, setSearch] = useSearchParams();
  const { channel } = props;
  const streamSettings = search.get("stream") === "settings";
  return (
    <header className="vl-topbar" data-part="top-bar">
      {channel ? (
        <span className="vl-topbar-channel">
          <span className="vl-channel-mark">{TYPE_MARK[channel.type]}</span>
          {channel.name}
        </span>
      ) : null}
      <AudioPlayerBar />
      <span className="vl-topbar-spacer" />
      <button type="button" name="members-toggle" onClick={props.toggleMembers}>
        {props.membersOpen ? "Скрыть участников" : "Показать участников"}
      </button>
      {channel?.type === "stream" && props.canLaunchStream ? (
        <button
          type="button"
          onClick={() => {
            const next = new URLSearchParams(search);
            if (streamSettings) next.delete("stream");
            else next.set("stream", "settings");
            setSearch(next, { replace: true });
          }}
        >
          {streamSettings ? "К эфиру" : "Настройки эфира"}
        </button>
      ) : props.canInvite ? (
        <button type="button" onClick={() => navigate(`/hub/${props.serverId}/settings/invites`)}>
          Пригласить
        </button>
      ) : null}
    </header>
  );
}

// The open thread's peer with the call button; "Приватные диалоги" while unknown.
function ThreadTitle({ peerId }: { peerId: string }) {
  const workspace = useDmWorkspace();
  const peer = peerId ? workspace.getKnownPeer(peerId) : null;
  if (!peer) return <span className="vl-topbar-channel">Приватные диалоги</span>;
  const thread = workspace.threads.find((t) => t.peer?.id === peerId) ?? null;
  const nickname = String(peer.nickname ?? "");
  const name = [peer.first_name, peer.last_name].map((p) => String(p ?? "").trim()).filter(Boolean).join(" ") || nickname;
  const status = !peer.status || peer.status === "offline" ? "Не в сети" : "В сети";
  return (
    <span className="vl-topbar-channel vl-topbar-peer" data-field="dm-peer">
      <Avatar url={String(peer.avatar_url ?? "")} name={name} nickname={nickname} size={24} />
      <strong>{name}</strong>
      <small>{`@${nickname} · ${status}`}</small>
      <DmCallButton threadId={thread?.id ?? null} peer={{ id: peerId, nickname }} />
    </span>
  );
}

export function DmTopBar({ notesOpen, toggleNotes }: { notesOpen: boolean; toggleNotes: () => void }) {
  const navigate = useNavigate();
  const location = useLocation();
  const [search] = useSearchParams();
  const workspace = useDmWorkspace();
  const count = workspace.notificationsCount + workspace.threadUnreadCount + workspace.incomingRequests.length;
  const highlight = useGrowthHighlight(count, HIGHLIGHT_MS);
  const onFriends = location.pathname === "/friends" || location.pathname.startsWith("/friends/");
  const tab = search.get("tab") ?? workspace.friendFilter;
  return (
    <header className="vl-topbar" data-part="top-bar">
      {onFriends ? (
        <nav className="vl-friends-filters">
          <strong>Друзья</strong>
          {(
            [
              ["online", "В сети"],
              ["all", "Все"],
              ["pending", `Ожидание (${workspace.incomingRequests.length})`],
            ] as const
          ).map(([key, label]) => (
            <button type="button" key={key} className={tab === key ? "is-active" : ""} data-tab={key} onClick={() => navigate(`/friends?tab=${key}`)}>
              {label}
            </button>
          ))}
          <button type="button" name="add-friend" onClick={() => navigate(`/friends?tab=${tab}&compose=1`)}>
            Добавить в друзья
          </button>
        </nav>
      ) : (
        <ThreadTitle peerId={routePeerId(location.pathname)} />
      )}
      <span className="vl-topbar-spacer" />
      <button type="button" className={highlight ? "is-highlighted" : ""} onClick={toggleNotes}>
        {notesOpen ? "Скрыть уведомления" : "Показать уведомления"} {count > 0 ? count : ""}
      </button>
    </header>
  );
}
