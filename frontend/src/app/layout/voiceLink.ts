// What the signed-in layout does to the voice connection: the names shown
// for a server connection, kept fresh from the open server or read again
// every 12 s for another one, and the leaves forced by a server that became
// unavailable or was blocked by the platform.

import { trimmedText } from "../../lib/decode";

export const VOICE_NAMES_REFRESH_MS = 12000;
export const SERVER_NAME_FALLBACK = "Сервер";
export const VOICE_CHANNEL_NAME_FALLBACK = "Голосовой канал";

export interface VoiceLinkState {
  status: string;
  kind: "server" | "dm" | null;
  serverId: string | null;
  channelId: string | null;
}

export interface NamedServer {
  name?: unknown;
  channels?: Array<{ id?: unknown; name?: unknown }>;
}

export function voiceNames(server: NamedServer | null | undefined, channelId: string | null): { serverName: string; channelName: string } {
  const channel = Array.isArray(server?.channels) ? server!.channels.find((c) => c?.id === channelId) : undefined;
  return {
    serverName: trimmedText(server?.name) || SERVER_NAME_FALLBACK,
    channelName: trimmedText(channel?.name) || VOICE_CHANNEL_NAME_FALLBACK,
  };
}

const onServer = (voice: VoiceLinkState, serverId: string) => voice.kind === "server" && voice.serverId === serverId;

// A server that became unavailable takes a live connection on it along.
export function leavesOnUnavailable(voice: VoiceLinkState, serverId: string): boolean {
  return onServer(voice, serverId) && voice.status !== "idle";
}

// A platform block of the open server ends a connection that is being made,
// holds, or failed there.
export function leavesOnPlatformBlock(voice: VoiceLinkState, serverId: string): boolean {
  return onServer(voice, serverId) && (voice.status === "connecting" || voice.status === "connected" || voice.status === "error");
}

export interface NamesDeps {
  getServer: (serverId: string, signal: AbortSignal) => Promise<unknown>;
  apply: (names: { serverName: string; channelName: string }) => void;
  setInterval: (fn: () => void, ms: number) => unknown;
  clearInterval: (handle: unknown) => void;
}

// Keeps the names of a connection on a server other than the open one: read
// at once and every 12 s; stopping aborts the read in flight.
export function refreshVoiceNames(serverId: string, channelId: string | null, deps: NamesDeps): () => void {
  const controller = new AbortController();
  const read = () => {
    deps.getServer(serverId, controller.signal).then(
      (server) => {
        if (!controller.signal.aborted) deps.apply(voiceNames(server as NamedServer, channelId));
      },
      () => undefined,
    );
  };
  read();
  const handle = deps.setInterval(read, VOICE_NAMES_REFRESH_MS);
  return () => {
    controller.abort();
    deps.clearInterval(handle);
  };
}
