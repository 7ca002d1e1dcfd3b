// The direct-message chat of `/dm/<userId>`: the peer's profile and thread,
// the newest page and older pages without a jump, the thread's live events
// from the workspace, sending with replies and files, edits and deletions by
// the author, and the privacy screen when the peer takes no messages.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { useParams } from "react-router-dom";

import { errorRawMessage } from "../../../service/api/errors";
import { antiAbuseMessage, parseAntiAbuseError } from "../../../service/api/antiAbuse";
import { EVENTS } from "../../../service/contract";
import "../../../ui/messages/chat.css";
import { useAuth } from "../../../service/session/authContext";
import type { Attachment, Message } from "../../../service/messages/records";
import { mergeMessages, messagePaging, removeMessage, replaceLoaded } from "../../../ui/messageHistory/paging";
import { startAudioPlayback } from "../../../ui/messages/audioPlayer";
import { Composer } from "../../../ui/messages/Composer";
import { ImageViewer } from "../../../ui/messages/ImageViewer";
import type { MessageActions } from "../../../ui/messages/MessageItem";
import { MessageList, type MessageListHandle } from "../../../ui/messages/MessageList";
import { useComposer } from "../../../ui/messages/useComposer";
import { DmCallSlot } from "../../../ui/slots/voiceSlots";
import { useMessageHistory } from "../../../ui/messageHistory/useMessageHistory";
import * as api from "../api";
import { useDmWorkspace, type RealtimeFrame } from "../../../service/workspace/dmWorkspace";
import { applyThreadEvents, dmMessage, friendsOnlyRefusal, isPrivacyText, NEW_MESSAGE_HIGHLIGHT_MS, openFailureText, threadAfterMessage, UNREAD_HIGHLIGHT_MS, unreadOnOpen, type Author } from "../dmChat";
import type { Thread, UserProfile } from "../../../service/workspace/records";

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
  const history = useMessageHistory<Message, MessageListHandle>(messagePaging);
  const { listRef, handleRef: list, messages, messagesRef, updateMessages, showPage, settle, scrollToBottom } = history;
  const [loading, setLoading] = useState(true);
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
  const threadRef = useRef(thread);
  threadRef.current = thread;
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
        showPage(page);
        const merged = messagesRef.current;
        settle();
        highlightFor(unreadOnOpen(merged, opened, peerId), UNREAD_HIGHLIGHT_MS);
        const read = { ...opened, unread_count: 0, last_read_at: opened.last_message_at ?? opened.last_read_at ?? null };
        ws.upsertThread(read);
        setThread(read);
        api.markThreadRead(opened.id).catch(() => {});
      } catch (e) {
        if (!current) return;
        setError(openFailureText(readProfile, failureText(e, ""), errorRawMessage(e)));
      } finally {
        if (current) setLoading(false);
      }
    })();
    return () => {
      current = false;
    };
  }, [peerId, parse, highlightFor, showPage, settle, messagesRef]);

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
      updateMessages(() => outcome.messages);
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
  }, [threadId, peerId, highlightFor, dropReplyTo, updateMessages]);

  const loadOlder = () => {
    if (!threadId) return;
    void history.loadOlder(
      async (before) => parse(await api.listMessages(threadId, before)),
      (e) => setError(failureText(e, "Не удалось загрузить историю")),
    );
  };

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
      {history.loadingOlder ? <div className="vl-chat-note vl-chat-older">Подгружаем более ранние сообщения...</div> : null}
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
