// The service's direct-message, friend and notification records as the page
// reads them, and the workspace items made from them.

export type UserRecord = {
  id: string;
  nickname?: string;
  first_name?: string;
  last_name?: string;
  avatar_url?: string | null;
  status?: string;
  created_at?: string;
};

export type Thread = {
  id: string;
  peer: UserRecord;
  last_message?: string | null;
  last_message_at?: string | null;
  created_at?: string;
  last_read_at?: string | null;
  unread_count?: number;
};

export type DirectMessage = {
  id: string;
  thread_id: string;
  author_id: string;
  content?: string | null;
  attachments?: Array<{ kind?: string; [field: string]: unknown }> | null;
  created_at?: string;
};

export type CallEvent = { thread_id: string; started_by: string; created_at?: string };

export type NotificationRecord = {
  id: string;
  type: string;
  payload?: { server_id?: string; channel_id?: string; [field: string]: unknown } | null;
  created_at?: string;
  read_at?: string | null;
};

export type UserProfile = {
  is_friend?: boolean;
  profile?: { privacy_message_scope?: string; privacy_call_scope?: string };
  [field: string]: unknown;
};

export type Friend = {
  userId: string;
  name: string;
  nickname: string;
  status: string;
  avatarUrl: string | null;
  about: string;
  mutualHubs: number;
  since: string;
  // The friend's note, when the service sends one.
  note: string;
};

export type FriendRequest = {
  id: string;
  userId: string;
  type: "incoming" | "outgoing";
  at: string;
  source: "nickname";
  message: string;
  profile: Friend;
};

export type NotificationItem = {
  id: string;
  kind: "friend_request" | "system";
  title: string;
  body: string;
  at: string;
  unread: boolean;
  action: { label: string; to: string };
};

export type IncomingCall = { threadId: string; peer: UserRecord; startedBy: string; createdAt: string };

export function displayName(user: Pick<UserRecord, "first_name" | "last_name" | "nickname"> | null | undefined): string {
  const parts = [user?.first_name, user?.last_name].map((p) => String(p ?? "").trim()).filter(Boolean);
  return parts.length ? parts.join(" ") : String(user?.nickname ?? "");
}

export function dateLabel(value: string | null | undefined): string {
  const date = value ? new Date(value) : null;
  if (!date || Number.isNaN(date.getTime())) return "Недавно";
  return date.toLocaleDateString("ru-RU", { day: "2-digit", month: "long" });
}

export function messagePreview(message: Pick<DirectMessage, "content" | "attachments">): string {
  const text = String(message.content ?? "").trim();
  if (text) return text;
  const first = message.attachments?.[0];
  if (!first) return "";
  const kind = String(first.kind ?? "").trim().toLowerCase();
  if (kind === "image" || kind === "gif") return "Изображение";
  if (kind === "audio") return "Аудио";
  return "Вложение";
}

// When the friendship began: the list's own date of it where the service
// sends one, else the record's date.
function friendsSince(record: UserRecord): string {
  const since = (record as { friends_since?: unknown }).friends_since;
  return dateLabel(typeof since === "string" && since ? since : record.created_at);
}

function noteOf(record: UserRecord): string {
  const note = (record as { note?: unknown }).note;
  return typeof note === "string" ? note.trim() : "";
}

export function friendItem(record: UserRecord, peers: Map<string, UserRecord>): Friend {
  const peer = peers.get(record.id);
  const peerOnline = !!peer && !!peer.status && peer.status !== "offline";
  return {
    userId: record.id,
    name: displayName(record),
    nickname: String(record.nickname ?? ""),
    status: peer?.status || record.status || "offline",
    avatarUrl: peer?.avatar_url || record.avatar_url || null,
    about: peerOnline
      ? "Сейчас на платформе и доступен для личного чата."
      : "Друг на платформе. Можно открыть личный чат и продолжить общение.",
    mutualHubs: 0,
    since: friendsSince(record),
    note: noteOf(record),
  };
}

export function friendRequestItem(record: UserRecord, type: "incoming" | "outgoing", peers: Map<string, UserRecord>): FriendRequest {
  return {
    id: `${type}-${record.id}`,
    userId: record.id,
    type,
    at: dateLabel(record.created_at),
    source: "nickname",
    message: type === "incoming" ? "Хочет добавить тебя в друзья." : "Ожидает подтверждения заявки.",
    profile: friendItem(record, peers),
  };
}

export function notificationItem(record: NotificationRecord): NotificationItem {
  const base = { id: String(record.id), at: dateLabel(record.created_at), unread: !record.read_at };
  switch (record.type) {
    case "friend_request":
      return {
        ...base,
        kind: "friend_request",
        title: "Новая заявка в друзья",
        body: "Пользователь отправил тебе заявку в друзья.",
        action: { label: "Открыть ожидание", to: "/friends?tab=pending" },
      };
    case "friend_accept":
      return {
        ...base,
        kind: "system",
        title: "Заявка принята",
        body: "Теперь вы в друзьях и можете перейти в личные сообщения.",
        action: { label: "К друзьям", to: "/friends?tab=all" },
      };
    case "stream_started": {
      const server = String(record.payload?.server_id ?? "").trim();
      const channel = String(record.payload?.channel_id ?? "").trim();
      return {
        ...base,
        kind: "system",
        title: "На сервере началась трансляция",
        body: "Открыть эфир и перейти в стрим-комнату.",
        action: { label: "Смотреть", to: server && channel ? `/hub/${server}/channel/${channel}` : "/hub" },
      };
    }
    default:
      return {
        ...base,
        kind: "system",
        title: "Уведомление",
        body: "В системе появилось новое событие.",
        action: { label: "Открыть", to: "/friends" },
      };
  }
}

const timeOf = (value: string | null | undefined) => {
  const t = value ? Date.parse(value) : NaN;
  return Number.isNaN(t) ? -Infinity : t;
};

// Newest last message first.
export function sortThreads(threads: Thread[]): Thread[] {
  return [...threads].sort((a, b) => timeOf(b.last_message_at) - timeOf(a.last_message_at));
}

function threadSignature(t: Thread): string {
  const p = t.peer ?? ({} as UserRecord);
  return JSON.stringify([
    t.id,
    p.id,
    p.nickname,
    p.avatar_url,
    p.status,
    t.last_message,
    t.last_message_at,
    t.created_at,
    t.last_read_at,
    t.unread_count,
  ]);
}

// The new list, or the old one when nothing the workspace shows changed;
// unchanged threads keep their old records.
export function mergeThreads(old: Thread[], next: Thread[]): Thread[] {
  const same = old.length === next.length && old.every((t, i) => threadSignature(t) === threadSignature(next[i]));
  if (same) return old;
  const byId = new Map(old.map((t) => [t.id, t]));
  return next.map((t) => {
    const previous = byId.get(t.id);
    return previous && threadSignature(previous) === threadSignature(t) ? previous : t;
  });
}

// Puts the thread first (replacing the one with its id), then sorts.
export function upsertThreadInto(threads: Thread[], thread: Thread): Thread[] {
  return sortThreads([thread, ...threads.filter((t) => t.id !== thread.id)]);
}

// Privacy rules of a user profile.
export function messagingRefusal(profile: UserProfile): string | null {
  if (profile?.profile?.privacy_message_scope === "friends" && !profile.is_friend) {
    return "Этот пользователь принимает личные сообщения только от друзей.";
  }
  return null;
}

export function callingRefusal(profile: UserProfile): string | null {
  const scope = profile?.profile?.privacy_call_scope ?? "all";
  if (scope === "none") return "Этот пользователь отключил входящие личные звонки.";
  if (scope === "friends" && !profile.is_friend) return "Этот пользователь принимает звонки только от друзей.";
  return null;
}

export const MESSAGE_OPEN_FAILED = "Не удалось открыть личный чат.";
export const CALL_START_FAILED = "Не удалось начать звонок.";
