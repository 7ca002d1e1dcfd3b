// The window events the voice connection hears: a leave request (a deleted
// channel or a removal) and the browser coming back online.
import type { VoiceConnection } from "./voiceConnection";
import { onPageEvent } from "../../../service/pageEvents";
import { optionalText } from "../../../lib/decode";

export function bindConnectionEvents(connection: VoiceConnection, target: EventTarget = window): () => void {
  const onLeave = (d: unknown) => {
    const detail = typeof d === "object" && d !== null ? (d as Record<string, unknown>) : {};
    connection.handleLeaveRequest({ serverId: optionalText(detail.serverId), channelId: optionalText(detail.channelId), reason: optionalText(detail.reason) });
  };
  const onOnline = () => connection.handleOnline();
  const offLeave = onPageEvent("voiceLeave", onLeave, { target });
  target.addEventListener("online", onOnline);
  return () => {
    offLeave();
    target.removeEventListener("online", onOnline);
  };
}
