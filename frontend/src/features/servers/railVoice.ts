// The voice mark of a server icon in the rail: shown while the user's voice
// connection is on that server and not idle, a screen mark while the screen
// is shared; the icon's title then names the voice channel too.
export type RailVoice = { status: string; kind: string | null; serverId: string | null };
export type RailVoiceUi = { channelName?: string; screenEnabled?: boolean };
export type RailMark = { mark: "voice" | "screen" | null; title: string };

export function railVoiceMark(server: { id: string; name: string }, voice: RailVoice | null, ui: RailVoiceUi): RailMark {
  const here = !!voice && voice.kind === "server" && voice.serverId === server.id && voice.status !== "idle";
  if (!here) return { mark: null, title: server.name };
  const sharing = ui.screenEnabled === true;
  const channel = (ui.channelName ?? "").trim();
  const title = `${channel ? `${server.name} • ${channel}` : server.name}${sharing ? " • идёт трансляция" : ""}`;
  return { mark: sharing ? "screen" : "voice", title };
}
