// The chat of a server's text channel (also the chat of a stream room): the
// newest page from the page-wide cache, older pages on scroll without a jump,
// live events, sending with replies and files, edits, deletions, reactions.
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type ClipboardEvent, type DragEvent, type KeyboardEvent } from "react";

import { useAuth } from "../../auth/AuthProvider";
import { unreadStore } from "../../servers/api";
import { realtimeClient } from "../../../service/realtime/RealtimeClient";
import { topicName } from "../../../service/routes";
import { leaveTopic, parseRealtimeEvent, type TopicSubscription } from "../../servers/realtimePort";
import { Dialog } from "../../servers/screens/Dialog";
import { channelMessageCache, channelPage, deleteChannelMessage, editChannelMessage, sendChannelMessage, toggleReaction } from "../api";
import { CHAT_TOPIC_RETRY_MS } from "../chatTimings";
import { canvasImageCodec, prepareImageForUpload } from "../imageRecompress";
import { applyChannelEvent } from "../liveEvents";
import { anchoredScrollTop, isNearBottom, mergeMessages, olderPageAnchor, pageHasMore, removeMessage } from "../paging";
import { reactionMethod, REACTION_FAILED_TEXT, QUICK_EMOJI } from "../reactions";
import type { Attachment, Message } from "../records";
import { errorRawMessage, errorStatus } from "../../../service/api/errors";
import {
  addChosenFiles,
  CHAT_BUSY_TEXT,
  attachmentLimitError,
  canSendMessage,
  CHANNEL_FILE_DIALOG_DEFAULT,
  FILE_DIALOG_TITLE,
  sendFailure,
} from "../sendRules";
import { startAudioPlayback } from "../audioPlayer";
import { ImageViewer } from "./ImageViewer";
import { type MessageActions } from "./MessageItem";
import { MessageEditor, MessageList, ReplyBar } from "./MessageList";
import "./chat.css";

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
const IMAGE_ACCEPT = "image/*";
const FILE_ACCEPT = "image/*,audio/*,.pdf,.txt,.log,.md,.zip";
const MAX_ROWS = 6;
const HIGHLIGHT_MS = 1800;

// Every chosen file recompressed when it is an image; the first failure stops.
async function prepareFiles(files: File[]): Promise<{ files: File[]; error: string | null }> {
  const out: File[] = [];
  for (const file of files) {
    const prepared = await prepareImageForUpload(file, canvasImageCodec);
    if (!prepared.ok) return { files: [], error: prepared.error };
    out.push(prepared.file);
  }
  return { files: out, error: null };
}

function isTypingTarget(target: EventTarget | null): boolean {
  const el = target as HTMLElement | null;
  if (!el || !el.tagName) return false;
  return /^(INPUT|TEXTAREA|SELECT|BUTTON|A)$/.test(el.tagName) || el.isContentEditable;
}

export function ChannelChat(props: ChannelChatProps) {
  const { channelId, canRead, canWrite, canAttachFiles, canManageMessages, plan } = props;
  const { user } = useAuth();
  const selfId = String(user?.id ?? "");
  const cache = channelMessageCache();
  const [messages, setMessages] = useState<Message[]>([]);
  const [hasMore, setHasMore] = useState(false);
  const [loading, setLoading] = useState(true);
  const [loadingOlder, setLoadingOlder] = useState(false);
  const [error, setError] = useState("");
  const [text, setText] = useState("");
  const [reply, setReply] = useState<Message | null>(null);
  const [files, setFiles] = useState<File[]>([]);
  const [sending, setSending] = useState(false);
  const [editing, setEditing] = useState<{ id: string; text: string } | null>(null);
  const [fileDialog, setFileDialog] = useState("");
  const [picker, setPicker] = useState("");
  const [attachMenu, setAttachMenu] = useState(false);
  const [emojiMenu, setEmojiMenu] = useState(false);
  const [dropActive, setDropActive] = useState(false);
  const [viewer, setViewer] = useState<{ images: Attachment[]; index: number } | null>(null);
  const [highlight, setHighlight] = useState("");
  const listRef = useRef<HTMLDivElement>(null);
  const composerRef = useRef<HTMLTextAreaElement>(null);
  const imageInput = useRef<HTMLInputElement>(null);
  const fileInput = useRef<HTMLInputElement>(null);
  const messagesRef = useRef(messages);
  messagesRef.current = messages;
  // Before older messages are prepended: the offsets, and the message then first in the list.
  const pendingAnchor = useRef<{ scrollTop: number; scrollHeight: number; id: string; top: number } | null>(null);
  const stickAfterRender = useRef(false);
  const channelRef = useRef(channelId);
  channelRef.current = channelId;

  const scrollToBottom = useCallback(() => {
    const el = listRef.current;
    if (el) el.scrollTop = el.scrollHeight;
  }, []);

  // First page, read mark and live topic of the channel.
  useEffect(() => {
    setMessages([]);
    setHasMore(false);
    setError("");
    setText("");
    setReply(null);
    setFiles([]);
    setEditing(null);
    setPicker("");
    setViewer(null);
    listRef.current?.removeAttribute("data-settled");
    if (!canRead) {
      setLoading(false);
      return;
    }
    let alive = true;
    const fresh = cache.peekFresh(channelId);
    if (fresh) {
      setMessages(mergeMessages([], fresh));
      setHasMore(pageHasMore(fresh));
      setLoading(false);
    } else setLoading(true);
    const settle = () => {
      scrollToBottom();
      requestAnimationFrame(() => {
        scrollToBottom();
        requestAnimationFrame(scrollToBottom);
      });
      setTimeout(() => {
        if (!alive) return;
        scrollToBottom();
        listRef.current?.setAttribute("data-settled", "true");
      }, 120);
    };
    cache.newestPage(channelId).then(
      (page) => {
        if (!alive) return;
        setMessages((current) => mergeMessages(current, page));
        setHasMore(pageHasMore(page));
        setLoading(false);
        stickAfterRender.current = true;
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

    // The channel's topic, opened again after a close or a failed subscribe.
    const topic = topicName("channelMessages", { channelId });
    let handle: TopicSubscription | null = null;
    let retry: ReturnType<typeof setTimeout> | null = null;
    const open = () => {
      retry = null;
      realtimeClient()
        .subscribe(topic, {
          onMessage: (m) => {
            const event = parseRealtimeEvent(m.data);
            if (!event || !alive) return;
            const el = listRef.current;
            const nearBottom = el ? isNearBottom(el) : true;
            const outcome = applyChannelEvent(messagesRef.current, event, channelId, selfId);
            if (!outcome) return;
            if (outcome.dropCache) cache.drop(channelId);
            if (outcome.markRead) unreadStore().markChannelRead(channelId);
            if (outcome.created && nearBottom) stickAfterRender.current = true;
            setMessages(outcome.messages);
          },
          onClose: () => {
            handle = null;
            if (alive && !retry) retry = setTimeout(open, CHAT_TOPIC_RETRY_MS.afterClose);
          },
        })
        .then(
          (h) => {
            if (alive) handle = h;
            else leaveTopic(h, topic);
          },
          () => {
            if (alive && !retry) retry = setTimeout(open, CHAT_TOPIC_RETRY_MS.afterFailure);
          },
        );
    };
    open();
    return () => {
      alive = false;
      if (retry) clearTimeout(retry);
      if (handle) leaveTopic(handle, topic);
    };
  }, [channelId, canRead, cache, selfId, scrollToBottom]);

  // Older pages keep the view where it was; new messages near the bottom keep it there.
  useLayoutEffect(() => {
    const el = listRef.current;
    if (!el) return;
    if (pendingAnchor.current) {
      const anchor = pendingAnchor.current;
      el.scrollTop = anchoredScrollTop(anchor, el.scrollHeight);
      // Day and author headings above it may have moved; the message itself stays put.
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
    if (!el) return;
    const anchor = olderPageAnchor({ scrollTop: el.scrollTop, hasMore, loading: loadingOlder, messages: messagesRef.current });
    if (!anchor) return;
    const asked = channelId;
    setLoadingOlder(true);
    try {
      const page = await channelPage(channelId, anchor);
      if (asked !== channelRef.current) return;
      const view = listRef.current;
      const first = view?.querySelector(`[data-message-id="${CSS.escape(anchor)}"]`);
      if (view) {
        const top = first ? first.getBoundingClientRect().top - view.getBoundingClientRect().top : 0;
        pendingAnchor.current = { scrollTop: view.scrollTop, scrollHeight: view.scrollHeight, id: anchor, top };
      }
      setMessages((current) => mergeMessages(current, page));
      setHasMore(pageHasMore(page));
    } catch (e) {
      if (asked === channelRef.current) setError(errorText(e, "Не удалось загрузить историю"));
    } finally {
      if (asked === channelRef.current) setLoadingOlder(false);
    }
  }, [channelId, hasMore, loadingOlder]);

  // A printable key outside any field starts typing in the composer.
  useEffect(() => {
    if (!canWrite) return;
    const onKey = (event: globalThis.KeyboardEvent) => {
      if (event.ctrlKey || event.altKey || event.metaKey || event.key.length !== 1) return;
      if (isTypingTarget(event.target) || isTypingTarget(document.activeElement)) return;
      const composer = composerRef.current;
      if (!composer) return;
      composer.focus();
      if (composer.value === "") {
        event.preventDefault();
        setText(event.key);
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [canWrite]);

  const chooseFiles = (chosen: File[]) => {
    if (chosen.length === 0) return;
    const result = addChosenFiles(files, chosen, { kind: "channel", plan, canAttach: canAttachFiles });
    setFiles(result.files);
    if (result.dialog) setFileDialog(result.dialog || "Не удалось прикрепить файл к сообщению.");
    setAttachMenu(false);
  };

  // Losing the attach right closes the menus and drops the selection.
  useEffect(() => {
    if (!canAttachFiles) {
      setAttachMenu(false);
      setFiles([]);
    }
  }, [canAttachFiles]);

  const send = async () => {
    if (!canSendMessage(text, files.length, canWrite, sending)) return;
    setSending(true);
    setError("");
    try {
      const prepared = await prepareFiles(files);
      if (prepared.error) {
        setFileDialog(prepared.error);
        return;
      }
      const limit = attachmentLimitError(prepared.files, "channel", plan);
      if (limit) {
        setFiles([]);
        setFileDialog(limit);
        return;
      }
      const message = await sendChannelMessage(channelId, text.trim(), reply?.id ?? null, prepared.files);
      cache.drop(channelId);
      stickAfterRender.current = true;
      setMessages((current) => mergeMessages(current, [message]));
      setText("");
      setReply(null);
      setFiles([]);
    } catch (e) {
      // The service's own text and status count too: the shown message may be a translation.
      const shown = e instanceof Error ? e.message : "";
      const probe = sendFailure([shown, errorRawMessage(e), errorStatus(e) ?? ""].join(" "), "channel");
      const failure = probe.kind === "file-dialog" ? { kind: probe.kind, text: shown || errorRawMessage(e) } : probe.text === CHAT_BUSY_TEXT ? probe : sendFailure(shown, "channel");
      if (failure.kind === "file-dialog") {
        setFiles([]);
        setFileDialog(failure.text);
      } else setError(failure.text);
    } finally {
      setSending(false);
    }
  };

  const actions: MessageActions = useMemo(
    () => ({
      reply: (m) => {
        setReply(m);
        requestAnimationFrame(() => {
          const c = composerRef.current;
          if (!c) return;
          c.focus();
          c.setSelectionRange(c.value.length, c.value.length);
        });
      },
      edit: (m) => setEditing({ id: m.id, text: m.content }),
      remove: async (m) => {
        try {
          await deleteChannelMessage(channelRef.current, m.id);
          cache.drop(channelRef.current);
          setMessages((current) => removeMessage(current, m.id));
          setReply((r) => (r?.id === m.id ? null : r));
        } catch (e) {
          setError(errorText(e, "Не удалось удалить сообщение"));
        }
      },
      react: async (m, emoji) => {
        try {
          const next = await toggleReaction(channelRef.current, m.id, emoji, reactionMethod(m, emoji));
          cache.drop(channelRef.current);
          setMessages((current) => mergeMessages(current, [next]));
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
        const el = listRef.current?.querySelector(`[data-message-id="${CSS.escape(id)}"]`);
        if (!el) return;
        el.scrollIntoView({ behavior: "smooth", block: "center" });
        setHighlight(id);
        setTimeout(() => setHighlight((h) => (h === id ? "" : h)), HIGHLIGHT_MS);
      },
    }),
    [cache],
  );

  const saveEdit = async () => {
    if (!editing) return;
    const original = messagesRef.current.find((m) => m.id === editing.id);
    const trimmed = editing.text.trim();
    if (!trimmed && !original?.attachments.length) return;
    try {
      const next = await editChannelMessage(channelId, editing.id, trimmed);
      cache.drop(channelId);
      setMessages((current) => mergeMessages(current, [next]));
      setEditing(null);
    } catch (e) {
      setError(errorText(e, "Не удалось сохранить сообщение"));
    }
  };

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

  const lines = Math.min(MAX_ROWS, Math.max(1, text.split("\n").length));
  const editingMessage = editing ? messages.find((m) => m.id === editing.id) : null;

  return (
    <section className="vl-chat" data-part="channel-chat" data-channel-id={channelId}>
      {error ? (
        <p className="vl-error vl-chat-error" role="alert">
          {error}
        </p>
      ) : null}
      {loadingOlder ? <div className="vl-chat-note vl-chat-older">Подгружаем более ранние сообщения…</div> : null}
      <MessageList
        listRef={listRef}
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
      {editing ? (
        <MessageEditor
          text={editing.text}
          hasAttachments={!!editingMessage && editingMessage.attachments.length > 0}
          onChange={(t) => setEditing({ ...editing, text: t })}
          onSave={() => void saveEdit()}
          onCancel={() => setEditing(null)}
        />
      ) : null}
      {reply ? <ReplyBar reply={reply} onCancel={() => setReply(null)} /> : null}
      {canWrite ? (
        <div
          className={`vl-composer${dropActive ? " is-drop" : ""}`}
          onDragOver={(e: DragEvent) => {
            e.preventDefault();
            setDropActive(true);
          }}
          onDragLeave={() => setDropActive(false)}
          onDrop={(e: DragEvent) => {
            e.preventDefault();
            setDropActive(false);
            chooseFiles([...e.dataTransfer.files]);
          }}
        >
          {dropActive ? (
            <div className="vl-drop-hint">
              <strong>Отпустите, чтобы прикрепить</strong>
              <span>Изображения, GIF, аудио и файлы появятся в сообщении</span>
            </div>
          ) : null}
          {files.length > 0 ? (
            <ul className="vl-chosen-files" data-count={files.length}>
              {files.map((f, i) => (
                <li key={`${f.name}-${i}`}>{f.name}</li>
              ))}
            </ul>
          ) : null}
          <div className="vl-composer-row">
            <button
              type="button"
              name="attach"
              disabled={!canAttachFiles}
              title={canAttachFiles ? "Открыть меню вложений" : "Вложения недоступны для вашей роли"}
              onClick={() => setAttachMenu((o) => !o)}
            >
              +
            </button>
            {attachMenu ? (
              <div className="vl-attach-menu" data-menu="attach">
                <button type="button" onClick={() => imageInput.current?.click()}>
                  <strong>Изображение или GIF</strong>
                  <small>Превью, gif и изображения для чата</small>
                </button>
                <button type="button" onClick={() => fileInput.current?.click()}>
                  <strong>Файл</strong>
                  <small>Документ, архив или аудио с ограничениями</small>
                </button>
              </div>
            ) : null}
            <input ref={imageInput} type="file" name="chat-images" multiple accept={IMAGE_ACCEPT} hidden onChange={(e) => {
              chooseFiles([...(e.target.files ?? [])]);
              e.target.value = "";
            }} />
            <input ref={fileInput} type="file" name="chat-files" multiple accept={FILE_ACCEPT} hidden onChange={(e) => {
              chooseFiles([...(e.target.files ?? [])]);
              e.target.value = "";
            }} />
            <textarea
              ref={composerRef}
              name="chat-composer"
              rows={lines}
              value={text}
              placeholder={`Написать #${props.channelName}`}
              onChange={(e) => setText(e.target.value)}
              onPaste={(e: ClipboardEvent) => {
                const list = [...e.clipboardData.files];
                const picked = list.length > 0 ? list : [...e.clipboardData.items].flatMap((it) => (it.kind === "file" && it.getAsFile() ? [it.getAsFile()!] : []));
                if (picked.length > 0) {
                  e.preventDefault();
                  chooseFiles(picked);
                }
              }}
              onKeyDown={(e: KeyboardEvent) => {
                if (e.key === "Enter" && !e.shiftKey) {
                  e.preventDefault();
                  void send();
                }
              }}
            />
            <button type="button" title="Эмодзи" onClick={() => setEmojiMenu((o) => !o)}>
              ☺
            </button>
            {emojiMenu ? (
              <div className="vl-emoji-picker" data-menu="emoji">
                {QUICK_EMOJI.map((e) => (
                  <button type="button" key={e} onClick={() => setText((t) => t + e)}>
                    {e}
                  </button>
                ))}
              </div>
            ) : null}
            <button type="button" name="send" disabled={!canSendMessage(text, files.length, canWrite, sending)} onClick={() => void send()}>
              Отправить
            </button>
          </div>
        </div>
      ) : (
        <div className="vl-composer vl-composer-locked" title="У вас нет права отправлять сообщения">
          У вас нет прав писать в этот канал.
        </div>
      )}
      <Dialog open={!!fileDialog} title={FILE_DIALOG_TITLE} name="file-problem" onClose={() => setFileDialog("")}>
        <p data-field="file-problem">{fileDialog || CHANNEL_FILE_DIALOG_DEFAULT}</p>
        <button type="button" className="vl-button-primary" onClick={() => setFileDialog("")}>
          Понятно
        </button>
      </Dialog>
      {viewer ? <ImageViewer images={viewer.images} index={viewer.index} onClose={() => setViewer(null)} /> : null}
    </section>
  );
}
