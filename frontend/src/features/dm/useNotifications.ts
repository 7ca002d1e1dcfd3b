// The workspace's unread notifications, kept current from the notification
// topic, with a desktop notification for each new one.
import { useCallback, useState } from "react";

import { EVENTS } from "../../service/contract";
import { readPreferredStatus } from "../../service/session/preferredStatus";
import { pageVisible } from "./pageVisible";
import { notificationItem, type NotificationItem, type NotificationRecord } from "../../service/workspace/records";
import type { RealtimeFrame } from "../../service/workspace/dmWorkspace";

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

export type NotificationsHandle = {
  notifications: NotificationItem[];
  lastRealtimeNotification: NotificationItem | null;
  applyNotifications: (records: NotificationRecord[]) => void;
  dropNotification: (id: string) => void;
  // A frame of the notification topic; a friend request or acceptance
  // reloads the whole workspace.
  onNotificationEvent: (frame: RealtimeFrame, reloadAll: () => Promise<void>, userStatus: string | undefined) => void;
};

export function useNotifications(): NotificationsHandle {
  const [notifications, setNotifications] = useState<NotificationItem[]>([]);
  const [lastRealtimeNotification, setLastRealtimeNotification] = useState<NotificationItem | null>(null);

  const applyNotifications = useCallback((records: NotificationRecord[]) => {
    setNotifications(records.filter((n) => !n.read_at).map(notificationItem));
  }, []);

  const dropNotification = useCallback((id: string) => {
    setNotifications((list) => list.filter((n) => n.id !== id));
  }, []);

  const onNotificationEvent: NotificationsHandle["onNotificationEvent"] = (frame, reloadAll, userStatus) => {
    const data = frame.data;
    if (!data || typeof data !== "object") return;
    if (frame.type === EVENTS.notificationCreated) {
      const item = notificationItem(data as NotificationRecord);
      setNotifications((list) => [item, ...list.filter((n) => n.id !== item.id)]);
      setLastRealtimeNotification(item);
      if (data.type === "friend_request" || data.type === "friend_accept") void reloadAll();
      void raiseDesktopNotification(item, userStatus);
    } else if (frame.type === EVENTS.notificationRead) {
      dropNotification(String(data.id ?? ""));
    }
  };

  return { notifications, lastRealtimeNotification, applyNotifications, dropNotification, onNotificationEvent };
}
