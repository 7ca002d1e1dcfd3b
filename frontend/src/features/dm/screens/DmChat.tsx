// The direct-message chat of `/dm/<userId>`: the peer's profile and thread,
// the newest page and older pages without a jump, the thread's live events
// from the workspace, sending with replies and files, edits and deletions by
// the author, and the privacy screen when the peer takes no messages.
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type ClipboardEvent, type KeyboardEvent } from "react";
import { useParams } from "react-router-dom";

import { errorRawMessage, errorStatus } from "../../../service/api/errors";
import { antiAbuseMessage, parseAntiAbuseError } from "../../../service/api/antiAbuse";
import { EVENTS } from "../../../service/contract";
import { useAuth } from "../../auth/AuthProvider";
import { startAudioPlayback } from "../../chat/audioPlayer";
import { canvasImageCodec, prepareImageForUpload } from "../../chat/imageRecompress";
import { anchoredScrollTop, mergeMessages, olderPageAnchor, pageHasMore, removeMessage } from "../../chat/paging";
import { QUICK_EMOJI } from "../../chat/reactions";
import type { Attachment, Message } from "../../chat/records";
import { addChosenFiles, attachmentLimitError, canSendMessage, CHAT_BUSY_TEXT, DM_FILE_DIALOG_DEFAULT, FILE_DIALOG_TITLE, sendFailure } from "../../chat/sendRules";
import { ImageViewer } from "../../chat/screens/ImageViewer";
import type { MessageActions } from "../../chat/screens/MessageItem";
import { MessageEditor, MessageList, ReplyBar } from "../../chat/screens/MessageList";
import "../../chat/screens/chat.css";
import { Dialog } from "../../servers/screens/Dialog";
import { DmCallSlot } from "../../voice/screens/DmCallView";
import * as api from "../api";
import { useDmWorkspace, type RealtimeFrame } from "../DmWorkspaceProvider";
import { dmMessage, friendsOnlyRefusal, isPrivacyText, NEW_MESSAGE_HIGHLIGHT_MS, openFailureText, threadAfterMessage, UNREAD_HIGHLIGHT_MS, unreadOnOpen, type Author } from "../dmChat";
import type { Thread, UserProfile } from "../records";

const COMPOSER_MAX_PX = 130;
const FILE_FALLBACK = "Не удалось загрузить файл, потому что он превышает лимит 5 MB.";

// The shown text of a failure: the anti-abuse text, else the message.
function failureText(e: unknown, fallback: string): string {
  if (parseAntiAbuseError(e)) return antiAbuseMessage(e);
  return (e instanceof Error && e.message) || fallback;
}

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
  const [text, setText] = useState("");
  const [reply, setReply] = useState<Message | null>(null);
  const [files, setFiles] = useState<File[]>([]);
  const [sending, setSending] = useState(false);
  const [editing, setEditing] = useState<{ id: string; text: string } | null>(null);
  const [fileDialog, setFileDialog] = useState("");
  const [attachMenu, setAttachMenu] = useState(false);
  const [emojiMenu, setEmojiMenu] = useState(false);
  const [viewer, setViewer] = useState<{ images: Attachment[]; index: number } | null>(null);
  const [highlights, setHighlights] = useState<ReadonlySet<string>>(new Set());
  const listRef = useRef<HTMLDivElement>(null);
  const composerRef = useRef<HTMLTextAreaElement>(null);
  const imageInput = useRef<HTMLInputElement>(null);
  const fileInput = useRef<HTMLInputElement>(null);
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

  // The thread's live events from the workspace's subscription.
  const threadId = thread?.id ?? "";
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
        setReply((r) => (r?.id === id ? null : r));
      }
    });
  }, [threadId, peerId, highlightFor]);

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

  const privacyBlocked = !!friendsOnlyRefusal(profile) || isPrivacyText(error);
  const canWrite = !!threadId && !privacyBlocked;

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

  // The composer grows with its text up to its limit.
  useLayoutEffect(() => {
    const c = composerRef.current;
    if (!c) return;
    c.style.height = "auto";
    c.style.height = `${Math.min(COMPOSER_MAX_PX, c.scrollHeight)}px`;
  }, [text]);

  const chooseFiles = (chosen: File[]) => {
    if (chosen.length === 0) return;
    const result = addChosenFiles(files, chosen, { kind: "dm" });
    setFiles(result.files);
    if (result.dialog) setFileDialog(result.dialog || FILE_FALLBACK);
    setAttachMenu(false);
  };

  const send = async () => {
    if (!canSendMessage(text, files.length, canWrite, sending) || !thread) return;
    const refusal = friendsOnlyRefusal(profile);
    if (refusal) {
      setError(refusal);
      return;
    }
    setSending(true);
    setError("");
    try {
      const prepared = await prepareFiles(files);
      if (prepared.error) {
        setFileDialog(prepared.error);
        return;
      }
      const limit = attachmentLimitError(prepared.files, "dm", null);
      if (limit) {
        setFiles([]);
        setFileDialog(limit);
        return;
      }
      const raw = await api.sendMessage(thread.id, { content: text.trim(), replyToId: reply?.id ?? null, files: prepared.files });
      const message = dmMessage(raw, authorsRef.current);
      if (!alive.current) return;
      if (message) {
        stickAfterRender.current = true;
        setMessages((current) => mergeMessages(current, [message]));
        const next = threadAfterMessage(threadRef.current ?? thread, message);
        setThread(next);
        workspaceRef.current.upsertThread(next);
      }
      setText("");
      setReply(null);
      setFiles([]);
    } catch (e) {
      const shown = failureText(e, "");
      const probe = sendFailure([shown, errorRawMessage(e), errorStatus(e) ?? ""].join(" "), "dm");
      const failure = probe.kind === "file-dialog" ? { kind: probe.kind, text: shown || errorRawMessage(e) } : probe.text === CHAT_BUSY_TEXT ? probe : sendFailure(shown, "dm");
      if (failure.kind === "file-dialog") {
        setFiles([]);
        setFileDialog(failure.text);
      } else setError(failure.text);
    } finally {
      if (alive.current) setSending(false);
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
        const id = threadRef.current?.id;
        if (!id) return;
        try {
          await api.deleteMessage(id, m.id);
          setMessages((current) => removeMessage(current, m.id));
          setReply((r) => (r?.id === m.id ? null : r));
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
    [],
  );

  const saveEdit = async () => {
    if (!editing || !thread) return;
    const original = messagesRef.current.find((m) => m.id === editing.id);
    const trimmed = editing.text.trim();
    if (!trimmed && !original?.attachments.length) return;
    try {
      const next = dmMessage(await api.editMessage(thread.id, editing.id, trimmed), authorsRef.current);
      if (next) setMessages((current) => mergeMessages(current, [next]));
      setEditing(null);
    } catch (e) {
      setError(failureText(e, "Не удалось сохранить сообщение"));
    }
  };

  const editingMessage = editing ? messages.find((m) => m.id === editing.id) : null;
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
      <div className="vl-composer">
        {files.length > 0 ? (
          <ul className="vl-chosen-files" data-count={files.length}>
            {files.map((f, i) => (
              <li key={`${f.name}-${i}`}>{f.name}</li>
            ))}
          </ul>
        ) : null}
        <div className="vl-composer-row">
          <button type="button" name="attach" title="Прикрепить" disabled={!canWrite} onClick={() => setAttachMenu((o) => !o)}>
            +
          </button>
          {attachMenu ? (
            <div className="vl-attach-menu" data-menu="attach">
              <button type="button" onClick={() => imageInput.current?.click()}>
                <strong>Изображение или GIF</strong>
                <small>Отправить картинку или gif в личный чат</small>
              </button>
              <button type="button" onClick={() => fileInput.current?.click()}>
                <strong>Файл</strong>
                <small>Документ, архив или любой другой файл</small>
              </button>
            </div>
          ) : null}
          <input ref={imageInput} type="file" name="chat-images" multiple accept="image/*" hidden onChange={(e) => {
            chooseFiles([...(e.target.files ?? [])]);
            e.target.value = "";
          }} />
          <input ref={fileInput} type="file" name="chat-files" multiple hidden onChange={(e) => {
            chooseFiles([...(e.target.files ?? [])]);
            e.target.value = "";
          }} />
          <textarea
            ref={composerRef}
            name="chat-composer"
            rows={1}
            value={text}
            disabled={!canWrite}
            style={{ maxHeight: COMPOSER_MAX_PX }}
            placeholder={`Написать ${peerNickname || "сообщение"}`}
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
      <Dialog open={!!fileDialog} title={FILE_DIALOG_TITLE} name="file-problem" onClose={() => setFileDialog("")}>
        <p data-field="file-problem">{fileDialog || DM_FILE_DIALOG_DEFAULT}</p>
        <button type="button" className="vl-button-primary" onClick={() => setFileDialog("")}>
          Понятно
        </button>
      </Dialog>
      {viewer ? <ImageViewer images={viewer.images} index={viewer.index} onClose={() => setViewer(null)} /> : null}
    </section>
  );
}
