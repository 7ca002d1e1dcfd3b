// The stream room of a stream channel.
import type { ChannelRights } from "../../layout/channelRights";
import type { Channel } from "../../servers/records";

export function StreamRoom(props: { serverId: string; channel: Channel; plan: string; rights: ChannelRights }) {
  return (
    <section className="vl-stream-room" data-part="stream-room" data-channel-id={props.channel.id}>
      {props.channel.name}
    </section>
  );
}
