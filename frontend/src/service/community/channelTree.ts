import { hasBit, Permission, readMask } from "./permissions";
import type { Category, Channel, ChannelType, ServerStructure } from "./serverRecords";

// Viewing rules of the sidebar and of the default channel: a restricted channel
// is never viewable; without a mask everything is allowed.
export function channelMask(channel: Channel): bigint | null {
  return channel.effective_permissions === undefined ? null : readMask(channel.effective_permissions);
}

export function canViewChannel(channel: Channel): boolean {
  if (channel.is_restricted) return false;
  const mask = channelMask(channel);
  if (mask === null) return true;
  if (!hasBit(mask, Permission.VIEW_CHANNEL)) return false;
  return channel.type !== "stream" || hasBit(mask, Permission.WATCH_STREAMS);
}

// A row of the sidebar opens unless the channel is restricted or VIEW_CHANNEL
// is missing; a stream without WATCH_STREAMS still opens, with its hint.
export function rowViewable(channel: Channel): boolean {
  if (channel.is_restricted) return false;
  const mask = channelMask(channel);
  return mask === null || hasBit(mask, Permission.VIEW_CHANNEL);
}

// The hint of a row the user may not fully use; none for a locked row or
// without a mask.
export function rowHint(channel: Channel): string {
  const mask = channelMask(channel);
  if (!rowViewable(channel) || mask === null) return "";
  const has = (bit: number) => hasBit(mask, bit);
  if (channel.type === "text") return has(Permission.SEND_MESSAGES) ? "" : "Только чтение";
  if (channel.type === "voice") {
    if (!has(Permission.CONNECT)) return "Подключение недоступно";
    return has(Permission.SPEAK) ? "" : "Только слушать";
  }
  if (!has(Permission.WATCH_STREAMS)) return "Просмотр трансляции недоступен";
  return has(Permission.SEND_STREAM_MESSAGES) ? "" : "Чат трансляции только для чтения";
}

const TYPE_ORDER: Record<ChannelType, number> = { text: 0, stream: 1, voice: 2 };
const collator = new Intl.Collator("ru");

export function compareChannels(a: Channel, b: Channel): number {
  return a.position - b.position || TYPE_ORDER[a.type] - TYPE_ORDER[b.type] || collator.compare(a.name, b.name);
}

export function defaultChannelRoute(server: Pick<ServerStructure, "id" | "channels"> | null | undefined): string {
  if (!server?.id) return "/hub/welcome";
  const all = server.channels ?? [];
  if (all.length === 0) return `/hub/${server.id}`;
  const viewable = all.filter(canViewChannel);
  const candidates = [...(viewable.length > 0 ? viewable : all)].sort(compareChannels);
  const chosen =
    candidates.find((c) => c.type === "text" && c.name.trim().toLowerCase() === "general") ??
    candidates.find((c) => c.type === "text") ??
    candidates.find((c) => c.type === "stream") ??
    candidates[0];
  return `/hub/${server.id}/channel/${chosen.id}`;
}

export interface CategoryNode {
  category: Category;
  channels: Channel[];
}

export interface ChannelTree {
  root: Channel[];
  categories: CategoryNode[];
}

const byPosition = <T extends { position: number }>(a: T, b: T) => a.position - b.position;

// Root channels first, then each category with its channels, all by position.
// Channels whose category is unknown are left out of the tree.
export function buildChannelTree(structure: Pick<ServerStructure, "categories" | "channels">): ChannelTree {
  const categories = [...structure.categories].sort(byPosition);
  return {
    root: structure.channels.filter((c) => !c.category_id).sort(byPosition),
    categories: categories.map((category) => ({
      category,
      channels: structure.channels.filter((c) => c.category_id === category.id).sort(byPosition),
    })),
  };
}

// The canonical form decides whether a fresh structure differs from the shown
// one. It holds every field a view shows or a dialog starts from, a channel's
// description and role overwrites included, so that another admin's edit of
// them is adopted too; overwrites count by role, not by order of arrival.
export function canonicalStructure(s: ServerStructure): string {
  const byPosThenId = <T extends { position: number; id: string }>(a: T, b: T) =>
    a.position - b.position || (a.id < b.id ? -1 : a.id > b.id ? 1 : 0);
  return JSON.stringify({
    id: s.id,
    owner_id: s.owner_id,
    name: s.name,
    description: s.description,
    logo_url: s.logo_url,
    tag: s.tag,
    plan: s.plan,
    categories: [...s.categories].sort(byPosThenId).map((c) => ({ id: c.id, name: c.name, position: c.position })),
    channels: [...s.channels].sort(byPosThenId).map((c) => ({
      id: c.id,
      type: c.type,
      name: c.name,
      description: c.description,
      position: c.position,
      category_id: c.category_id,
      is_restricted: c.is_restricted,
      stream_is_live: c.stream_is_live,
      bitrate: c.bitrate,
      user_limit: c.user_limit,
      effective_permissions: c.effective_permissions === undefined ? "" : String(c.effective_permissions),
      permission_overwrites: c.permission_overwrites
        .map((o) => ({ role_id: o.role_id, allow: String(o.allow), deny: String(o.deny) }))
        .sort((x, y) => (x.role_id < y.role_id ? -1 : x.role_id > y.role_id ? 1 : 0)),
    })),
  });
}

// Collapsed categories of a server, stored as {categoryId: true}.
export function collapsedKey(serverId: string): string {
  return `vl:catCollapsed:${serverId}`;
}

export function readCollapsed(raw: string | null): Record<string, true> {
  if (!raw) return {};
  try {
    const parsed: unknown = JSON.parse(raw);
    if (!parsed || typeof parsed !== "object" || Array.isArray(parsed)) return {};
    const out: Record<string, true> = {};
    for (const [id, flag] of Object.entries(parsed)) if (flag === true) out[id] = true;
    return out;
  } catch {
    return {};
  }
}

// Drops the flags of categories that no longer exist.
export function pruneCollapsed(collapsed: Record<string, true>, categories: readonly Category[]): Record<string, true> {
  const ids = new Set(categories.map((c) => c.id));
  const out: Record<string, true> = {};
  for (const id of Object.keys(collapsed)) if (ids.has(id)) out[id] = true;
  return out;
}

// A stream room's live flag, from its topic or the room page, onto the shown structure.
export function withStreamLive(structure: ServerStructure, channelId: string, isLive: boolean): ServerStructure {
  if (!structure.channels.some((c) => c.id === channelId && c.stream_is_live !== isLive)) return structure;
  return {
    ...structure,
    channels: structure.channels.map((c) => (c.id === channelId ? { ...c, stream_is_live: isLive } : c)),
  };
}

// A voice row's occupancy: "<participants>/<limit>", "∞" standing for no limit.
export function voiceOccupancyText(participants: number, limit: number): string {
  return `${participants}/${limit > 0 ? limit : "∞"}`;
}
