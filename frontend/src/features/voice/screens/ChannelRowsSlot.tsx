// The participant rows under a voice channel in the sidebar, and the
// presence feed of the open server that they show.
import { useEffect } from "react";

import { useOptionalVoice } from "../VoiceProvider";
import { VoiceChannelRows } from "./VoiceChannelRows";

export function ChannelRowsSlot(props: { serverId: string; channelId: string; channelName?: string }) {
  return <VoiceChannelRows serverId={props.serverId} channelId={props.channelId} channelName={props.channelName} />;
}

// Keeps the feed of the open server running while its page is open, also
// when none of its voice rows is drawn (a collapsed category, a narrow
// window's other panes): the user's own server orders and removal arrive
// through it.
export function useOpenServerPresence(serverId: string | null): void {
  const presence = useOptionalVoice()?.presence ?? null;
  useEffect(() => (presence && serverId ? presence.acquire(serverId) : undefined), [presence, serverId]);
}
