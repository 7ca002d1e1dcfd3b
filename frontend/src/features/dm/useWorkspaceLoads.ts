// The workspace's loads over REST: everything for a new signed-in user, the
// friends pages when the last load is old, and what the current page shows
// when the user comes back to it.
import { useCallback, useEffect, useRef, useState, type MutableRefObject } from "react";

import { getAccessToken, isAuthInvalid, readRefreshToken } from "../../service/api/client";
import * as api from "./api";
import { pageVisible } from "./pageVisible";
import type { NotificationRecord, Thread } from "../../service/workspace/records";
import type { FriendListRecords } from "./useFriendLists";

export const FRIENDS_ROUTE_RELOAD_MS = 10000;
export const VISIBLE_RELOAD_MS = 15000;
export const RETURN_DELAY_MS = 140;
export const RECENT_LOAD_MS = 1200;

function signedOutForApi(): boolean {
  return isAuthInvalid() && !readRefreshToken() && !getAccessToken();
}

export const isFriendsRoute = (pathname: string) => pathname === "/friends" || pathname.startsWith("/friends/");

export type LoadTargets = {
  setThreadList: (threads: Thread[]) => void;
  setFriendLists: (records: FriendListRecords) => void;
  applyNotifications: (records: NotificationRecord[]) => void;
};

export type WorkspaceLoads = {
  loading: boolean;
  // Set once the provider is gone: late answers are dropped.
  gone: MutableRefObject<boolean>;
  refreshAll: () => Promise<void>;
  reloadFriendLists: () => Promise<void>;
};

export function useWorkspaceLoads(
  signedIn: () => boolean,
  userId: string,
  pathname: string,
  { setThreadList, setFriendLists, applyNotifications }: LoadTargets,
): WorkspaceLoads {
  const [loading, setLoading] = useState(true);
  const fullReload = useRef<Promise<void> | null>(null);
  const firstLoadDone = useRef(false);
  const lastLoadAt = useRef(0);
  const gone = useRef(false);
  const signedInRef = useRef(signedIn);
  signedInRef.current = signedIn;

  // One at a time: a second call shares the running one.
  const refreshAll = useCallback((): Promise<void> => {
    if (fullReload.current) return fullReload.current;
    const run = (async () => {
      if (!signedInRef.current()) {
        setLoading(false);
        return;
      }
      if (!firstLoadDone.current) setLoading(true);
      try {
        const [dm, friends, incoming, outgoing, notes] = await Promise.all([
          api.listThreads(),
          api.listFriends(),
          api.listIncomingRequests(),
          api.listOutgoingRequests(),
          api.listNotifications(),
        ]);
        if (gone.current) return;
        setThreadList(dm);
        setFriendLists({ friends, incoming, outgoing });
        applyNotifications(notes);
      } catch {
        // background reloads keep what was shown
      } finally {
        lastLoadAt.current = Date.now();
        firstLoadDone.current = true;
        if (!gone.current) setLoading(false);
      }
    })().finally(() => {
      fullReload.current = null;
    });
    fullReload.current = run;
    return run;
  }, [applyNotifications, setThreadList, setFriendLists]);

  const reloadThreads = useCallback(
    async (withNotifications: boolean) => {
      try {
        const [dm, notes] = await Promise.all([
          api.listThreads(),
          withNotifications ? api.listNotifications() : Promise.resolve(null),
        ]);
        if (gone.current) return;
        setThreadList(dm);
        if (notes) applyNotifications(notes);
      } catch {
        // the next reload tries again
      } finally {
        lastLoadAt.current = Date.now();
      }
    },
    [applyNotifications, setThreadList],
  );

  const reloadFriendLists = useCallback(async () => {
    try {
      const [friends, incoming, outgoing] = await Promise.all([
        api.listFriends(),
        api.listIncomingRequests(),
        api.listOutgoingRequests(),
      ]);
      if (gone.current) return;
      setFriendLists({ friends, incoming, outgoing });
    } catch {
      // background reload
    }
  }, [setFriendLists]);

  useEffect(() => {
    gone.current = false;
    return () => {
      gone.current = true;
    };
  }, []);

  // A new signed-in user: everything again.
  useEffect(() => {
    firstLoadDone.current = false;
    void refreshAll();
  }, [userId, refreshAll]);

  // The friends pages reload when the last load is old.
  useEffect(() => {
    if (isFriendsRoute(pathname) && Date.now() - lastLoadAt.current >= FRIENDS_ROUTE_RELOAD_MS) void refreshAll();
  }, [pathname, refreshAll]);

  // Coming back to the page reloads what the current page shows.
  const pathRef = useRef(pathname);
  pathRef.current = pathname;
  useEffect(() => {
    let timer: ReturnType<typeof setTimeout> | null = null;
    const later = () => {
      if (!signedInRef.current() || signedOutForApi()) return;
      if (timer) clearTimeout(timer);
      timer = setTimeout(() => {
        timer = null;
        if (Date.now() - lastLoadAt.current < RECENT_LOAD_MS) return;
        const path = pathRef.current;
        if (isFriendsRoute(path)) void reloadThreads(true);
        else if (path.startsWith("/dm/")) void reloadThreads(false);
      }, RETURN_DELAY_MS);
    };
    const onVisibility = () => {
      if (pageVisible() && Date.now() - lastLoadAt.current >= VISIBLE_RELOAD_MS) later();
    };
    document.addEventListener("visibilitychange", onVisibility);
    window.addEventListener("focus", later);
    window.addEventListener("pageshow", later);
    return () => {
      if (timer) clearTimeout(timer);
      document.removeEventListener("visibilitychange", onVisibility);
      window.removeEventListener("focus", later);
      window.removeEventListener("pageshow", later);
    };
  }, [reloadThreads]);

  return { loading, gone, refreshAll, reloadFriendLists };
}
