// The signed-in user's direct-message workspace: threads, friends, friend
// requests, unread notifications and the incoming call. Loaded over REST,
// kept current from three personal realtime topics, with a desktop
// notification for each new notification. Each of those jobs has a hook of
// its own; the provider composes them into one value.
import { publicLinkOrigin } from "../../platform/linkOrigin";
import { useMemo, useRef, useState, type ReactNode } from "react";
import { useLocation } from "react-router-dom";

import { useAuth } from "../../service/session/authContext";
import type { RealtimeClient } from "../../service/realtime/RealtimeClient";
import type { FrameScheduler } from "../../lib/frameBatch";
import * as api from "./api";
import { DmWorkspaceContext, type DmWorkspaceValue } from "../../service/workspace/dmWorkspace";
import { routePeerId } from "../../lib/dmRoute";
import { relationOf, useFriendLists } from "./useFriendLists";
import { useIncomingCall } from "./useIncomingCall";
import { useNotifications } from "./useNotifications";
import { useThreads } from "./useThreads";
import { useWorkspaceLoads } from "./useWorkspaceLoads";
import { useWorkspaceTopics } from "./useWorkspaceTopics";

const RELOADING_STATUSES = new Set(["auto_accepted", "already_friends", "already_requested", "request_sent"]);

// `schedule` says when gathered direct-message events are handled (the next frame by default).
type Props = { children: ReactNode; client?: RealtimeClient; schedule?: FrameScheduler };

export function DmWorkspaceProvider({ children, client, schedule }: Props) {
  const { user } = useAuth();
  const location = useLocation();
  const userId = user?.id ? String(user.id) : "";
  const userRef = useRef(user);
  userRef.current = user;
  const pathname = location.pathname;

  const [friendFilter, setFilter] = useState("online");
  const [composerOpen, setComposerOpen] = useState(false);

  const dmThreads = useThreads(userId, routePeerId(pathname), schedule);
  const { threads, threadsRef, setThreadList, upsertThread, subscribeThreadEvents, toThreadListeners } = dmThreads;
  const friendLists = useFriendLists(threads);
  const { records: friendRecords, setFriendLists } = friendLists;
  const notes = useNotifications();
  const { notifications, applyNotifications, dropNotification } = notes;
  const call = useIncomingCall();
  const { loading, gone, refreshAll, reloadFriendLists } = useWorkspaceLoads(() => !!userRef.current, userId, pathname, {
    setThreadList,
    setFriendLists,
    applyNotifications,
  });

  useWorkspaceTopics(
    userId,
    {
      dm: dmThreads.onDmEvent,
      notifications: (frame) => notes.onNotificationEvent(frame, refreshAll, userRef.current?.status),
      calls: (frame) => call.onCallEvent(frame, { userId, threadsRef, gone, reloadAll: refreshAll, toThreadListeners }),
    },
    client,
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
      recentThreadIds: dmThreads.recentThreadIds,
      friends: friendLists.friends,
      incomingRequests: friendLists.incomingRequests,
      outgoingRequests: friendLists.outgoingRequests,
      notifications,
      lastRealtimeNotification: notes.lastRealtimeNotification,
      incomingCall: call.incomingCall,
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
        dropNotification(id);
      },
      clearIncomingCall: call.clearIncomingCall,
      refreshAll,
      upsertThread,
      subscribeThreadEvents,
      markThreadReadSoon: dmThreads.markThreadReadSoon,
      getKnownPeer: (id) => threads.find((t) => t.peer?.id === id)?.peer ?? null,
      getFriendRelationStatus: (id) => relationOf(friendRecords, id),
    };
  }, [
    friendFilter,
    composerOpen,
    nickname,
    userId,
    threads,
    dmThreads.recentThreadIds,
    dmThreads.markThreadReadSoon,
    friendLists.friends,
    friendLists.incomingRequests,
    friendLists.outgoingRequests,
    friendRecords,
    notifications,
    notes.lastRealtimeNotification,
    dropNotification,
    call.incomingCall,
    call.clearIncomingCall,
    loading,
    refreshAll,
    reloadFriendLists,
    upsertThread,
    subscribeThreadEvents,
  ]);

  return <DmWorkspaceContext.Provider value={value}>{children}</DmWorkspaceContext.Provider>;
}
