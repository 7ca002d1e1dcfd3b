// The voice presence list of the open server: typed entries, the change
// signature, the feed's events, the page's own join and leave, enrichment
// with member names and avatars, and the sidebar's rows.
import type { PresenceEntry } from "../../../service/voice/presenceEntry";
import { looseIdText } from "../../../lib/decode";

export type PresenceAction = "join" | "leave" | "update" | "reset";
export type PresenceEvent = Partial<PresenceEntry> & { action?: string; server_id?: string; channel_id?: string };
export type Member = { nickname?: string | null; avatar_url?: string | null };
export type OwnIdentity = { id: string; nickname: string; avatarUrl: string | null };

const FLAGS = ["self_muted", "self_deafened", "server_muted", "server_deafened"] as const;

export function typedEntry(raw: unknown, nowIso: string): PresenceEntry | null {
  if (typeof raw !== "object" || raw === null) return null;
  const r = raw as Record<string, unknown>;
  const userId = looseIdText(r.user_id);
  const channelId = looseIdText(r.channel_id);
  if (!userId || !channelId) return null;
  return {
    server_id: looseIdText(r.server_id),
    channel_id: channelId,
    user_id: userId,
    nickname: looseIdText(r.nickname),
    avatar_url: typeof r.avatar_url === "string" ? r.avatar_url : null,
    self_muted: r.self_muted === true,
    self_deafened: r.self_deafened === true,
    server_muted: r.server_muted === true,
    server_deafened: r.server_deafened === true,
    updated_at: looseIdText(r.updated_at) || nowIso,
  };
}

// At most one entry per user and channel; a later one wins.
export function typedList(raw: unknown, nowIso: string): PresenceEntry[] {
  if (!Array.isArray(raw)) return [];
  const byKey = new Map<string, PresenceEntry>();
  for (const item of raw) {
    const entry = typedEntry(item, nowIso);
    if (entry) byKey.set(`${entry.channel_id}\u0000${entry.user_id}`, entry);
  }
  return [...byKey.values()];
}

export function presenceSignature(list: PresenceEntry[]): string {
  return list
    .map((e) => [e.channel_id, e.user_id, e.nickname, e.avatar_url ?? "", ...FLAGS.map((f) => (e[f] ? "1" : "0"))].join(":"))
    .sort()
    .join("|");
}

export function ownIdentity(user: Record<string, unknown> | null | undefined): OwnIdentity | null {
  if (!user) return null;
  const id = looseIdText(user.id) || looseIdText(user.user_id);
  if (!id) return null;
  const email = looseIdText(user.email);
  const nickname = looseIdText(user.nickname) || looseIdText(user.username) || (email.includes("@") ? email.slice(0, email.indexOf("@")) : email) || "User";
  const avatar = looseIdText(user.avatar_url) || looseIdText(user.avatarUrl);
  return { id, nickname, avatarUrl: avatar || null };
}

// A feed event applied to the list (the caller has checked the server).
export function applyPresenceEvent(list: PresenceEntry[], event: PresenceEvent, nowIso: string): PresenceEntry[] {
  const channelId = looseIdText(event.channel_id);
  const userId = looseIdText(event.user_id);
  const action = looseIdText(event.action);
  if (action === "update" && userId) {
    const index = list.findIndex((e) => e.user_id === userId && e.channel_id === channelId);
    const base: PresenceEntry = index >= 0 ? list[index] : freshEntry(event, nowIso);
    const next: PresenceEntry = { ...base };
    if (typeof event.nickname === "string" && event.nickname) next.nickname = event.nickname;
    if ("avatar_url" in event) next.avatar_url = typeof event.avatar_url === "string" ? event.avatar_url : null;
    for (const f of FLAGS) if (typeof event[f] === "boolean") next[f] = event[f] as boolean;
    return index >= 0 ? list.map((e, i) => (i === index ? next : e)) : [...list, next];
  }
  if (action === "reset") return list.filter((e) => e.channel_id !== channelId);
  const rest = list.filter((e) => !(e.user_id === userId && e.channel_id === channelId));
  if (action === "join" && userId) return [...rest, freshEntry(event, nowIso)];
  return rest;
}

function freshEntry(event: PresenceEvent, nowIso: string): PresenceEntry {
  const entry: PresenceEntry = {
    server_id: looseIdText(event.server_id),
    channel_id: looseIdText(event.channel_id),
    user_id: looseIdText(event.user_id),
    // Without a name of its own the entry takes the member's, else "User",
    // when it is shown.
    nickname: typeof event.nickname === "string" ? event.nickname : "",
    avatar_url: typeof event.avatar_url === "string" ? event.avatar_url : null,
    self_muted: false,
    self_deafened: false,
    server_muted: false,
    server_deafened: false,
    updated_at: nowIso,
  };
  for (const f of FLAGS) if (typeof event[f] === "boolean") entry[f] = event[f] as boolean;
  return entry;
}

// The page's own join, leave or flag change, shown before the feed confirms.
export function applyLocalPresence(
  list: PresenceEntry[],
  me: OwnIdentity,
  local: { action: string; serverId: string; channelId: string; selfMuted?: unknown; selfDeafened?: unknown },
  nowIso: string,
): PresenceEntry[] {
  const previous = list.find((e) => e.user_id === me.id);
  const rest = list.filter((e) => e.user_id !== me.id);
  if (local.action === "leave") return rest;
  const base: PresenceEntry = previous ?? {
    server_id: local.serverId, channel_id: local.channelId, user_id: me.id, nickname: me.nickname, avatar_url: me.avatarUrl,
    self_muted: false, self_deafened: false, server_muted: false, server_deafened: false, updated_at: nowIso,
  };
  return [
    ...rest,
    {
      ...base,
      server_id: local.serverId,
      channel_id: local.channelId,
      self_muted: typeof local.selfMuted === "boolean" ? local.selfMuted : base.self_muted,
      self_deafened: typeof local.selfDeafened === "boolean" ? local.selfDeafened : base.self_deafened,
      updated_at: nowIso,
    },
  ];
}

// Names and avatars from the members, the user's own record and the last
// avatar seen for a user.
export class PresenceEnricher {
  private readonly lastAvatars = new Map<string, string>();

  enrich(list: PresenceEntry[], members: Record<string, Member>, me: OwnIdentity | null): PresenceEntry[] {
    return list.map((e) => {
      const member = members[e.user_id];
      const mine = me && me.id === e.user_id ? me : null;
      const nickname = e.nickname.trim() || looseIdText(member?.nickname).trim() || mine?.nickname || "User";
      const avatar = e.avatar_url || looseIdText(member?.avatar_url) || mine?.avatarUrl || this.lastAvatars.get(e.user_id) || null;
      if (avatar) this.lastAvatars.set(e.user_id, avatar);
      return nickname === e.nickname && avatar === e.avatar_url ? e : { ...e, nickname, avatar_url: avatar };
    });
  }
}

export const VISIBLE_ROWS = 10;

export type ChannelRows = { rows: PresenceEntry[]; all: PresenceEntry[]; total: number; moreLabel: string | null };

// A voice channel's rows: none while the feed is stale, else sorted by
// nickname with the first ten shown.
export function channelRows(list: PresenceEntry[], channelId: string, stale: boolean): ChannelRows {
  if (stale) return { rows: [], all: [], total: 0, moreLabel: null };
  const all = list.filter((e) => e.channel_id === channelId).sort((a, b) => a.nickname.localeCompare(b.nickname, "ru"));
  return { rows: all.slice(0, VISIBLE_ROWS), all, total: all.length, moreLabel: all.length > VISIBLE_ROWS ? `Показать всех (${all.length})` : null };
}

export function participantLabels(e: Pick<PresenceEntry, "self_muted" | "self_deafened" | "server_muted" | "server_deafened">): string[] {
  const labels: string[] = [];
  if (e.server_muted) labels.push("Микрофон отключён администратором");
  else if (e.self_muted) labels.push("Пользователь отключил микрофон");
  if (e.server_deafened) labels.push("Звук отключён администратором");
  else if (e.self_deafened) labels.push("Пользователь отключил звук для себя");
  return labels;
}
