// Rules of the direct-message chat: the messages it reads as chat records,
// which of the peer's messages were unread on opening, the texts an opening
// failure turns into, the thread preview after a new message, and the thread
// list's search.
import { EVENTS } from "../../service/contract";
import { parseMessage, type Message } from "../../service/messages/records";
import { mergeMessages, removeMessage, replaceLoaded } from "../../ui/messageHistory/paging";
import type { Thread, UserProfile } from "../../service/workspace/records";

export const UNREAD_HIGHLIGHT_MS = 4200;
export const NEW_MESSAGE_HIGHLIGHT_MS = 1800;

export const FRIENDS_ONLY_TEXT = "Этот пользователь принимает личные сообщения только от друзей.";
export const RESTRICTED_TEXT = "Пользователь ограничил входящие личные сообщения.";
export const OPEN_FAILED_TEXT = "Не удалось открыть личный чат";

export interface Author {
  nickname: string;
  avatar_url: string;
}

// A direct message as the shared chat view shows it. The service may leave
// out the author record; the two people of the thread are known.
export function dmMessage(raw: unknown, authors: ReadonlyMap<string, Author>): Message | null {
  const message = parseMessage(raw);
  if (!message) return null;
  if (!message.author.nickname) {
    const known = authors.get(message.author_id);
    if (known) message.author = { nickname: known.nickname, avatar_url: message.author.avatar_url || known.avatar_url };
  }
  return message;
}

// The peer's messages that count as unread when the thread opens: those newer
// than the last read time, or without one the last `unread_count` of them.
export function unreadOnOpen(messages: readonly Message[], thread: Pick<Thread, "last_read_at" | "unread_count">, peerId: string): string[] {
  const peers = messages.filter((m) => m.author_id === peerId);
  const lastRead = thread.last_read_at ? Date.parse(thread.last_read_at) : NaN;
  if (Number.isFinite(lastRead)) return peers.filter((m) => Date.parse(m.created_at) > lastRead).map((m) => m.id);
  const count = Math.max(0, Math.floor(thread.unread_count ?? 0));
  return count > 0 ? peers.slice(-count).map((m) => m.id) : [];
}

export function friendsOnlyRefusal(profile: UserProfile | null): string | null {
  if (profile?.profile?.privacy_message_scope === "friends" && !profile.is_friend) return FRIENDS_ONLY_TEXT;
  return null;
}

// The line an opening failure shows.
export function openFailureText(profile: UserProfile | null, errorText: string, rawMessage = ""): string {
  const refusal = friendsOnlyRefusal(profile);
  if (refusal) return refusal;
  if (/forbidden/i.test(errorText) || /forbidden/i.test(rawMessage)) return RESTRICTED_TEXT;
  return errorText.trim() || OPEN_FAILED_TEXT;
}

export function isPrivacyText(text: string): boolean {
  return text === FRIENDS_ONLY_TEXT || text === RESTRICTED_TEXT;
}

// The thread's preview once a message of it is shown in the open chat.
export function threadAfterMessage(thread: Thread, message: Message): Thread {
  const preview = message.content.trim() || message.attachments[0]?.file_name || "Вложение";
  return { ...thread, last_message: preview, last_message_at: message.created_at, unread_count: 0, last_read_at: message.created_at };
}

// The thread list's search: peer nickname and last message, joined by a space.
export function filterThreads(threads: readonly Thread[], query: string): Thread[] {
  const q = query.trim().toLowerCase();
  if (!q) return [...threads];
  return threads.filter((t) => `${t.peer?.nickname ?? ""} ${t.last_message ?? ""}`.toLowerCase().includes(q));
}

export interface ThreadEventsOutcome {
  messages: Message[];
  // New messages among the events, in their order.
  created: Message[];
  deleted: string[];
}

// A thread's live events applied in order to the loaded messages. An edit of
// a message that is not loaded leaves the list alone: joining it would put it
// above the loaded window and steer the next older page past everything
// between.
export function applyThreadEvents(
  messages: readonly Message[],
  frames: readonly { type: string; data: unknown }[],
  authors: ReadonlyMap<string, Author>,
): ThreadEventsOutcome {
  let list = messages as Message[];
  const created: Message[] = [];
  let waiting: Message[] = [];
  const mergeWaiting = () => {
    if (waiting.length > 0) list = mergeMessages(list, waiting);
    waiting = [];
  };
  const deleted: string[] = [];
  for (const frame of frames) {
    const data = frame.data && typeof frame.data === "object" ? (frame.data as Record<string, unknown>) : null;
    if (!data) continue;
    if (frame.type === EVENTS.dmMessageCreated) {
      const message = dmMessage(data, authors);
      if (!message) continue;
      waiting.push(message);
      created.push(message);
    } else if (frame.type === EVENTS.dmMessageUpdated) {
      const message = dmMessage(data, authors);
      if (!message) continue;
      mergeWaiting();
      list = replaceLoaded(list, message);
    } else if (frame.type === EVENTS.dmMessageDeleted) {
      const id = typeof data.id === "string" ? data.id : "";
      if (!id) continue;
      mergeWaiting();
      list = removeMessage(list, id);
      deleted.push(id);
    }
  }
  mergeWaiting();
  return { messages: list, created, deleted };
}
