// The participant rows under a voice channel in the sidebar.
export function ChannelRowsSlot(_props: { serverId: string; channelId: string }) {
  return null;
}
