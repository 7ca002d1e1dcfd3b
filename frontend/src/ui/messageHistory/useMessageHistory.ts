// The loaded history of a chat's scrolling message list: the messages, the
// newest page put in with the view brought to the bottom until it settles,
// and older pages asked for near the top, one at a time, going in without the
// view moving. The chats differ in where pages come from and what their
// errors say; the rules of the list are these.
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";

// How pages of history join the loaded messages (oldest first).
export interface HistoryPaging<T> {
  // A page as the service returns it merged into the loaded messages.
  mergePage: (current: readonly T[], page: readonly T[]) => T[];
  // More history is assumed after this page.
  pageHasMore: (page: readonly T[]) => boolean;
  // The id to page before, or null when no request is due.
  olderPageAnchor: (state: { scrollTop: number; hasMore: boolean; loading: boolean; messages: readonly T[] }) => string | null;
}

// What the history needs of the drawn list.
export interface BottomPinnedList {
  scrollToBottom: () => void;
}

// After this the newest page counts as settled (the list says so in
// `data-settled`): late heights (fonts, images) have had time to arrive.
export const SETTLE_MS = 120;

export function useMessageHistory<T, H extends BottomPinnedList>(paging: HistoryPaging<T>) {
  const listRef = useRef<HTMLDivElement>(null);
  const handleRef = useRef<H>(null);
  const [messages, setMessages] = useState<T[]>([]);
  const [hasMore, setHasMore] = useState(false);
  const [loadingOlder, setLoadingOlder] = useState(false);
  const messagesRef = useRef(messages);
  messagesRef.current = messages;
  // Every change goes through here: the list the next change builds on (a
  // frame's live events, say) is the list as last changed, not as last
  // drawn, so a change made between two renders is kept.
  const updateMessages = useCallback((update: (current: T[]) => T[]) => {
    messagesRef.current = update(messagesRef.current);
    setMessages(messagesRef.current);
  }, []);
  // Bumped by a reset and at the end: pages and timers asked for before it
  // are stale.
  const round = useRef(0);
  useEffect(() => {
    const rounds = round;
    return () => {
      rounds.current += 1;
    };
  }, []);
  // An older page is on its way (two scroll events in one frame ask once).
  const olderRunning = useRef(false);
  // An older page that went in stays "running" until the list has drawn it
  // and put the view back where it was (the list's own layout pass runs
  // before this one): a scroll event in between still reads the top.
  const olderSettling = useRef(false);
  useLayoutEffect(() => {
    if (!olderSettling.current) return;
    olderSettling.current = false;
    olderRunning.current = false;
  }, [messages]);

  const scrollToBottom = useCallback(() => handleRef.current?.scrollToBottom(), []);

  // Another conversation: nothing loaded, nothing on its way.
  const reset = useCallback(() => {
    round.current += 1;
    updateMessages(() => []);
    setHasMore(false);
    setLoadingOlder(false);
    olderRunning.current = false;
    olderSettling.current = false;
    listRef.current?.removeAttribute("data-settled");
  }, [updateMessages]);

  // A page merged in (messages that came live meanwhile stay).
  const showPage = useCallback(
    (page: readonly T[]) => {
      updateMessages((current) => paging.mergePage(current, page));
      setHasMore(paging.pageHasMore(page));
    },
    [paging, updateMessages],
  );

  // The newest page is in: the view goes to the bottom now, over the next
  // two frames and once more when it counts as settled.
  const settle = useCallback(() => {
    const mine = round.current;
    scrollToBottom();
    requestAnimationFrame(() => {
      scrollToBottom();
      requestAnimationFrame(scrollToBottom);
    });
    setTimeout(() => {
      if (round.current !== mine) return;
      scrollToBottom();
      listRef.current?.setAttribute("data-settled", "true");
    }, SETTLE_MS);
  }, [scrollToBottom]);

  // The page before the oldest loaded message, when the view is near the top
  // and more history is assumed; the list keeps the message in view in place
  // while the page goes in above it.
  const loadOlder = useCallback(
    async (fetchPage: (before: string) => Promise<T[]>, onError: (e: unknown) => void) => {
      const el = listRef.current;
      if (!el) return;
      const anchor = paging.olderPageAnchor({ scrollTop: el.scrollTop, hasMore, loading: olderRunning.current, messages: messagesRef.current });
      if (!anchor) return;
      const mine = round.current;
      olderRunning.current = true;
      setLoadingOlder(true);
      // Whether this page changed the list: only then does a draw follow that
      // frees the next ask. A live message that came in while the page was on
      // its way has been drawn already and says nothing about this page.
      let pageWentIn = false;
      try {
        const page = await fetchPage(anchor);
        if (round.current !== mine) return;
        const before = messagesRef.current;
        showPage(page);
        pageWentIn = messagesRef.current !== before;
      } catch (e) {
        if (round.current === mine) onError(e);
      } finally {
        if (round.current === mine) {
          if (pageWentIn) olderSettling.current = true;
          else olderRunning.current = false;
          setLoadingOlder(false);
        }
      }
    },
    [hasMore, paging, showPage],
  );

  return { listRef, handleRef, messages, messagesRef, updateMessages, loadingOlder, reset, showPage, settle, scrollToBottom, loadOlder };
}
