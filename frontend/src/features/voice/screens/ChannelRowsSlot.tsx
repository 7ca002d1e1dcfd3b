// The participant rows under a voice channel in the sidebar.
import { VoiceChannelRows } from "./VoiceChannelRows";

export function ChannelRowsSlot(props: { serverId: string; channelId: string; channelName?: string }) {
  return <VoiceChannelRows serverId={props.serverId} channelId={props.channelId} channelName={props.channelName} />;
}
