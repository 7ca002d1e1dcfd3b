// The signed-in user's direct-message workspace: threads, friends, friend
// requests, unread notifications and the incoming call. Loaded over REST,
// kept current from three personal realtime topics, with a desktop
// notification for each new notification.
import { publicLinkOrigin } from "../layout";
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { useLocation } from "react-router-dom";

import { getAccessToken, isAuthInvalid, readRefreshToken } from "../../service/api/client";
import { readPreferredStatus, useAuth } from "../auth";
import { EVENTS, type RealtimeServerFrame } from "../../service/contract";
import { topicName } from "../../service/routes";
import type { RealtimeClient } from "../../service/realtime/RealtimeClient";
import { useRealtimeTopics } from "../../service/realtime/useRealtimeTopics";
import { frameBatch, type FrameScheduler } from "../chat";
import * as api from "./api";
import { readMarker } from "./readMarks";
import {
  friendItem,
  friendRequestItem,
  mergeThreads,
  messagePreview,
  notificationItem,
  sortThreads,
  upsertThreadInto,
  type CallEvent,
  type DirectMessage,
  type Friend,
  type FriendRequest,
  type IncomingCall,
  type NotificationItem,
  type NotificationRecord,
  type Thread,
  type UserRecord,
} from "./records";

export const RECENT_THREAD_MS = 3200;
export const FRIENDS_ROUTE_RELOAD_MS = 10000;
export const VISIBLE_RELOAD_MS = 15000;
export const RETURN_DELAY_MS = 140;
export const RECENT_LOAD_MS = 1200;
export const RETRY_START_MS = 1500;
export const RETRY_MAX_MS = 12000;

const RELOADING_STATUSES = new Set(["auto_accepted", "already_friends", "already_requested", "request_sent"]);

export type RealtimeFrame = RealtimeServerFrame<any>;
export type ThreadEventListener = (frame: RealtimeFrame) => void;
export type FriendRelation = "friend" | "incoming" | "outgoing" | "none";

export type DmWorkspaceValue = {
  friendFilter: string;
  setFriendFilter: (filter: string) => void;
  composerOpen: boolean;
  openComposer: () => void;
  closeComposer: () => void;
  inviteLink: string;
  threads: Thread[];
  recentThreadIds: string[];
  friends: Friend[];
  incomingRequests: FriendRequest[];
  outgoingRequests: FriendRequest[];
  notifications: NotificationItem[];
  lastRealtimeNotification: NotificationItem | null;
  incomingCall: IncomingCall | null;
  loading: boolean;
  notificationsCount: number;
  threadUnreadCount: number;
  totalUnreadCount: number;
  searchUsers: (text: string) => Promise<UserRecord[]>;
  sendFriendRequest: (userId: string) => Promise<string>;
  acceptRequest: (userId: string) => Promise<void>;
  declineRequest: (userId: string) => Promise<void>;
  deleteFriend: (userId: string) => Promise<void>;
  openDmByUserId: (userId: string) => Promise<Thread>;
  markNotificationAsRead: (id: string) => Promise<void>;
  clearIncomingCall: () => void;
  refreshAll: () => Promise<void>;
  upsertThread: (thread: Thread) => void;
  subscribeThreadEvents: (threadId: string, listener: ThreadEventListener) => () => void;
  // The read call for the open thread as its messages arrive, throttled.
  markThreadReadSoon: (threadId: string) => void;
  getKnownPeer: (userId: string) => UserRecord | null;
  getFriendRelationStatus: (userId: string) => FriendRelation;
};

const DmWorkspaceContext = createContext<DmWorkspaceValue | null>(null);

export function useDmWorkspace(): DmWorkspaceValue {
  const value = useContext(DmWorkspaceContext);
  if (!value) throw new Error("useDmWorkspace must be used within DmWorkspaceProvider");
  return value;
}

// For screens that also show outside the workspace.
export function useOptionalDmWorkspace(): DmWorkspaceValue | null {
  return useContext(DmWorkspaceContext);
}

function pageVisible(): boolean {
  return typeof document === "undefined" || document.visibilityState === "visible";
}

function signedOutForApi(): boolean {
  return isAuthInvalid() && !readRefreshToken() && !getAccessToken();
}

function peersOf(threads: Thread[]): Map<string, UserRecord> {
  const peers = new Map<string, UserRecord>();
  for (const t of threads) if (t.peer?.id) peers.set(t.peer.id, t.peer);
  return peers;
}

// The open thread's peer from a route "/dm/{peerId}".
export function routePeerId(pathname: string): string {
  const match = /^\/dm\/([^/]+)/.exec(pathname);
  if (!match) return "";
  try {
    return decodeURIComponent(match[1]);
  } catch {
    return match[1];
  }
}

const isFriendsRoute = (pathname: string) => pathname === "/friends" || pathname.startsWith("/friends/");

export async function raiseDesktopNotification(item: NotificationItem, userStatus: string | undefined) {
  try {
    const status = String(userStatus || readPreferredStatus()).trim().toLowerCase();
    if (status === "dnd") return;
    const adapter = window.__VL_DESKTOP_ADAPTERS__?.notificationsAdapter;
    if (adapter) {
      await adapter.notify(item.title, item.body, item.kind);
      return;
    }
    if (pageVisible() || typeof Notification === "undefined" || Notification.permission !== "granted") return;
    new Notification(item.title, { body: item.body });
  } catch {
    // a missed notification is harmless
  }
}

const retryDelay = (retries: number) => Math.min(RETRY_START_MS * 2 ** retries, RETRY_MAX_MS);

// `schedule` says when gathered direct-message events are handled (the next frame by default).
type Props = { children: ReactNode; client?: RealtimeClient; schedule?: FrameScheduler };

export function DmWorkspaceProvider({ children, client, schedule }: Props) {
  const { user } = useAuth();
  const location = useLocation();
  const userId = user?.id ? String(user.id) : "";

  const [friendFilter, setFilter] = useState("online");
  const [composerOpen, setComposerOpen] = useState(false);
  const [threads, setThreads] = useState<Thread[]>([]);
  const [recentThreadIds, setRecentThreadIds] = useState<string[]>([]);
  const [friendRecords, setFriendRecords] = useState<UserRecord[]>([]);
  const [incomingRecords, setIncomingRecords] = useState<UserRecord[]>([]);
  const [outgoingRecords, setOutgoingRecords] = useState<UserRecord[]>([]);
  const [notifications, setNotifications] = useState<NotificationItem[]>([]);
  const [lastRealtimeNotification, setLastRealtimeNotification] = useState<NotificationItem | null>(null);
  const [incomingCall, setIncomingCall] = useState<IncomingCall | null>(null);
  const [loading, setLoading] = useState(true);

  const threadsRef = useRef<Thread[]>([]);
  threadsRef.current = threads;
  const userRef = useRef(user);
  userRef.current = user;
  const fullReload = useRef<Promise<void> | null>(null);
  const firstLoadDone = useRef(false);
  const lastLoadAt = useRef(0);
  const recentTimers = useRef(new Map<string, ReturnType<typeof setTimeout>>());
  const threadListeners = useRef(new Map<string, Set<ThreadEventListener>>());
  const gone = useRef(false);

  // The ref is current at once, for event handlers that run before the
  // next render.
  const setThreadList = useCallback((next: Thread[]) => {
    const merged = mergeThreads(threadsRef.current, sortThreads(next));
    threadsRef.current = merged;
    setThreads(merged);
  }, []);

  const applyNotifications = useCallback((records: NotificationRecord[]) => {
    setNotifications(records.filter((n) => !n.read_at).map(notificationItem));
  }, []);

  // One at a time: a second call shares the running one.
  const refreshAll = useCallback((): Promise<void> => {
    if (fullReload.current) return fullReload.current;
    const run = (async () => {
      if (!userRef.current) {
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
        setFriendRecords(friends);
        setIncomingRecords(incoming);
        setOutgoingRecords(outgoing);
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
  }, [applyNotifications, setThreadList]);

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
      setFriendRecords(friends);
      setIncomingRecords(incoming);
      setOutgoingRecords(outgoing);
    } catch {
      // background reload
    }
  }, []);

  useEffect(() => {
    gone.current = false;
    const timers = recentTimers.current;
    return () => {
      gone.current = true;
      for (const timer of timers.values()) clearTimeout(timer);
      timers.clear();
    };
  }, []);

  // A new signed-in user: everything again.
  useEffect(() => {
    firstLoadDone.current = false;
    void refreshAll();
  }, [userId, refreshAll]);

  // The friends pages reload when the last load is old.
  const pathname = location.pathname;
  useEffect(() => {
    if (isFriendsRoute(pathname) && Date.now() - lastLoadAt.current >= FRIENDS_ROUTE_RELOAD_MS) void refreshAll();
  }, [pathname, refreshAll]);

  // Coming back to the page reloads what the current page shows.
  const pathRef = useRef(pathname);
  pathRef.current = pathname;
  useEffect(() => {
    let timer: ReturnType<typeof setTimeout> | null = null;
    const later = () => {
      if (!userRef.current || signedOutForApi()) return;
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

  const openPeerId = routePeerId(pathname);
  const openThreadId = useMemo(
    () => (openPeerId ? (threads.find((t) => t.peer?.id === openPeerId)?.id ?? "") : ""),
    [openPeerId, threads],
  );

  const markRecent = useCallback((threadId: string) => {
    const timers = recentTimers.current;
    const running = timers.get(threadId);
    if (running) clearTimeout(running);
    setRecentThreadIds((ids) => (ids.includes(threadId) ? ids : [...ids, threadId]));
    timers.set(
      threadId,
      setTimeout(() => {
        timers.delete(threadId);
        setRecentThreadIds((ids) => ids.filter((id) => id !== threadId));
      }, RECENT_THREAD_MS),
    );
  }, []);

  const upsertThread = useCallback((thread: Thread) => {
    if (!thread?.id) return;
    const next = upsertThreadInto(threadsRef.current, thread);
    threadsRef.current = next;
    setThreads(next);
  }, []);

  const toThreadListeners = (threadId: string, frame: RealtimeFrame) => {
    for (const listener of [...(threadListeners.current.get(threadId) ?? [])]) {
      try {
        listener(frame);
      } catch {
        // one listener's fault stays its own
      }
    }
  };

  // The direct-message topic's events of one frame, handled together: one
  // change of the threads (each changed thread put in place once), one read
  // mark per open thread, whatever the flood.
  const onDmFrames = (frames: RealtimeFrame[]) => {
    const before = threadsRef.current;
    const changed = new Map<string, Thread>();
    const reads = new Set<string>();
    const recent = new Set<string>();
    const visible = pageVisible();
    for (const frame of frames) {
      const data = frame.data;
      if (!data || typeof data !== "object") continue;
      if (frame.type === EVENTS.dmThreadCreated || frame.type === EVENTS.dmThreadUpdated) {
        if ((data as Thread).id) changed.set((data as Thread).id, data as Thread);
        continue;
      }
      if (frame.type !== EVENTS.dmMessageCreated && frame.type !== EVENTS.dmMessageUpdated && frame.type !== EVENTS.dmMessageDeleted) continue;
      const threadId = String((data as DirectMessage).thread_id ?? "").trim();
      if (!threadId) continue;
      toThreadListeners(threadId, frame);
      // An edit is not news: only a new message moves the thread and counts.
      if (frame.type !== EVENTS.dmMessageCreated) continue;
      const message = data as DirectMessage;
      const fromPeer = String(message.author_id) !== userId;
      const activeVisible = threadId === openThreadId && visible;
      const known = changed.get(threadId) ?? before.find((t) => t.id === threadId);
      if (known) {
        changed.set(threadId, {
          ...known,
          last_message: messagePreview(message) || known.last_message,
          last_message_at: message.created_at ?? known.last_message_at,
          unread_count: (known.unread_count ?? 0) + (fromPeer && !activeVisible ? 1 : 0),
        });
      }
      if (!fromPeer) continue;
      if (activeVisible) reads.add(threadId);
      else recent.add(threadId);
    }
    let list = before;
    for (const thread of changed.values()) list = upsertThreadInto(list, thread);
    if (list !== threadsRef.current) {
      threadsRef.current = list;
      setThreads(list);
    }
    for (const threadId of reads) readMarks.mark(threadId);
    for (const threadId of recent) markRecent(threadId);
  };
  const readMarks = useMemo(() => readMarker((threadId) => void api.markThreadRead(threadId).catch(() => {})), []);
  useEffect(() => () => readMarks.stop(), [readMarks]);
  const dmFramesHandler = useRef(onDmFrames);
  dmFramesHandler.current = onDmFrames;
  const dmFrames = useMemo(() => frameBatch<RealtimeFrame>((frames) => dmFramesHandler.current(frames), schedule), [schedule]);
  useEffect(() => () => dmFrames.cancel(), [dmFrames]);

  // The three personal topics while a user is signed in, retried with
  // back-off when they fail.
  const onDmEvent = (frame: RealtimeFrame) => dmFrames.push(frame);

  const onNotificationEvent = (frame: RealtimeFrame) => {
    const data = frame.data;
    if (!data || typeof data !== "object") return;
    if (frame.type === EVENTS.notificationCreated) {
      const item = notificationItem(data as NotificationRecord);
      setNotifications((list) => [item, ...list.filter((n) => n.id !== item.id)]);
      setLastRealtimeNotification(item);
      if (data.type === "friend_request" || data.type === "friend_accept") void refreshAll();
      void raiseDesktopNotification(item, userRef.current?.status);
    } else if (frame.type === EVENTS.notificationRead) {
      const id = String(data.id ?? "");
      setNotifications((list) => list.filter((n) => n.id !== id));
    }
  };

  const onCallEvent = (frame: RealtimeFrame) => {
    const data = frame.data as CallEvent | null;
    if (!data || typeof data !== "object") return;
    const threadId = String(data.thread_id ?? "");
    if (frame.type === EVENTS.dmCallStarted) {
      if (String(data.started_by) === userId) return;
      const setFromKnown = () => {
        const thread = threadsRef.current.find((t) => t.id === threadId);
        if (!thread) return;
        setIncomingCall({
          threadId,
          peer: thread.peer,
          startedBy: String(data.started_by),
          createdAt: String(data.created_at ?? ""),
        });
      };
      if (threadsRef.current.some((t) => t.id === threadId)) setFromKnown();
      else
        void refreshAll().then(() => {
          if (!gone.current) setFromKnown();
        });
    } else if (frame.type === EVENTS.dmCallEnded) {
      setIncomingCall((call) => (call && call.threadId === threadId ? null : call));
    }
    // The open chat of the thread hears its calls too.
    if (threadId) toThreadListeners(threadId, frame);
  };

  useRealtimeTopics(
    userId
      ? {
          [topicName("dmUser", { userId })]: onDmEvent,
          [topicName("notifications", { userId })]: onNotificationEvent,
          [topicName("dmUserCalls", { userId })]: onCallEvent,
        }
      : null,
    { client, retry: retryDelay },
  );

  const subscribeThreadEvents = useCallback((threadId: string, listener: ThreadEventListener) => {
    const map = threadListeners.current;
    let set = map.get(threadId);
    if (!set) {
      set = new Set();
      map.set(threadId, set);
    }
    const listeners = set;
    listeners.add(listener);
    return () => {
      listeners.delete(listener);
      if (listeners.size === 0 && map.get(threadId) === listeners) map.delete(threadId);
    };
  }, []);

  const peers = useMemo(() => peersOf(threads), [threads]);
  const friends = useMemo(() => friendRecords.map((r) => friendItem(r, peers)), [friendRecords, peers]);
  const incomingRequests = useMemo(
    () => incomingRecords.map((r) => friendRequestItem(r, "incoming", peers)),
    [incomingRecords, peers],
  );
  const outgoingRequests = useMemo(
    () => outgoingRecords.map((r) => friendRequestItem(r, "outgoing", peers)),
    [outgoingRecords, peers],
  );
  const nickname = String(user?.nickname ?? "").trim();

  const value = useMemo<DmWorkspaceValue>(() => {
    const unread = threads.filter((t) => (t.unread_count ?? 0) > 0);
    // Links for other people: the public origin in the desktop program.
    const origin = typeof window === "undefined" ? "" : publicLinkOrigin();
    return {
      friendFilter,
      setFriendFilter: (filter) => {
        setFilter(filter);
        setComposerOpen(false);
      },
      composerOpen,
      openComposer: () => setComposerOpen(true),
      closeComposer: () => setComposerOpen(false),
      inviteLink: `${origin}/friends/add/${encodeURIComponent(nickname || "user")}-${encodeURIComponent(userId || "me")}`,
      threads,
      recentThreadIds,
      friends,
      incomingRequests,
      outgoingRequests,
      notifications,
      lastRealtimeNotification,
      incomingCall,
      loading,
      notificationsCount: notifications.length,
      threadUnreadCount: unread.length,
      totalUnreadCount: unread.reduce((sum, t) => sum + (t.unread_count ?? 0), 0),
      searchUsers: api.searchUsers,
      sendFriendRequest: async (id) => {
        const status = await api.sendFriendRequest(id);
        if (RELOADING_STATUSES.has(status)) void reloadFriendLists();
        return status;
      },
      acceptRequest: async (id) => {
        await api.acceptFriendRequest(id);
        await refreshAll();
      },
      declineRequest: async (id) => {
        await api.declineFriendRequest(id);
        await refreshAll();
      },
      deleteFriend: async (id) => {
        await api.deleteFriend(id);
        await refreshAll();
      },
      openDmByUserId: async (id) => {
        const thread = await api.openDirectThread(id);
        await refreshAll();
        return thread;
      },
      markNotificationAsRead: async (id) => {
        await api.markNotificationRead(id);
        setNotifications((list) => list.filter((n) => n.id !== id));
      },
      clearIncomingCall: () => setIncomingCall(null),
      refreshAll,
      upsertThread,
      subscribeThreadEvents,
      markThreadReadSoon: readMarks.mark,
      getKnownPeer: (id) => threads.find((t) => t.peer?.id === id)?.peer ?? null,
      getFriendRelationStatus: (id) => {
        if (friendRecords.some((r) => r.id === id)) return "friend";
        if (incomingRecords.some((r) => r.id === id)) return "incoming";
        if (outgoingRecords.some((r) => r.id === id)) return "outgoing";
        return "none";
      },
    };
  }, [
    friendFilter,
    composerOpen,
    nickname,
    userId,
    threads,
    recentThreadIds,
    friends,
    incomingRequests,
    outgoingRequests,
    notifications,
    lastRealtimeNotification,
    incomingCall,
    loading,
    friendRecords,
    incomingRecords,
    outgoingRecords,
    refreshAll,
    reloadFriendLists,
    upsertThread,
    subscribeThreadEvents,
    readMarks,
  ]);

  return <DmWorkspaceContext.Provider value={value}>{children}</DmWorkspaceContext.Provider>;
}
