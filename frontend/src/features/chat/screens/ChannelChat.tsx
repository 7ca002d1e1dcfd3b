// The chat of a server's text channel (also the chat of a stream room): the
// newest page from the page-wide cache, older pages on scroll without a jump,
// live events, sending with replies and files, edits, deletions, reactions.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";

import { useAuth } from "../../../service/session/authContext";
import { unreadStore } from "../../../service/community/pageUnread";
import { realtimeClient } from "../../../service/realtime/RealtimeClient";
import { frameFields, holdTopics } from "../../../service/realtime/topics";
import { topicName } from "../../../service/routes";
import { channelMessageCache, channelPage, deleteChannelMessage, editChannelMessage, sendChannelMessage, toggleReaction } from "../api";
import { CHAT_TOPIC_RETRY_MS } from "../chatTimings";
import { applyChannelEvents } from "../liveEvents";
import { frameBatch } from "../../../lib/frameBatch";
import { isNearBottom, mergeMessages, messagePaging, removeMessage, replaceLoaded } from "../../../ui/messageHistory/paging";
import { reactionMethod, REACTION_FAILED_TEXT } from "../../../ui/messages/reactions";
import type { Attachment, Message } from "../../../service/messages/records";
import { startAudioPlayback } from "../../../ui/messages/audioPlayer";
import { useComposer } from "../../../ui/messages/useComposer";
import { Composer } from "../../../ui/messages/Composer";
import { ImageViewer } from "../../../ui/messages/ImageViewer";
import { type MessageActions } from "../../../ui/messages/MessageItem";
import { MessageList, type MessageListHandle } from "../../../ui/messages/MessageList";
import { useMessageHistory } from "../../../ui/messageHistory/useMessageHistory";
import "../../../ui/messages/chat.css";

export type ChannelChatProps = {
  channelId: string;
  channelName: string;
  canRead: boolean;
  canWrite: boolean;
  canAttachFiles: boolean;
  canManageMessages: boolean;
  plan: string;
};

const errorText = (e: unknown, fallback: string) => (e instanceof Error && e.message) || fallback;
const FILE_ACCEPT = "image/*,audio/*,.pdf,.txt,.log,.md,.zip";
const MAX_ROWS = 6;
const HIGHLIGHT_MS = 1800;
type ChannelEvent = Parameters<typeof applyChannelEvents>[1][number];

export function ChannelChat(props: ChannelChatProps) {
  const { channelId, canRead, canWrite, canAttachFiles, canManageMessages, plan } = props;
  const { user } = useAuth();
  const selfId = String(user?.id ?? "");
  const cache = channelMessageCache();
  const history = useMessageHistory<Message, MessageListHandle>(messagePaging);
  const { listRef, handleRef: list, messages, messagesRef, updateMessages, reset: resetHistory, showPage, settle } = history;
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState("");
  const [picker, setPicker] = useState("");
  const [viewer, setViewer] = useState<{ images: Attachment[]; index: number } | null>(null);
  const [highlight, setHighlight] = useState("");
  const channelRef = useRef(channelId);
  channelRef.current = channelId;

  const composer = useComposer({
    kind: "channel",
    canWrite,
    plan,
    canAttachFiles,
    messages,
    // A send belongs to the channel it was made in, whatever is open when it ends.
    send: async (content, replyToId, files) => {
      const target = channelId;
      const message = await sendChannelMessage(target, content, replyToId, files);
      cache.drop(target);
      if (channelRef.current !== target) return;
      updateMessages((current) => mergeMessages(current, [message]));
      list.current?.scrollToBottom();
    },
    saveEdit: async (id, content) => {
      const target = channelId;
      const next = await editChannelMessage(target, id, content);
      cache.drop(target);
      if (channelRef.current === target) updateMessages((current) => replaceLoaded(current, next));
    },
    describeError: errorText,
    showError: setError,
  });
  const { reset: resetComposer, replyTo, dropReplyTo, startEdit } = composer;

  // First page, read mark and live topic of the channel.
  useEffect(() => {
    resetHistory();
    setError("");
    resetComposer();
    setPicker("");
    setViewer(null);
    if (!canRead) {
      setLoading(false);
      return;
    }
    let alive = true;
    const fresh = cache.peekFresh(channelId);
    if (fresh) {
      showPage(fresh);
      setLoading(false);
    } else setLoading(true);
    cache.newestPage(channelId).then(
      (page) => {
        if (!alive) return;
        showPage(page);
        setLoading(false);
        settle();
      },
      (e) => {
        if (!alive) return;
        setLoading(false);
        setError(errorText(e, "Не удалось загрузить сообщения"));
      },
    );
    unreadStore().markChannelRead(channelId);
    if (selfId) void unreadStore().startUnreadTracking(selfId);

    // The events of one frame applied together: one list change, one render.
    const events = frameBatch<ChannelEvent>((batch) => {
      if (!alive) return;
      const el = listRef.current;
      const nearBottom = el ? isNearBottom(el) : true;
      const outcome = applyChannelEvents(messagesRef.current, batch, channelId, selfId);
      for (const id of outcome.deleted) dropReplyTo(id);
      if (!outcome.dropCache) return;
      cache.drop(channelId);
      if (outcome.markRead) unreadStore().markChannelRead(channelId);
      updateMessages(() => outcome.messages);
      if (outcome.created && nearBottom) list.current?.scrollToBottom();
    });
    // The channel's topic, opened again after a close or a failed subscribe.
    const topic = holdTopics(
      realtimeClient(),
      [topicName("channelMessages", { channelId })],
      () => (frame) => events.push({ channel_id: frame.channel_id, type: frame.type, data: frameFields(frame) }),
      (_, cause) => (cause === "closed" ? CHAT_TOPIC_RETRY_MS.afterClose : CHAT_TOPIC_RETRY_MS.afterFailure),
    );
    return () => {
      alive = false;
      events.cancel();
      topic.stop();
    };
  }, [channelId, canRead, cache, selfId, resetHistory, showPage, settle, resetComposer, updateMessages, dropReplyTo]);

  const loadOlder = () =>
    history.loadOlder(
      (before) => channelPage(channelId, before),
      (e) => setError(errorText(e, "Не удалось загрузить историю")),
    );

  const actions: MessageActions = useMemo(
    () => ({
      reply: replyTo,
      edit: startEdit,
      remove: async (m) => {
        try {
          await deleteChannelMessage(channelRef.current, m.id);
          cache.drop(channelRef.current);
          updateMessages((current) => removeMessage(current, m.id));
          dropReplyTo(m.id);
        } catch (e) {
          setError(errorText(e, "Не удалось удалить сообщение"));
        }
      },
      react: async (m, emoji) => {
        try {
          const next = await toggleReaction(channelRef.current, m.id, emoji, reactionMethod(m, emoji));
          cache.drop(channelRef.current);
          updateMessages((current) => replaceLoaded(current, next));
          setPicker("");
        } catch (e) {
          setError(errorText(e, REACTION_FAILED_TEXT));
        }
      },
      openImage: (_m, a) => {
        const images = messagesRef.current.flatMap((x) => x.attachments.filter((y) => y.kind === "image" || y.kind === "gif"));
        setViewer({ images, index: Math.max(0, images.indexOf(a)) });
      },
      listen: (a) => {
        const audio = messagesRef.current.flatMap((x) =>
          x.attachments.filter((y) => y.kind === "audio").map((y) => ({ attachment: y, message: x })),
        );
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
        setHighlight(id);
        setTimeout(() => setHighlight((h) => (h === id ? "" : h)), HIGHLIGHT_MS);
      },
    }),
    [cache, replyTo, dropReplyTo, startEdit, updateMessages],
  );

  const highlights = useMemo(() => new Set(highlight ? [highlight] : []), [highlight]);
  const togglePicker = useCallback((id: string) => setPicker((p) => (p === id ? "" : id)), []);

  if (!canRead) {
    return (
      <section className="vl-chat vl-chat-closed" data-part="channel-chat">
        <h2>История сообщений закрыта</h2>
        <p>Этот канал отображается в списке, но ваша роль не позволяет просматривать сообщения внутри него.</p>
      </section>
    );
  }

  return (
    <section className="vl-chat" data-part="channel-chat" data-channel-id={channelId}>
      {error ? (
        <p className="vl-error vl-chat-error" role="alert">
          {error}
        </p>
      ) : null}
      {history.loadingOlder ? <div className="vl-chat-note vl-chat-older">Подгружаем более ранние сообщения…</div> : null}
      <MessageList
        listRef={listRef}
        handleRef={list}
        messages={messages}
        selfId={selfId}
        variant="channel"
        canManage={canManageMessages}
        canReact={canRead}
        picker={picker}
        highlights={highlights}
        actions={actions}
        togglePicker={togglePicker}
        onScroll={() => void loadOlder()}
        note={loading && messages.length === 0 ? "Загрузка истории…" : ""}
      />
      <Composer
        composer={composer}
        placeholder={`Написать #${props.channelName}`}
        attachTitle={canAttachFiles ? "Открыть меню вложений" : "Вложения недоступны для вашей роли"}
        attachDisabled={!canAttachFiles}
        attachHints={{ image: "Превью, gif и изображения для чата", file: "Документ, архив или аудио с ограничениями" }}
        fileAccept={FILE_ACCEPT}
        acceptDrops
        grow={{ rows: MAX_ROWS }}
        locked={{ text: "У вас нет прав писать в этот канал.", title: "У вас нет права отправлять сообщения" }}
      />
      {viewer ? <ImageViewer images={viewer.images} index={viewer.index} onClose={() => setViewer(null)} /> : null}
    </section>
  );
}
