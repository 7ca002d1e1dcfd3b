import { CHAT_PAGE_SIZE } from "./chatTimings";
import type { Message } from "./records";

// History paging of a chat: merging pages and live events, deciding when an
// older page is due, and keeping the view still while one is prepended.

export const LOAD_OLDER_WITHIN_PX = 80;
export const STICK_TO_BOTTOM_WITHIN_PX = 120;

function timeOf(message: Message): number {
  const t = Date.parse(message.created_at);
  return Number.isFinite(t) ? t : 0;
}

// Merged by id (the incoming copy wins), oldest first.
export function mergeMessages(current: readonly Message[], incoming: readonly Message[]): Message[] {
  const byId = new Map<string, Message>();
  for (const m of current) byId.set(m.id, m);
  for (const m of incoming) byId.set(m.id, m);
  return [...byId.values()].sort((a, b) => timeOf(a) - timeOf(b));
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

// After older messages are prepended the offset moves by the content's growth,
// so the message the user was looking at stays where it was.
export function anchoredScrollTop(before: { scrollTop: number; scrollHeight: number }, scrollHeightAfter: number): number {
  return before.scrollTop + Math.max(0, scrollHeightAfter - before.scrollHeight);
}

export function isNearBottom(view: { scrollTop: number; scrollHeight: number; clientHeight: number }): boolean {
  return view.scrollHeight - view.scrollTop - view.clientHeight <= STICK_TO_BOTTOM_WITHIN_PX;
}
