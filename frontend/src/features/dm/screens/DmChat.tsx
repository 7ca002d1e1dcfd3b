// The direct-message chat of `/dm/<userId>`: the peer's profile and thread,
// the newest page and older pages without a jump, the thread's live events
// from the workspace, sending with replies and files, edits and deletions by
// the author, and the privacy screen when the peer takes no messages.
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { useParams } from "react-router-dom";

import { errorRawMessage } from "../../../service/api/errors";
import { antiAbuseMessage, parseAntiAbuseError } from "../../../service/api/antiAbuse";
import { EVENTS } from "../../../service/contract";
import { useAuth } from "../../auth";
import { Composer, ImageViewer, mergeMessages, mergePage, MessageList, olderPageAnchor, pageHasMore, removeMessage, replaceLoaded, startAudioPlayback, useComposer, type Attachment, type Message, type MessageActions, type MessageListHandle } from "../../chat";
import "../../chat/screens/chat.css";
import { DmCallSlot } from "../../voice";
import * as api from "../api";
import { useDmWorkspace, type RealtimeFrame } from "../DmWorkspaceProvider";
import { applyThreadEvents, dmMessage, friendsOnlyRefusal, isPrivacyText, NEW_MESSAGE_HIGHLIGHT_MS, openFailureText, threadAfterMessage, UNREAD_HIGHLIGHT_MS, unreadOnOpen, type Author } from "../dmChat";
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

// Direct messages have no reactions to pick.
const noPicker = () => undefined;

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
  // The highlighted messages: one set changed in place by what arrives or
  // ends, and a render asked for, so that a flood costs its own messages
  // only, never a copy of all that are lit.
  const highlights = useRef(new Set<string>()).current;
  const [, setHighlightsChanged] = useState(0);
  const setHighlighted = useCallback(
    (ids: readonly string[], on: boolean) => {
      for (const id of ids) {
        if (on) highlights.add(id);
        else highlights.delete(id);
      }
      setHighlightsChanged((n) => n + 1);
    },
    [highlights],
  );
  const listRef = useRef<HTMLDivElement>(null);
  const messagesRef = useRef(messages);
  messagesRef.current = messages;
  // Changes other than the thread events' go through here: the list the
  // events' frame builds on is the list as last changed, not as last drawn,
  // so a change made between a frame's events and the next render is kept.
  const updateMessages = useCallback((update: (current: Message[]) => Message[]) => {
    messagesRef.current = update(messagesRef.current);
    setMessages(messagesRef.current);
  }, []);
  const threadRef = useRef(thread);
  threadRef.current = thread;
  const list = useRef<MessageListHandle>(null);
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
    setHighlighted(ids, true);
    setTimeout(() => {
      if (alive.current) setHighlighted(ids, false);
    }, ms);
  }, [setHighlighted]);

  const scrollToBottom = useCallback(() => list.current?.scrollToBottom(), []);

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
        // Messages that came live while the page loaded stay.
        updateMessages((current) => mergePage(current, page));
        const merged = messagesRef.current;
        setHasMore(pageHasMore(page));
        scrollToBottom();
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
  }, [peerId, parse, highlightFor, scrollToBottom, updateMessages]);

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
      updateMessages((current) => mergeMessages(current, [message]));
      scrollToBottom();
      const next = threadAfterMessage(threadRef.current ?? thread, message);
      setThread(next);
      workspaceRef.current.upsertThread(next);
    },
    saveEdit: async (id, content) => {
      if (!thread) return;
      const next = dmMessage(await api.editMessage(thread.id, id, content), authorsRef.current);
      if (next) updateMessages((current) => replaceLoaded(current, next));
    },
    describeError: failureText,
    showError: setError,
  });
  const { replyTo, dropReplyTo, startEdit } = composer;

  // The thread's live events from the workspace's subscription, which hands
  // on a frame's worth at once: they are applied together, with one read
  // mark and one preview update for all the new messages among them.
  useEffect(() => {
    if (!threadId) return;
    let pending: RealtimeFrame[] = [];
    let live = true;
    const apply = () => {
      const frames = pending;
      pending = [];
      if (!live || frames.length === 0) return;
      const outcome = applyThreadEvents(messagesRef.current, frames, authorsRef.current);
      messagesRef.current = outcome.messages;
      setMessages(outcome.messages);
      for (const id of outcome.deleted) dropReplyTo(id);
      if (outcome.created.length === 0) return;
      list.current?.scrollToBottom();
      workspaceRef.current.markThreadReadSoon(threadId);
      highlightFor(outcome.created.filter((m) => m.author_id === peerId).map((m) => m.id), NEW_MESSAGE_HIGHLIGHT_MS);
      const known = threadRef.current;
      if (known) {
        const next = threadAfterMessage(known, outcome.created[outcome.created.length - 1]);
        threadRef.current = next;
        setThread(next);
        // After the workspace's own handling of the same events.
        queueMicrotask(() => workspaceRef.current.upsertThread(next));
      }
    };
    const stop = workspaceRef.current.subscribeThreadEvents(threadId, (frame: RealtimeFrame) => {
      const types: string[] = [EVENTS.dmMessageCreated, EVENTS.dmMessageUpdated, EVENTS.dmMessageDeleted];
      if (!types.includes(frame.type) || !frame.data || typeof frame.data !== "object") return;
      if (pending.length === 0) queueMicrotask(apply);
      pending.push(frame);
    });
    return () => {
      live = false;
      stop();
    };
  }, [threadId, peerId, highlightFor, dropReplyTo]);

  const loadOlder = useCallback(async () => {
    const el = listRef.current;
    if (!el || !threadId) return;
    const anchor = olderPageAnchor({ scrollTop: el.scrollTop, hasMore, loading: olderRunning.current, messages: messagesRef.current });
    if (!anchor) return;
    const before = messagesRef.current;
    olderRunning.current = true;
    setLoadingOlder(true);
    try {
      const page = parse(await api.listMessages(threadId, anchor));
      if (!alive.current) return;
      updateMessages((current) => mergePage(current, page));
      setHasMore(pageHasMore(page));
    } catch (e) {
      if (alive.current) setError(failureText(e, "Не удалось загрузить историю"));
    } finally {
      if (alive.current && messagesRef.current !== before) olderSettling.current = true;
      else olderRunning.current = false;
      if (alive.current) setLoadingOlder(false);
    }
  }, [threadId, hasMore, parse, updateMessages]);

  const actions: MessageActions = useMemo(
    () => ({
      reply: replyTo,
      edit: startEdit,
      remove: async (m) => {
        const id = threadRef.current?.id;
        if (!id) return;
        try {
          await api.deleteMessage(id, m.id);
          updateMessages((current) => removeMessage(current, m.id));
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
        if (!list.current?.scrollToMessage(id)) return;
        setHighlighted([id], true);
        setTimeout(() => {
          if (alive.current) setHighlighted([id], false);
        }, NEW_MESSAGE_HIGHLIGHT_MS);
      },
    }),
    [replyTo, dropReplyTo, startEdit, updateMessages, setHighlighted],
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
        handleRef={list}
        messages={messages}
        selfId={selfId}
        variant="dm"
        canManage={false}
        canReact={false}
        picker=""
        highlights={highlights}
        actions={actions}
        togglePicker={noPicker}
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
