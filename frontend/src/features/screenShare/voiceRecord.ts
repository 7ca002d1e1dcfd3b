// The panel's view of the voice interface record: the fields it reads about
// the current voice room, and the share flags it writes back so the voice
// room shows the native share.
import { screenShareStorageKeys } from "./contractDraft";
import { isRecord, text } from "../../lib/decode";
import { shareTexts } from "./texts";
import { emitPageEvent } from "../../service/pageEvents";

export type VoiceRoom = {
  serverPlan: string;
  scope: string;
  routePath: string;
  serverName: string;
  channelName: string;
  roomName: string;
  liveKitUrl: string;
  liveKitToken: string;
};

export type ShareMark = {
  screenEnabled: boolean;
  nativeScreenAudioEnabled: boolean;
  transportLabel?: string;
  screenPresetLabel?: string;
};

type KeyValueStore = Pick<Storage, "getItem" | "setItem">;

// Fields of the record that are never stored.
const LIVE_FIELDS = ["participantCount", "speakingUserIds", "participantStates"];

function parse(raw: string | null): Record<string, unknown> {
  if (!raw) return {};
  try {
    const value: unknown = JSON.parse(raw);
    return isRecord(value) ? value : {};
  } catch {
    return {};
  }
}

export function readVoiceRoom(local: Pick<Storage, "getItem">): VoiceRoom {
  const record = parse(local.getItem(screenShareStorageKeys.voiceUi));
  return {
    serverPlan: text(record.serverPlan),
    scope: text(record.scope),
    routePath: text(record.routePath),
    serverName: text(record.serverName),
    channelName: text(record.channelName),
    roomName: text(record.roomName),
    liveKitUrl: text(record.liveKitUrl),
    liveKitToken: text(record.liveKitToken),
  };
}

// Merges the share flags into the stored record; a field set to undefined is
// removed. Writes and announces only when the stored text changes.
export function writeShareMark(local: KeyValueStore, events: EventTarget, mark: ShareMark): void {
  const raw = local.getItem(screenShareStorageKeys.voiceUi);
  const record = parse(raw);
  for (const field of LIVE_FIELDS) delete record[field];
  for (const [key, value] of Object.entries(mark)) {
    if (value === undefined) delete record[key];
    else record[key] = value;
  }
  const next = JSON.stringify(record);
  if (next === raw) return;
  local.setItem(screenShareStorageKeys.voiceUi, next);
  emitPageEvent("voiceUi", undefined, events);
}

// Whether the stored record carries the native share's mark.
export function hasShareMark(local: Pick<Storage, "getItem">): boolean {
  return parse(local.getItem(screenShareStorageKeys.voiceUi)).transportLabel === shareTexts.transportLabel;
}

export type VoiceRoute = { serverId: string; channelId: string };

export function voiceRoute(routePath: string): VoiceRoute | null {
  const match = /^\/hub\/([^/?#]+)\/channel\/([^/?#]+)/.exec(routePath.trim());
  if (!match) return null;
  try {
    return { serverId: decodeURIComponent(match[1]), channelId: decodeURIComponent(match[2]) };
  } catch {
    return null;
  }
}

// Why a share may not start (or must stop): a blocked account, or the voice
// room's server blocked by the platform or gone.
export function blockReason(
  local: Pick<Storage, "getItem">,
  session: Pick<Storage, "getItem">,
  routePath: string,
): string {
  const blocked = parse(session.getItem(screenShareStorageKeys.authBlocked));
  const reason = text(blocked.reason).trim();
  if (reason) return reason;
  const serverId = voiceRoute(routePath)?.serverId;
  if (!serverId) return "";
  const ban = parse(local.getItem(screenShareStorageKeys.banLayout));
  if (ban.hubId === serverId && ban.platformBlocked === true) {
    return shareTexts.serverBlockedUnavailable;
  }
  const empty = parse(local.getItem(screenShareStorageKeys.emptyLayout));
  if (empty.hubId === serverId && empty.empty === true) return shareTexts.serverGoneStopped;
  return "";
}
