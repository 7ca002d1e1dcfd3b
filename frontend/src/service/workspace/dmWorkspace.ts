// The direct-message workspace as the rest of the page sees it: threads,
// friends, friend requests, unread notifications and the incoming call, with
// the calls that change them. The dm feature's provider fills it.
import { createContext, useContext } from "react";

import type { RealtimeServerFrame } from "../contract";
import type { Friend, FriendRequest, IncomingCall, NotificationItem, Thread, UserRecord } from "./records";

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

export const DmWorkspaceContext = createContext<DmWorkspaceValue | null>(null);

export function useDmWorkspace(): DmWorkspaceValue {
  const value = useContext(DmWorkspaceContext);
  if (!value) throw new Error("useDmWorkspace must be used within DmWorkspaceProvider");
  return value;
}

// For screens that also show outside the workspace.
export function useOptionalDmWorkspace(): DmWorkspaceValue | null {
  return useContext(DmWorkspaceContext);
}
