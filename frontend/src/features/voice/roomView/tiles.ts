// The voice room's tiles: one group per person, so that the desktop
// program's screen sender shows as its owner's screen; names, avatars and
// the grid's shape.
import { isNativeScreenSender, metadataRecord, participantUserId } from "../room/identity";
import type { RoomParticipant, RoomPublication } from "../room/roomSurface";
import { trimmedText } from "../../../lib/decode";

export type TileKind = "screen" | "camera" | "avatar";
export type TrackRef = { participant: RoomParticipant; publication: RoomPublication; source: "screen_share" | "camera" };
export type Tile = { key: string; kind: TileKind; participant: RoomParticipant; displayParticipant: RoomParticipant; tr?: TrackRef };

function liveTrack(p: RoomParticipant, source: "screen_share" | "camera"): TrackRef | undefined {
  for (const publication of p.trackPublications.values()) {
    if (publication.source !== source || publication.isMuted || !publication.track) continue;
    if (publication.track.mediaStreamTrack?.readyState === "ended") continue;
    return { participant: p, publication, source };
  }
  return undefined;
}

// Participants in room order, the local one among them.
export function buildTiles(participants: RoomParticipant[], localSid: string, hideOwnShare: boolean): Tile[] {
  const owners = new Map<string, RoomParticipant>();
  for (const p of participants) if (!isNativeScreenSender(p) && !owners.has(participantUserId(p))) owners.set(participantUserId(p), p);
  const groups = new Map<string, { display: RoomParticipant; members: RoomParticipant[] }>();
  for (const p of participants) {
    const display = owners.get(participantUserId(p)) ?? p;
    const group = groups.get(display.sid) ?? { display, members: [] };
    group.members.push(p);
    groups.set(display.sid, group);
  }
  const tiles: Tile[] = [];
  for (const { display, members } of groups.values()) {
    const hideScreen = hideOwnShare && display.sid === localSid;
    const screen = hideScreen ? undefined : members.map((p) => liveTrack(p, "screen_share")).find(Boolean);
    const camera = members.map((p) => liveTrack(p, "camera")).find(Boolean);
    if (screen) tiles.push({ key: `${display.sid}:screen`, kind: "screen", participant: screen.participant, displayParticipant: display, tr: screen });
    if (camera) tiles.push({ key: `${display.sid}:camera`, kind: "camera", participant: camera.participant, displayParticipant: display, tr: camera });
    if (!screen && !camera && !isNativeScreenSender(display)) tiles.push({ key: `${display.sid}:avatar`, kind: "avatar", participant: display, displayParticipant: display });
  }
  return tiles;
}

export function gridShape(count: number, isCall: boolean): { columns: number; rows: number; compact: boolean } {
  if (isCall && count <= 2) return { columns: Math.max(1, count), rows: count > 0 ? 1 : 0, compact: false };
  const columns = Math.max(1, Math.ceil(Math.sqrt(count)));
  return { columns, rows: Math.ceil(count / columns), compact: !isCall && count >= 3 };
}

export type TileMember = { user_id?: string; nickname?: string | null; first_name?: string | null; avatar_url?: string | null };
export type SelfUser = { nickname?: string | null; username?: string | null; avatar_url?: string | null; avatarUrl?: string | null };

// Only web addresses count as avatars a participant supplies himself.
export function webAddress(value: unknown): string {
  const t = trimmedText(value);
  return /^https?:\/\//i.test(t) ? t : "";
}

export function displayIdentity(p: RoomParticipant, local: boolean, self: SelfUser | null, members: Record<string, TileMember>): { name: string; avatar: string } {
  const member = members[participantUserId(p)];
  const meta = metadataRecord(p);
  const attrs = p.attributes ?? {};
  const name =
    (local ? trimmedText(self?.nickname) || trimmedText(self?.username) : "") ||
    trimmedText(member?.nickname) || trimmedText(member?.first_name) ||
    trimmedText(meta.nickname) || trimmedText(meta.name) || trimmedText(attrs.nickname) || trimmedText(attrs.name) ||
    trimmedText(p.name) || p.identity || "User";
  const avatar =
    (local ? trimmedText(self?.avatar_url) || trimmedText(self?.avatarUrl) : "") ||
    trimmedText(member?.avatar_url) ||
    webAddress(meta.avatar_url) || webAddress(meta.avatarUrl) || webAddress(attrs.avatar_url) || webAddress(attrs.avatarUrl) ||
    webAddress(p.metadata);
  return { name, avatar };
}

export function initials(name: string): string {
  const words = name.trim().split(/\s+/).filter(Boolean);
  if (words.length === 0) return "U";
  if (words.length === 1) return Array.from(words[0]).slice(0, 2).join("").toUpperCase();
  return (Array.from(words[0])[0] + Array.from(words[1])[0]).toUpperCase();
}

// A focused tile that left the room drops the focus.
export function keptFocus(focusKey: string | null, tiles: Tile[]): string | null {
  return focusKey && tiles.some((t) => t.key === focusKey) ? focusKey : null;
}

// Remote participants without a microphone publication count as muted; the
// user himself without one follows his preferences.
export function tileMicMuted(p: RoomParticipant, local: boolean, prefs: { micMuted: boolean; deafened: boolean }): boolean {
  const mic = [...p.trackPublications.values()].find((pub) => pub.source === "microphone");
  if (mic) return mic.isMuted;
  return local ? prefs.micMuted || prefs.deafened : true;
}

export const POOR_BADGE_AFTER_MS = 4000;

// The corner badge once a poor or lost connection has lasted 4 s.
export function connectionBadge(quality: string | undefined, poorSince: number | null, now: number): string | null {
  if (poorSince === null || now - poorSince < POOR_BADGE_AFTER_MS) return null;
  if (quality === "lost") return "Соединение потеряно";
  if (quality === "poor") return "Плохое соединение";
  return null;
}
