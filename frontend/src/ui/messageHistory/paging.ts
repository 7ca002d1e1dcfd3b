import type { Message } from "../../service/messages/records";

// History paging of a chat: merging pages and live events, and deciding
// when an older page is due.

// Messages in one page of a chat's history.
export const CHAT_PAGE_SIZE = 50;

export const LOAD_OLDER_WITHIN_PX = 80;
export const STICK_TO_BOTTOM_WITHIN_PX = 120;

function timeOf(message: Message): number {
  const t = Date.parse(message.created_at);
  return Number.isFinite(t) ? t : 0;
}

// Merged by id (the incoming copy wins), oldest first; `incoming` is oldest
// first too. New messages at or after the newest loaded one (the live case)
// are appended without a sort. Messages of the same millisecond keep the
// order they came in: the loaded ones before the incoming ones, or, for a page
// of history (`older`), the page's before the loaded ones.
export function mergeMessages(current: readonly Message[], incoming: readonly Message[], order: "newer" | "older" = "newer"): Message[] {
  if (incoming.length === 0) return current as Message[];
  if (order === "newer") {
    const appended = appendNewest(current, incoming);
    if (appended) return appended;
  }
  const sequence = order === "older" ? [...incoming, ...current] : [...current, ...incoming];
  const fromIncoming = new Set(incoming);
  const byId = new Map<string, { message: Message; rank: number; time: number }>();
  sequence.forEach((m, rank) => {
    const known = byId.get(m.id);
    if (!known) byId.set(m.id, { message: m, rank, time: timeOf(m) });
    else if (fromIncoming.has(m)) known.message = m;
  });
  return [...byId.values()].sort((a, b) => a.time - b.time || a.rank - b.rank).map((e) => e.message);
}

// A page as the service returns it (newest first) merged into the loaded
// messages: everything in it was posted before what arrived live meanwhile.
export function mergePage(current: readonly Message[], page: readonly Message[]): Message[] {
  return mergeMessages(current, [...page].reverse(), "older");
}

// Incoming messages in order, none older than the newest loaded one and
// none loaded already (only loaded messages of that newest time could be).
function appendNewest(current: readonly Message[], incoming: readonly Message[]): Message[] | null {
  const newest = current.length > 0 ? timeOf(current[current.length - 1]) : Number.NEGATIVE_INFINITY;
  let last = newest;
  const ids = new Set<string>();
  for (const m of incoming) {
    const t = timeOf(m);
    if (t < last || ids.has(m.id)) return null;
    ids.add(m.id);
    last = t;
  }
  for (let i = current.length - 1; i >= 0 && timeOf(current[i]) === newest; i--) if (ids.has(current[i].id)) return null;
  return [...current, ...incoming];
}

// An edit of a message: it replaces the loaded copy, and a message that is
// not loaded stays out (it would sit above the loaded window and steer the
// next older page past everything between).
export function replaceLoaded(current: readonly Message[], incoming: Message): Message[] {
  const at = current.findIndex((m) => m.id === incoming.id);
  if (at < 0) return current as Message[];
  const next = current.slice();
  next[at] = incoming;
  return next;
}

export function removeMessage(current: readonly Message[], id: string): Message[] {
  return current.filter((m) => m.id !== id);
}

// More history is assumed while the last page was full.
export function pageHasMore(page: readonly unknown[]): boolean {
  return page.length >= CHAT_PAGE_SIZE;
}

export interface OlderPageState {
  scrollTop: number;
  hasMore: boolean;
  loading: boolean;
  messages: readonly Message[];
}

// The id to page before, or null when no request is due.
export function olderPageAnchor(state: OlderPageState): string | null {
  if (!state.hasMore || state.loading || state.messages.length === 0) return null;
  if (state.scrollTop > LOAD_OLDER_WITHIN_PX) return null;
  return state.messages[0].id;
}

export function isNearBottom(view: { scrollTop: number; scrollHeight: number; clientHeight: number }): boolean {
  return view.scrollHeight - view.scrollTop - view.clientHeight <= STICK_TO_BOTTOM_WITHIN_PX;
}

// The paging rules as the shared message-history hook takes them.
export const messagePaging = { mergePage, pageHasMore, olderPageAnchor };
