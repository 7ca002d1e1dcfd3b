// The channel sidebar of the open server: the tree of categories and
// channels with unread counts, re-read when the service announces a change.
import { useCallback, useEffect, useMemo, useRef, useState, useSyncExternalStore } from "react";
import { Link, useNavigate } from "react-router-dom";

import { errorRawMessage } from "../../../service/api/errors";
import { realtimeClient } from "../../../service/realtime/RealtimeClient";
import { topicName } from "../../../service/routes";
import { recordAutoJoinIntent } from "../../layout/autoJoin";
import { isDesktopShell } from "../../layout/shell";
import { writeServerMembers } from "../../members/membersCache";
import { parseMembers } from "../../members/records";
import { ChannelRowsSlot } from "../../voice/screens/ChannelRowsSlot";
import { UserPanelSlot } from "../../voice/screens/UserPanelSlot";
import { getServer, listMembers, unreadStore } from "../api";
import { buildChannelTree, canonicalStructure, canViewChannel, collapsedKey, pruneCollapsed, readCollapsed, withStreamLive } from "../channelTree";
import { hasBit, Permission, readMask } from "../permissions";
import { leaveTopic, parseRealtimeEvent, type TopicSubscription } from "../realtimePort";
import { parseServerStructure, type Channel, type ServerStructure } from "../records";
import { channelRowCount, unreadBadge } from "../unreadStore";

type Props = { serverId: string; channelId: string | null };

function readLocal(key: string): string | null {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}

function writeLocal(key: string, value: string) {
  try {
    localStorage.setItem(key, value);
  } catch {
    // The collapsed state then lasts only for this page.
  }
}

// The hint of a row the user may not fully use.
export function rowHint(channel: Channel): string {
  if (!canViewChannel(channel)) return "";
  const raw = channel.effective_permissions;
  if (raw === undefined) return "";
  const mask = readMask(raw);
  const has = (bit: number) => hasBit(mask, bit);
  if (channel.type === "text") return has(Permission.SEND_MESSAGES) ? "" : "Только чтение";
  if (channel.type === "voice") {
    if (!has(Permission.CONNECT)) return "Подключение недоступно";
    return has(Permission.SPEAK) ? "" : "Только слушать";
  }
  if (!has(Permission.WATCH_STREAMS)) return "Просмотр трансляции недоступен";
  return has(Permission.SEND_STREAM_MESSAGES) ? "" : "Чат трансляции только для чтения";
}

const TYPE_MARK: Record<Channel["type"], string> = { text: "#", voice: "🔊", stream: "📺" };

function ChannelRow(props: { serverId: string; channel: Channel; open: boolean; count: number }) {
  const { serverId, channel, open, count } = props;
  const navigate = useNavigate();
  const viewable = canViewChannel(channel);
  const hint = isDesktopShell() ? "" : rowHint(channel);
  const badge = unreadBadge(count);
  const onClick = (event: React.MouseEvent) => {
    if (!viewable) {
      event.preventDefault();
      return;
    }
    if (channel.type === "voice") {
      const mask = channel.effective_permissions === undefined ? null : readMask(channel.effective_permissions);
      if (mask === null || hasBit(mask, Permission.CONNECT)) {
        recordAutoJoinIntent({ serverId, channelId: channel.id, channelName: channel.name }, { session: sessionStorage, events: window });
      }
      if (open) {
        event.preventDefault();
        return;
      }
    }
    event.preventDefault();
    navigate(`/hub/${serverId}/channel/${channel.id}`);
  };
  return (
    <li className={`vl-channel-row vl-channel-${channel.type}${open ? " is-open" : ""}`} data-channel-id={channel.id} data-channel-type={channel.type}>
      <Link to={`/hub/${serverId}/channel/${channel.id}`} onClick={onClick} title={hint || undefined} aria-disabled={!viewable}>
        <span className="vl-channel-mark">{viewable ? TYPE_MARK[channel.type] : "🔒"}</span>
        <span className="vl-channel-name">{channel.name}</span>
        {channel.type === "stream" && channel.stream_is_live ? <span className="vl-live-mark">Эфир</span> : null}
        {channel.type === "voice" ? <span className="vl-channel-limit">{channel.user_limit > 0 ? `0/${channel.user_limit}` : "∞"}</span> : null}
        {badge.kind === "count" ? (
          <span className="vl-badge" data-badge="count" title={badge.title}>
            {badge.text}
          </span>
        ) : badge.kind === "dot" ? (
          <span className="vl-badge vl-badge-dot" data-badge="dot" title={badge.title} />
        ) : null}
      </Link>
      {channel.type === "voice" ? <ChannelRowsSlot serverId={serverId} channelId={channel.id} /> : null}
    </li>
  );
}

export function ChannelSidebar({ serverId, channelId }: Props) {
  const [structure, setStructure] = useState<ServerStructure | null>(null);
  const [error, setError] = useState("");
  const [reloading, setReloading] = useState(false);
  const [collapsed, setCollapsed] = useState<Record<string, true>>(() => readCollapsed(readLocal(collapsedKey(serverId))));
  const unread = useSyncExternalStore(unreadStore().subscribe, unreadStore().getSnapshot);
  const shownRef = useRef("");
  const serverRef = useRef(serverId);
  serverRef.current = serverId;

  const adopt = useCallback((next: ServerStructure) => {
    if (next.id !== serverRef.current) return;
    const canonical = canonicalStructure(next);
    if (canonical === shownRef.current) return;
    shownRef.current = canonical;
    setStructure(next);
  }, []);

  const read = useCallback(async () => {
    const asked = serverRef.current;
    setReloading(true);
    try {
      const next = parseServerStructure(await getServer(asked));
      if (asked !== serverRef.current) return;
      setError("");
      adopt(next);
    } catch (e) {
      if (asked === serverRef.current) setError(errorRawMessage(e) || "Не удалось загрузить каналы");
    } finally {
      if (asked === serverRef.current) setReloading(false);
    }
  }, [adopt]);

  // A switch empties the tree until the new server's structure arrives.
  useEffect(() => {
    shownRef.current = "";
    setStructure(null);
    setError("");
    setCollapsed(readCollapsed(readLocal(collapsedKey(serverId))));
    void read();
    let alive = true;
    listMembers(serverId)
      .then((answer) => alive && writeServerMembers(serverId, parseMembers(answer)))
      .catch(() => alive && writeServerMembers(serverId, []));
    const topics: Array<[string, TopicSubscription | null]> = [];
    const open = (topic: string, onEvent: (frame: ReturnType<typeof parseRealtimeEvent>) => void) => {
      const entry: [string, TopicSubscription | null] = [topic, null];
      topics.push(entry);
      realtimeClient()
        .subscribe(topic, { onMessage: (m) => onEvent(parseRealtimeEvent(m.data)) })
        .then((handle) => {
          if (alive) entry[1] = handle;
          else leaveTopic(handle, topic);
        })
        .catch(() => undefined);
    };
    open(topicName("serverStructure", { serverId }), (frame) => frame && void read());
    open(topicName("serverStreamRoom", { serverId }), (frame) => {
      if (frame?.type !== "stream.room.updated") return;
      const id = String(frame.data.channel_id ?? "");
      if (id) setStructure((s) => (s ? withStreamLive(s, id, frame.data.is_live === true) : s));
    });
    const onStreamState = (event: Event) => {
      const detail = (event as CustomEvent).detail as { serverId?: string; channelId?: string; isLive?: boolean } | null;
      if (detail?.serverId === serverId && detail.channelId) {
        setStructure((s) => (s ? withStreamLive(s, detail.channelId!, detail.isLive === true) : s));
      }
    };
    window.addEventListener("vl:stream-room:state", onStreamState);
    return () => {
      alive = false;
      window.removeEventListener("vl:stream-room:state", onStreamState);
      for (const [topic, handle] of topics) if (handle) leaveTopic(handle, topic);
    };
  }, [serverId, read]);

  const tree = useMemo(() => (structure ? buildChannelTree(structure) : null), [structure]);

  const toggle = (categoryId: string) => {
    setCollapsed((previous) => {
      const next = { ...previous };
      if (next[categoryId]) delete next[categoryId];
      else next[categoryId] = true;
      const kept = structure ? pruneCollapsed(next, structure.categories) : next;
      writeLocal(collapsedKey(serverId), JSON.stringify(kept));
      return kept;
    });
  };

  const rows = (channels: Channel[]) =>
    channels.map((c) => (
      <ChannelRow key={c.id} serverId={serverId} channel={c} open={c.id === channelId} count={channelRowCount(unread, c.id, channelId)} />
    ));

  return (
    <aside className="vl-sidebar" data-part="channel-sidebar" data-server-id={serverId}>
      <header className="vl-sidebar-head">
        <span className="vl-sidebar-title">{structure?.name ?? ""}</span>
      </header>
      <div className="vl-sidebar-tree">
        {error ? <p className="vl-error">{error}</p> : null}
        {reloading && structure ? <p className="vl-note">Загрузка каналов…</p> : null}
        {tree ? (
          <>
            <div className="vl-channels-header">Каналы</div>
            <ul className="vl-channel-list" data-container="root">
              {rows(tree.root)}
            </ul>
            {tree.categories.map(({ category, channels }) => {
              const isCollapsed = !!collapsed[category.id];
              return (
                <section key={category.id} className="vl-category" data-category-id={category.id}>
                  <div
                    className="vl-category-head"
                    role="button"
                    tabIndex={0}
                    title={isCollapsed ? "Развернуть" : "Свернуть"}
                    onClick={() => toggle(category.id)}
                    onKeyDown={(e) => {
                      if (e.key === "Enter" || e.key === " ") {
                        e.preventDefault();
                        toggle(category.id);
                      }
                    }}
                  >
                    <span>{category.name}</span>
                    <span className="vl-category-count">{channels.length}</span>
                  </div>
                  {isCollapsed ? null : (
                    <ul className="vl-channel-list" data-container={`cat:${category.id}`}>
                      {rows(channels)}
                    </ul>
                  )}
                </section>
              );
            })}
          </>
        ) : null}
      </div>
      <UserPanelSlot />
    </aside>
  );
}
