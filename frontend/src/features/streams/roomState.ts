import type { LaunchData, StreamRoomState } from "./records";

// The room page's own state around the service's room state: settings,
// launch data, errors, and what is shown.

export const EVENT_ERROR_SHOWN_MS = 12000;

export interface RoomPageState {
  room: StreamRoomState | null;
  settingsOpen: boolean;
  launchData: LaunchData | null;
  launching: boolean;
  launchError: string | null;
  eventError: string | null;
}

export const initialRoomPage: RoomPageState = {
  room: null,
  settingsOpen: false,
  launchData: null,
  launching: false,
  launchError: null,
  eventError: null,
};

// A fresh state read: going offline closes open settings, being live clears the launch error.
export function applyRoomRead(page: RoomPageState, room: StreamRoomState): RoomPageState {
  const wentOffline = page.room?.is_live === true && !room.is_live;
  return {
    ...page,
    room,
    settingsOpen: wentOffline ? false : page.settingsOpen,
    launchError: room.is_live ? null : page.launchError,
  };
}

export type RoomView =
  | { kind: "loading" }
  | { kind: "missing" }
  | { kind: "settings" }
  | { kind: "preparing" }
  | { kind: "waiting-for-video" }
  | { kind: "offline"; error: string | null; broadcaster: boolean }
  | { kind: "live"; broadcaster: boolean };

export function roomView(page: RoomPageState, loading: boolean): RoomView {
  const room = page.room;
  if (!room) return loading ? { kind: "loading" } : { kind: "missing" };
  const broadcaster = room.can_launch;
  if (page.settingsOpen && broadcaster) return { kind: "settings" };
  if (room.is_live) return { kind: "live", broadcaster };
  if (page.launching) return { kind: "preparing" };
  if (page.launchData) return { kind: "waiting-for-video" };
  return { kind: "offline", error: page.eventError ?? page.launchError, broadcaster };
}

// The chat beside the stream runs with the room's rights.
export function streamChatRights(room: StreamRoomState) {
  return {
    canRead: room.can_watch,
    canWrite: room.can_send_chat,
    canAttachFiles: room.can_send_chat,
    canManageMessages: room.can_manage_chat,
  };
}

export function viewerCountText(count: number): string {
  return `${count} зрителей`;
}

// Room reads answered out of order: each read takes a ticket when it starts,
// and its answer counts only when no later read has answered already.
export class ReadOrder {
  private issued = 0;
  private answered = 0;

  start(): () => boolean {
    const seq = ++this.issued;
    return () => {
      if (seq < this.answered) return false;
      this.answered = seq;
      return true;
    };
  }
}
