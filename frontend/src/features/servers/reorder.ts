import type { Category, Channel } from "../../service/community/serverRecords";

// Drag-and-drop arithmetic of the channel sidebar. Draggable ids are a
// channel's id or "catItem:<categoryId>"; drop targets are channels, the
// containers "cont:root" / "cont:cat:<categoryId>" and the category edges
// "catDrop:<k>".

export const CATEGORY_ITEM_PREFIX = "catItem:";
export const CATEGORY_EDGE_PREFIX = "catDrop:";
export const CONTAINER_PREFIX = "cont:";

export const categoryItemId = (categoryId: string) => `${CATEGORY_ITEM_PREFIX}${categoryId}`;
export const containerDropId = (container: string) => `${CONTAINER_PREFIX}${container}`;
export const categoryEdgeId = (k: number) => `${CATEGORY_EDGE_PREFIX}${k}`;
export const containerOf = (channel: Pick<Channel, "category_id">) =>
  channel.category_id ? `cat:${channel.category_id}` : "root";

export interface CategoryReorderItem {
  category_id: string;
  position: number;
}

export interface ChannelReorderItem {
  channel_id: string;
  category_id: string | null;
  position: number;
}

export interface CategoryDropResult {
  categories: Category[];
  // Only the categories whose position changed; empty means no request.
  items: CategoryReorderItem[];
}

export interface ChannelDropResult {
  channels: Channel[];
  // The full order of every channel, sent as it is.
  items: ChannelReorderItem[];
}

const byPosition = <T extends { position: number }>(a: T, b: T) => a.position - b.position;

function arrayMove<T>(list: T[], from: number, to: number): T[] {
  const copy = [...list];
  const [item] = copy.splice(from, 1);
  copy.splice(to, 0, item);
  return copy;
}

export function dropCategory(categories: readonly Category[], activeId: string, overId: string): CategoryDropResult | null {
  if (!activeId.startsWith(CATEGORY_ITEM_PREFIX)) return null;
  const sorted = [...categories].sort(byPosition);
  const from = sorted.findIndex((c) => c.id === activeId.slice(CATEGORY_ITEM_PREFIX.length));
  if (from < 0) return null;
  let to = -1;
  if (overId.startsWith(CATEGORY_EDGE_PREFIX)) {
    const k = Number.parseInt(overId.slice(CATEGORY_EDGE_PREFIX.length), 10);
    if (!Number.isFinite(k)) return null;
    const clamped = Math.min(Math.max(k, 0), sorted.length);
    to = clamped > from ? clamped - 1 : clamped;
  } else if (overId.startsWith(CATEGORY_ITEM_PREFIX)) {
    to = sorted.findIndex((c) => c.id === overId.slice(CATEGORY_ITEM_PREFIX.length));
  }
  if (to < 0 || to === from) return null;
  const moved = arrayMove(sorted, from, to).map((c, position) => ({ ...c, position }));
  const before = new Map(sorted.map((c) => [c.id, c.position]));
  const items = moved
    .filter((c) => before.get(c.id) !== c.position)
    .map((c) => ({ category_id: c.id, position: c.position }));
  return { categories: moved, items };
}

// Dropped on a row, the channel goes before that row, or after it when the
// pointer was below the row's middle (`after`), in its own container as in
// another: the place the sidebar marks while dragging.
export function dropChannel(
  channels: readonly Channel[],
  categories: readonly Category[],
  activeId: string,
  overId: string,
  after = false,
): ChannelDropResult | null {
  if (activeId.startsWith(CATEGORY_ITEM_PREFIX) || overId.startsWith(CATEGORY_EDGE_PREFIX)) return null;
  if (overId.startsWith(CATEGORY_ITEM_PREFIX) || activeId === overId) return null;
  const active = channels.find((c) => c.id === activeId);
  if (!active) return null;

  const lists = new Map<string, Channel[]>();
  for (const channel of [...channels].sort(byPosition)) {
    const key = containerOf(channel);
    lists.set(key, [...(lists.get(key) ?? []), channel]);
  }
  const source = containerOf(active);
  const sourceList = lists.get(source) ?? [];

  let target: string;
  if (overId.startsWith(CONTAINER_PREFIX)) {
    target = overId.slice(CONTAINER_PREFIX.length);
    if (target !== "root" && !categories.some((c) => `cat:${c.id}` === target)) return null;
    const rest = target === source ? sourceList.filter((c) => c.id !== active.id) : lists.get(target) ?? [];
    if (target !== source) lists.set(source, sourceList.filter((c) => c.id !== active.id));
    lists.set(target, [...rest, active]);
  } else {
    const over = channels.find((c) => c.id === overId);
    if (!over) return null;
    target = containerOf(over);
    const targetList = (lists.get(target) ?? []).filter((c) => c.id !== active.id);
    targetList.splice(targetList.findIndex((c) => c.id === over.id) + (after ? 1 : 0), 0, active);
    if (target !== source) lists.set(source, sourceList.filter((c) => c.id !== active.id));
    lists.set(target, targetList);
  }

  const renumbered = new Map<string, Channel>();
  for (const key of new Set([source, target])) {
    const categoryId = key === "root" ? null : key.slice("cat:".length);
    (lists.get(key) ?? []).forEach((c, position) => renumbered.set(c.id, { ...c, category_id: categoryId, position }));
  }
  const next = channels.map((c) => renumbered.get(c.id) ?? c);
  return { channels: next, items: fullChannelOrder(next, categories) };
}

// Root channels, then each known category's channels, then channels of
// unknown categories; positions count from 0 inside each container.
export function fullChannelOrder(channels: readonly Channel[], categories: readonly Category[]): ChannelReorderItem[] {
  const sorted = [...channels].sort(byPosition);
  const groups: Channel[][] = [sorted.filter((c) => !c.category_id)];
  const known = new Set<string>();
  for (const category of [...categories].sort(byPosition)) {
    known.add(category.id);
    groups.push(sorted.filter((c) => c.category_id === category.id));
  }
  const unknown = new Map<string, Channel[]>();
  for (const c of sorted) {
    if (c.category_id && !known.has(c.category_id)) unknown.set(c.category_id, [...(unknown.get(c.category_id) ?? []), c]);
  }
  groups.push(...unknown.values());
  return groups.flatMap((group) =>
    group.map((c, position) => ({ channel_id: c.id, category_id: c.category_id ?? null, position })),
  );
}
