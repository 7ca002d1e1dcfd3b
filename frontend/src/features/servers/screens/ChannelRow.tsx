// One channel of the sidebar: its mark, name, live and occupancy marks,
// unread badge and, for those who manage channels, its menu.
import { useState, useSyncExternalStore } from "react";
import { Link, useNavigate } from "react-router-dom";

import { useMenuDismiss } from "./useMenuDismiss";

import { isDesktopShell } from "../../../platform/desktopShell";
import { recordAutoJoinIntent } from "../../../service/autoJoin";
import { ChannelRowsSlot, useOptionalVoice } from "../../../ui/slots/voiceSlots";
import type { PresenceEntry } from "../../../service/voice/presenceEntry";
import { rowHint, rowViewable, voiceOccupancyText } from "../../../service/community/channelTree";
import { hasBit, Permission, readMask } from "../../../service/community/permissions";
import type { Channel } from "../../../service/community/serverRecords";
import { unreadBadge } from "../../../service/community/unreadStore";

const NO_PRESENCE: PresenceEntry[] = [];
const noSubscribe = () => () => undefined;

// "<participants>/<limit>" of a voice row, the participants from the presence feed.
function VoiceOccupancy({ channelId, limit }: { channelId: string; limit: number }) {
  const presence = useOptionalVoice()?.presence ?? null;
  const list = useSyncExternalStore(presence?.subscribe ?? noSubscribe, presence?.getList ?? (() => NO_PRESENCE));
  const count = list.filter((e) => e.channel_id === channelId).length;
  return (
    <span className="vl-channel-limit" data-field="voice-occupancy">
      {voiceOccupancyText(count, limit)}
    </span>
  );
}

const TYPE_MARK: Record<Channel["type"], string> = { text: "#", voice: "♪", stream: "▶" };

type RowProps = {
  serverId: string;
  channel: Channel;
  open: boolean;
  count: number;
  manage: boolean;
  onEdit: (c: Channel) => void;
  onDelete: (c: Channel) => void;
  drag: Record<string, unknown>;
  clickGuard: (e: React.MouseEvent) => void;
};

export function ChannelRow(props: RowProps) {
  const { serverId, channel, open, count } = props;
  const [menu, setMenu] = useState(false);
  const menuOwner = `channel:${channel.id}`;
  useMenuDismiss(menu ? menuOwner : "", () => setMenu(false));
  const navigate = useNavigate();
  const viewable = rowViewable(channel);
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
    <li
      className={`vl-channel-row vl-channel-${channel.type}${open ? " is-open" : ""}${props.manage ? " has-menu" : ""}`}
      data-channel-id={channel.id}
      data-channel-type={channel.type}
      data-drop-id={channel.id}
      onClickCapture={props.clickGuard}
      {...props.drag}
    >
      <Link to={`/hub/${serverId}/channel/${channel.id}`} onClick={onClick} title={hint || undefined} aria-disabled={!viewable} draggable={false}>
        <span className="vl-channel-mark">{viewable ? TYPE_MARK[channel.type] : "⊘"}</span>
        <span className="vl-channel-name">{channel.name}</span>
        {channel.type === "stream" && channel.stream_is_live ? <span className="vl-live-mark">Эфир</span> : null}
        {channel.type === "voice" ? <VoiceOccupancy channelId={channel.id} limit={channel.user_limit} /> : null}
        {badge.kind === "count" ? (
          <span className="vl-badge" data-badge="count" title={badge.title}>
            {badge.text}
          </span>
        ) : badge.kind === "dot" ? (
          <span className="vl-badge vl-badge-dot" data-badge="dot" title={badge.title} />
        ) : null}
      </Link>
      {props.manage ? (
        <button type="button" className="vl-row-menu-button" aria-label="Действия с каналом" data-menu-owner={menuOwner} onClick={() => setMenu((m) => !m)}>
          ⋯
        </button>
      ) : null}
      {menu ? (
        <div className="vl-menu" role="menu" data-menu-owner={menuOwner}>
          <button type="button" onClick={() => (setMenu(false), props.onEdit(channel))}>
            Редактировать
          </button>
          <button type="button" onClick={() => (setMenu(false), props.onDelete(channel))}>
            Удалить
          </button>
        </div>
      ) : null}
      {channel.type === "voice" ? <ChannelRowsSlot serverId={serverId} channelId={channel.id} channelName={channel.name} /> : null}
    </li>
  );
}
