// The direct-message chat of `/dm/<userId>`: the peer's profile and thread,
// the newest page and older pages without a jump, the thread's live events
// from the workspace, sending with replies and files, edits and deletions by
// the author, and the privacy screen when the peer takes no messages.
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { useParams } from "react-router-dom";

import { errorRawMessage } from "../../../service/api/errors";
import { antiAbuseMessage, parseAntiAbuseError } from "../../../service/api/antiAbuse";
import { EVENTS } from "../../../service/contract";
import { useAuth } from "../../auth/AuthProvider";
import { startAudioPlayback } from "../../chat/audioPlayer";
import { anchoredScrollTop, mergeMessages, olderPageAnchor, pageHasMore, removeMessage } from "../../chat/paging";
import type { Attachment, Message } from "../../chat/records";
import { ImageViewer } from "../../chat/screens/ImageViewer";
import type { MessageActions } from "../../chat/screens/MessageItem";
import { Composer } from "../../chat/screens/Composer";
import { MessageList } from "../../chat/screens/MessageList";
import "../../chat/screens/chat.css";
import { useComposer } from "../../chat/useComposer";
import { DmCallSlot } from "../../voice/screens/DmCallView";
import * as api from "../api";
import { useDmWorkspace, type RealtimeFrame } from "../DmWorkspaceProvider";
import { dmMessage, friendsOnlyRefusal, isPrivacyText, NEW_MESSAGE_HIGHLIGHT_MS, openFailureText, threadAfterMessage, UNREAD_HIGHLIGHT_MS, unreadOnOpen, type Author } from "../dmChat";
import type { Thread, UserProfile } from "../records";

const COMPOSER_MAX_PX = 130;

// The shown text of a failure: the anti-abuse text, else the message.
function failureText(e: unknown, fallback: string): string {
  if (parseAntiAbuseError(e)) return antiAbuseMessage(e);
  return (e instanceof Error && e.message) || fallback;
}

export function DmChatPage() {
  const { userId = "" } = useParams();
  return <DmChat key={userId} peerId={userId} />;
}

export function DmChat({ peerId }: { peerId: string }) {
  const { user } = useAuth();
  const selfId = String(user?.id ?? "");
  const workspace = useDmWorkspace();
  const workspaceRef = useRef(workspace);
  workspaceRef.current = workspace;
  const [profile, setProfile] = useState<UserProfile | null>(null);
  const [thread, setThread] = useState<Thread | null>(null);
  const [messages, setMessages] = useState<Message[]>([]);
  const [hasMore, setHasMore] = useState(false);
  const [loading, setLoading] = useState(true);
  const [loadingOlder, setLoadingOlder] = useState(false);
  const [error, setError] = useState("");
  const [viewer, setViewer] = useState<{ images: Attachment[]; index: number } | null>(null);
  const [highlights, setHighlights] = useState<ReadonlySet<string>>(new Set());
  const listRef = useRef<HTMLDivElement>(null);
  const messagesRef = useRef(messages);
  messagesRef.current = messages;
  const threadRef = useRef(thread);
  threadRef.current = thread;
  const pendingAnchor = useRef<{ scrollTop: number; scrollHeight: number; id: string; top: number } | null>(null);
  const stickAfterRender = useRef(false);
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  const peer = thread?.peer ?? workspace.getKnownPeer(peerId);
  const peerNickname = String(peer?.nickname ?? "");
  const authors = useMemo(() => {
    const map = new Map<string, Author>();
    map.set(selfId, { nickname: String(user?.nickname ?? ""), avatar_url: String(user?.avatar_url ?? "") });
    map.set(peerId, { nickname: peerNickname, avatar_url: String(peer?.avatar_url ?? "") });
    return map;
  }, [selfId, user?.nickname, user?.avatar_url, peerId, peerNickname, peer?.avatar_url]);
  const authorsRef = useRef(authors);
  authorsRef.current = authors;
  const parse = useCallback((raw: unknown[]) => raw.map((r) => dmMessage(r, authorsRef.current)).filter((m): m is Message => m !== null), []);

  const highlightFor = useCallback((ids: string[], ms: number) => {
    if (ids.length === 0) return;
    setHighlights((h) => new Set([...h, ...ids]));
    setTimeout(() => {
      if (alive.current) setHighlights((h) => new Set([...h].filter((id) => !ids.includes(id))));
    }, ms);
  }, []);

  const scrollToBottom = useCallback(() => {
    const el = listRef.current;
    if (el) el.scrollTop = el.scrollHeight;
  }, []);

  // Profile, thread, newest page and the read mark of the peer's thread.
  useEffect(() => {
    let current = true;
    setLoading(true);
    (async () => {
      let readProfile: UserProfile | null = null;
      try {
        readProfile = await api.getUserProfile(peerId);
        if (!current) return;
        setProfile(readProfile);
        const ws = workspaceRef.current;
        const known = ws.threads.find((t) => t.peer?.id === peerId);
        const opened = known ?? (await api.openDirectThread(peerId));
        if (!current) return;
        ws.upsertThread(opened);
        setThread(opened);
        const page = parse(await api.listMessages(opened.id));
        if (!current) return;
        const merged = mergeMessages([], page);
        setMessages(merged);
        setHasMore(pageHasMore(page));
        stickAfterRender.current = true;
        highlightFor(unreadOnOpen(merged, opened, peerId), UNREAD_HIGHLIGHT_MS);
        const read = { ...opened, unread_count: 0, last_read_at: opened.last_message_at ?? opened.last_read_at ?? null };
        ws.upsertThread(read);
        setThread(read);
        api.markThreadRead(opened.id).catch(() => {});
        requestAnimationFrame(() => {
          scrollToBottom();
          requestAnimationFrame(scrollToBottom);
        });
        setTimeout(() => {
          if (!current) return;
          scrollToBottom();
          listRef.current?.setAttribute("data-settled", "true");
        }, 120);
      } catch (e) {
        if (!current) return;
        const shown = openFailureText(readProfile, failureText(e, ""), errorRawMessage(e));
        setError(shown);
        if (isPrivacyText(shown)) setHasMore(false);
      } finally {
        if (current) setLoading(false);
      }
    })();
    return () => {
      current = false;
    };
  }, [peerId, parse, highlightFor, scrollToBottom]);

  const threadId = thread?.id ?? "";
  const privacyBlocked = !!friendsOnlyRefusal(profile) || isPrivacyText(error);
  const canWrite = !!threadId && !privacyBlocked;
  const composer = useComposer({
    kind: "dm",
    canWrite,
    messages,
    refusal: () => friendsOnlyRefusal(profile),
    send: async (content, replyToId, files) => {
      if (!thread) return;
      const message = dmMessage(await api.sendMessage(thread.id, { content, replyToId, files }), authorsRef.current);
      if (!alive.current || !message) return;
      stickAfterRender.current = true;
      setMessages((current) => mergeMessages(current, [message]));
      const next = threadAfterMessage(threadRef.current ?? thread, message);
      setThread(next);
      workspaceRef.current.upsertThread(next);
    },
    saveEdit: async (id, content) => {
      if (!thread) return;
      const next = dmMessage(await api.editMessage(thread.id, id, content), authorsRef.current);
      if (next) setMessages((current) => mergeMessages(current, [next]));
    },
    describeError: failureText,
    showError: setError,
  });
  const { replyTo, dropReplyTo, startEdit } = composer;

  // The thread's live events from the workspace's subscription.
  useEffect(() => {
    if (!threadId) return;
    return workspaceRef.current.subscribeThreadEvents(threadId, (frame: RealtimeFrame) => {
      const data = frame.data as Record<string, unknown> | null;
      if (!data || typeof data !== "object") return;
      if (frame.type === EVENTS.dmMessageCreated || frame.type === EVENTS.dmMessageUpdated) {
        const message = dmMessage(data, authorsRef.current);
        if (!message) return;
        if (frame.type === EVENTS.dmMessageUpdated) {
          setMessages((list) => mergeMessages(list, [message]));
          return;
        }
        stickAfterRender.current = true;
        setMessages((list) => mergeMessages(list, [message]));
        api.markThreadRead(threadId).catch(() => {});
        if (message.author_id === peerId) highlightFor([message.id], NEW_MESSAGE_HIGHLIGHT_MS);
        const known = threadRef.current;
        if (known) {
          const next = threadAfterMessage(known, message);
          setThread(next);
          // After the workspace's own handling of the same event.
          queueMicrotask(() => workspaceRef.current.upsertThread(next));
        }
      } else if (frame.type === EVENTS.dmMessageDeleted) {
        const id = typeof data.id === "string" ? data.id : "";
        setMessages((list) => removeMessage(list, id));
        dropReplyTo(id);
      }
    });
  }, [threadId, peerId, highlightFor, dropReplyTo]);

  useLayoutEffect(() => {
    const el = listRef.current;
    if (!el) return;
    if (pendingAnchor.current) {
      const anchor = pendingAnchor.current;
      el.scrollTop = anchoredScrollTop(anchor, el.scrollHeight);
      const kept = el.querySelector(`[data-message-id="${CSS.escape(anchor.id)}"]`);
      if (kept) el.scrollTop += kept.getBoundingClientRect().top - el.getBoundingClientRect().top - anchor.top;
      pendingAnchor.current = null;
    } else if (stickAfterRender.current) {
      el.scrollTop = el.scrollHeight;
    }
    stickAfterRender.current = false;
  }, [messages]);

  const loadOlder = useCallback(async () => {
    const el = listRef.current;
    if (!el || !threadId) return;
    const anchor = olderPageAnchor({ scrollTop: el.scrollTop, hasMore, loading: loadingOlder, messages: messagesRef.current });
    if (!anchor) return;
    setLoadingOlder(true);
    try {
      const page = parse(await api.listMessages(threadId, anchor));
      if (!alive.current) return;
      const view = listRef.current;
      const first = view?.querySelector(`[data-message-id="${CSS.escape(anchor)}"]`);
      if (view) {
        const top = first ? first.getBoundingClientRect().top - view.getBoundingClientRect().top : 0;
        pendingAnchor.current = { scrollTop: view.scrollTop, scrollHeight: view.scrollHeight, id: anchor, top };
      }
      setMessages((current) => mergeMessages(current, page));
      setHasMore(pageHasMore(page));
    } catch (e) {
      if (alive.current) setError(failureText(e, "Не удалось загрузить историю"));
    } finally {
      if (alive.current) setLoadingOlder(false);
    }
  }, [threadId, hasMore, loadingOlder, parse]);

  const actions: MessageActions = useMemo(
    () => ({
      reply: replyTo,
      edit: startEdit,
      remove: async (m) => {
        const id = threadRef.current?.id;
        if (!id) return;
        try {
          await api.deleteMessage(id, m.id);
          setMessages((current) => removeMessage(current, m.id));
          dropReplyTo(m.id);
        } catch (e) {
          setError(failureText(e, "Не удалось удалить сообщение"));
        }
      },
      react: () => undefined,
      openImage: (_m, a) => {
        const images = messagesRef.current.flatMap((x) => x.attachments.filter((y) => y.kind === "image" || y.kind === "gif"));
        setViewer({ images, index: Math.max(0, images.indexOf(a)) });
      },
      listen: (a) => {
        const audio = messagesRef.current.flatMap((x) => x.attachments.filter((y) => y.kind === "audio").map((y) => ({ attachment: y, message: x })));
        startAudioPlayback(
          audio.map(({ attachment, message }) => ({
            id: attachment.id || attachment.url,
            url: attachment.url,
            fileName: attachment.file_name,
            author: message.author.nickname,
            createdAt: message.created_at,
          })),
          Math.max(0, audio.findIndex((x) => x.attachment === a)),
        );
      },
      jumpTo: (id) => {
        const el = listRef.current?.querySelector(`[data-message-id="${CSS.escape(id)}"]`);
        if (!el) return;
        el.scrollIntoView({ behavior: "smooth", block: "center" });
        setHighlights((h) => new Set([...h, id]));
        setTimeout(() => {
          if (alive.current) setHighlights((h) => new Set([...h].filter((x) => x !== id)));
        }, NEW_MESSAGE_HIGHLIGHT_MS);
      },
    }),
    [replyTo, dropReplyTo, startEdit],
  );

  let note = "";
  if (loading && messages.length === 0) note = "Загрузка истории...";
  else if (!loading && !error && messages.length === 0 && threadId) note = "Это начало личной переписки. Напиши первое сообщение.";

  if (privacyBlocked) {
    return (
      <section className="vl-chat vl-chat-closed" data-part="dm-chat" data-peer-id={peerId} data-privacy="closed">
        <DmCallSlot threadId={threadId} peer={{ id: peerId, nickname: peerNickname }} profile={profile} onError={setError} />
        <h2>Личные сообщения закрыты</h2>
        <p data-field="privacy-reason">{friendsOnlyRefusal(profile) ?? error}</p>
        <p>Если пользователь изменит настройки приватности или добавит тебя в друзья, переписка станет доступна здесь автоматически.</p>
        <div className="vl-composer vl-composer-locked">Отправка сообщений недоступна из-за настроек приватности пользователя.</div>
      </section>
    );
  }

  return (
    <section className="vl-chat" data-part="dm-chat" data-peer-id={peerId} data-thread-id={threadId}>
      <DmCallSlot threadId={threadId} peer={{ id: peerId, nickname: peerNickname }} profile={profile} onError={setError} />
      {error ? (
        <p className="vl-error vl-chat-error" role="alert">
          {error}
        </p>
      ) : null}
      {loadingOlder ? <div className="vl-chat-note vl-chat-older">Подгружаем более ранние сообщения...</div> : null}
      <MessageList
        listRef={listRef}
        messages={messages}
        selfId={selfId}
        variant="dm"
        canManage={false}
        canReact={false}
        picker=""
        highlights={highlights}
        actions={actions}
        togglePicker={() => undefined}
        onScroll={() => void loadOlder()}
        note={note}
      />
      <Composer
        composer={composer}
        placeholder={`Написать ${peerNickname || "сообщение"}`}
        attachTitle="Прикрепить"
        attachDisabled={!canWrite}
        attachHints={{ image: "Отправить картинку или gif в личный чат", file: "Документ, архив или любой другой файл" }}
        grow={{ maxPx: COMPOSER_MAX_PX }}
      />
      {viewer ? <ImageViewer images={viewer.images} index={viewer.index} onClose={() => setViewer(null)} /> : null}
    </section>
  );
}
