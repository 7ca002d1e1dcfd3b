// The page of a voice channel.
export function ChannelScreenSlot(props: { serverId: string; channelId: string; channel: unknown }) {
  const channel = props.channel as { name?: unknown } | null;
  const name = typeof channel?.name === "string" ? channel.name : "";
  return (
    <section className="vl-voice-channel" data-part="voice-channel" data-channel-id={props.channelId}>
      {name}
    </section>
  );
}
