// The participants under a voice channel of the sidebar: their flags and
// speaking mark, the ten-row limit with the dialog of everyone, and the
// participant panel with local volume and moderation.
import { useCallback, useEffect, useState, type KeyboardEvent } from "react";

import { useVoice } from "../VoiceProvider";
import { debugIncrement } from "../../../service/voice/debugCounters";
import { channelRows, participantLabels } from "../presence/presenceList";
import type { PresenceEntry } from "../../../service/voice/presenceEntry";
import { useServerPresence, useStoreVersion } from "../presence/usePresence";
import { anchorOf, ParticipantPanel, type PanelOrigin } from "./ParticipantPanel";
import { ParticipantsDialog } from "./ParticipantsDialog";
import { ParticipantAvatar, useHeldSpeaking, useShownFlags } from "./participantParts";
import "./voice.css";

type Props = { serverId: string; channelId: string; channelName?: string };

function ParticipantRow({ entry, connectedHere, onOpen }: { entry: PresenceEntry; connectedHere: boolean; onOpen: (e: PresenceEntry, row: HTMLElement) => void }) {
  const speaking = useHeldSpeaking(entry.user_id, connectedHere);
  const labels = participantLabels(useShownFlags(entry, connectedHere));
  const open = (row: HTMLElement) => onOpen(entry, row);
  const onKey = (e: KeyboardEvent<HTMLLIElement>) => {
    if (e.key === "Enter" || e.key === " ") {
      e.preventDefault();
      open(e.currentTarget);
    }
  };
  return (
    <li
      className="vl-voice-row"
      data-user-id={entry.user_id}
      data-speaking={speaking ? "1" : "0"}
      tabIndex={0}
      role="button"
      onClick={(e) => open(e.currentTarget)}
      onKeyDown={onKey}
      onContextMenu={(e) => {
        e.preventDefault();
        open(e.currentTarget);
      }}
    >
      <ParticipantAvatar entry={entry} />
      <span className="vl-voice-row-name">{entry.nickname}</span>
      {speaking ? <span className="vl-voice-speaking">говорит</span> : null}
      {labels.map((label) => (
        <span key={label} className="vl-voice-flag" title={label} aria-label={label}>
          {label}
        </span>
      ))}
    </li>
  );
}

export function VoiceChannelRows({ serverId, channelId, channelName }: Props) {
  const { presence, store, connection, voice } = useVoice();
  debugIncrement("sidebarRenderCount");
  const list = useServerPresence(presence, serverId);
  useStoreVersion(store);
  const [panel, setPanel] = useState<{ entry: PresenceEntry; origin: PanelOrigin } | null>(null);
  const [showAll, setShowAll] = useState(false);
  // The panel and the moderation state re-render with the hub.
  const [, redraw] = useState(0);
  useEffect(() => presence.subscribe(() => redraw((n) => n + 1)), [presence]);
  const stale = store.feedStale();
  const { rows, all, total, moreLabel } = channelRows(list, channelId, stale);
  const connectedHere = connection.isConnectedTo(serverId, channelId) && voice.status === "connected";
  const openPanel = useCallback((entry: PresenceEntry, row: HTMLElement) => setPanel({ entry, origin: { row, anchor: anchorOf(row) } }), []);
  const closePanel = useCallback(() => setPanel(null), []);
  const shownUser = panel?.entry.user_id;
  useEffect(() => {
    if (shownUser && !list.some((e) => e.user_id === shownUser && e.channel_id === channelId)) setPanel(null);
  }, [list, shownUser, channelId]);
  return (
    <div className="vl-voice-rows" data-channel-id={channelId} data-count={total}>
      <ul>
        {rows.map((entry) => (
          <ParticipantRow key={entry.user_id} entry={entry} connectedHere={connectedHere} onOpen={openPanel} />
        ))}
      </ul>
      {moreLabel ? (
        <button type="button" className="vl-voice-more" onClick={() => setShowAll(true)}>
          {moreLabel}
        </button>
      ) : null}
      {panel ? (
        <ParticipantPanel
          key={panel.entry.user_id}
          entry={panel.entry}
          serverId={serverId}
          channelName={channelName}
          connectedHere={connectedHere}
          origin={panel.origin}
          onClose={closePanel}
        />
      ) : null}
      {showAll ? (
        <ParticipantsDialog entries={all} channelName={channelName} selfId={presence.selfId()} connectedHere={connectedHere} onClose={() => setShowAll(false)} />
      ) : null}
    </div>
  );
}
