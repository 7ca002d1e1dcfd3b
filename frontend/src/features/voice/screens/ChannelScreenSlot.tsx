// The page of a voice channel: the connect card until this page is in the
// channel, then the room with its controls; the connection's error shows
// over either.
import { useEffect, useState } from "react";

import { hasBit, Permission, readMask } from "../../../service/community/permissions";
import { serverDetails } from "../../../service/community/servers";
import { voiceCardTexts } from "../../../lib/voiceCard";
import { useLinger } from "../../../ui/useLinger";
import { useVoice } from "../VoiceProvider";
import { VoiceRoomView } from "./VoiceRoomView";
import "./voice.css";

type ChannelLike = { name?: unknown; effective_permissions?: unknown };

function useServerNames(serverId: string): { name: string; plan: string } {
  const [names, setNames] = useState({ name: "", plan: "" });
  useEffect(() => {
    let alive = true;
    serverDetails()
      .getServerDetails(serverId)
      .then((raw) => {
        const r = (raw ?? {}) as { name?: unknown; plan?: unknown };
        if (alive) setNames({ name: typeof r.name === "string" ? r.name : "", plan: typeof r.plan === "string" ? r.plan : "" });
      })
      .catch(() => {});
    return () => {
      alive = false;
    };
  }, [serverId]);
  return names;
}

// The grid stays this long after the connection here ended, so that the
// tiles do not vanish under the card at once.
export const GRID_LINGER_MS = 320;

export function ChannelScreenSlot(props: { serverId: string; channelId: string; channel: unknown; rights?: { connect: boolean; speak: boolean } }) {
  const { serverId, channelId } = props;
  const channel = (props.channel ?? {}) as ChannelLike;
  const channelName = typeof channel.name === "string" ? channel.name : "";
  const { voice, joinVoice, leaveVoice, connection } = useVoice();
  const server = useServerNames(serverId);
  // The channel page's rights; without them, the channel's own mask (absent means everything).
  const mask = channel.effective_permissions === undefined || channel.effective_permissions === null ? null : readMask(channel.effective_permissions);
  const canConnect = props.rights ? props.rights.connect : mask === null || hasBit(mask, Permission.CONNECT);
  const canSpeak = props.rights ? props.rights.speak : canConnect && (mask === null || hasBit(mask, Permission.SPEAK));
  const here = voice.kind === "server" && voice.serverId === serverId && voice.channelId === channelId;
  const inRoom = here && (voice.status === "connected" || voice.status === "disconnecting");
  const connecting = here && voice.status === "connecting";
  const grid = useLinger(here && voice.status !== "idle", GRID_LINGER_MS);

  const cardTexts = voiceCardTexts({ connecting, canConnect, canSpeak });
  const card = inRoom ? null : (
    <div className="vl-voice-empty vl-voice-card" data-card="voice-connect">
      <h3>{channelName}</h3>
      <p data-field="voice-card-text">{cardTexts.text}</p>
      {/* The room view shows the connection's error line while it is mounted. */}
      {!grid && here && voice.status === "error" && voice.lastError ? (
        <p className="vl-voice-error" role="alert">
          {voice.lastError}
        </p>
      ) : null}
      <button
        type="button"
        data-action="voice-connect"
        disabled={cardTexts.disabled || connection.isConnectedTo(serverId, channelId)}
        onClick={() => void joinVoice(serverId, channelId, { serverName: server.name, channelName })}
      >
        {cardTexts.button}
      </button>
      {/* Connecting or retrying after a loss: the way out of the attempts. */}
      {connecting || (here && voice.status === "error") ? (
        <button type="button" data-action="voice-leave" data-danger="1" onClick={() => leaveVoice()}>
          Отключиться
        </button>
      ) : null}
    </div>
  );
  return (
    <section className="vl-voice-channel" data-part="voice-channel" data-channel-id={channelId} data-voice-status={here ? voice.status : "idle"}>
      {grid || inRoom ? (
        <VoiceRoomView
          serverId={serverId}
          channelId={channelId}
          serverName={server.name}
          channelName={channelName}
          plan={server.plan}
          canSpeak={canSpeak}
          showControls={inRoom}
          showParticipantGrid={grid}
          suppressEmptyState={!!card || connecting}
          overlay={card}
        />
      ) : (
        card
      )}
    </section>
  );
}
