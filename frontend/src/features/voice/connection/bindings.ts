// The window events the voice connection hears: a leave request (a deleted
// channel or a removal) and the browser coming back online.
import { voiceEvents } from "./voiceEvents";
import type { VoiceConnection } from "./voiceConnection";

export function bindConnectionEvents(connection: VoiceConnection, target: EventTarget = window): () => void {
  const onLeave = (event: Event) => {
    const d = (event as CustomEvent).detail;
    const detail = typeof d === "object" && d !== null ? (d as Record<string, unknown>) : {};
    const str = (v: unknown) => (typeof v === "string" && v ? v : undefined);
    connection.handleLeaveRequest({ serverId: str(detail.serverId), channelId: str(detail.channelId), reason: str(detail.reason) });
  };
  const onOnline = () => connection.handleOnline();
  target.addEventListener(voiceEvents.leave, onLeave);
  target.addEventListener("online", onOnline);
  return () => {
    target.removeEventListener(voiceEvents.leave, onLeave);
    target.removeEventListener("online", onOnline);
  };
}
