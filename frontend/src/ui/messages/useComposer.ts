// The state of a chat's message composer, shared by the channel chat and the
// direct-message chat: text, reply, chosen files, the message being edited,
// the menus and the file dialog, with the send and save rules of both chats.
// The chat itself keeps the messages and says how a message goes out.
import { useCallback, useEffect, useRef, useState } from "react";

import { errorRawMessage, errorStatus } from "../../service/api/errors";
import { canvasImageCodec, prepareImageForUpload } from "./imageRecompress";
import { remainingAfterSend } from "./composerDraft";
import type { Message } from "../../service/messages/records";
import { addChosenFiles, attachmentLimitError, canSendMessage, CHAT_BUSY_TEXT, sendFailure, type ChatKind } from "./sendRules";

const CHOOSE_FALLBACK: Record<ChatKind, string> = {
  channel: "Не удалось прикрепить файл к сообщению.",
  dm: "Не удалось загрузить файл, потому что он превышает лимит 5 MB.",
};

export type ComposerOptions = {
  kind: ChatKind;
  canWrite: boolean;
  /** The server's plan and the attach right (channel chat only). */
  plan?: unknown;
  canAttachFiles?: boolean;
  /** The loaded messages, for the attachments of the one being edited. */
  messages: readonly Message[];
  /** A reason the message may not go at all, checked before anything is sent. */
  refusal?: () => string | null;
  send: (content: string, replyToId: string | null, files: File[]) => Promise<void>;
  saveEdit: (id: string, content: string) => Promise<void>;
  /** The shown text of a failure, or the fallback. */
  describeError: (e: unknown, fallback: string) => string;
  /** Shows a text on the chat's error line ("" clears it). */
  showError: (text: string) => void;
};

export type ComposerState = ReturnType<typeof useComposer>;

// Every chosen file recompressed when it is an image; the first failure
// stops, naming the file that failed.
async function prepareFiles(files: File[]): Promise<{ files: File[]; error: string | null; failed: File | null }> {
  const out: File[] = [];
  for (const file of files) {
    const prepared = await prepareImageForUpload(file, canvasImageCodec);
    if (!prepared.ok) return { files: [], error: prepared.error, failed: file };
    out.push(prepared.file);
  }
  return { files: out, error: null, failed: null };
}

function isTypingTarget(target: EventTarget | null): boolean {
  const el = target as HTMLElement | null;
  if (!el || !el.tagName) return false;
  return /^(INPUT|TEXTAREA|SELECT|BUTTON|A)$/.test(el.tagName) || el.isContentEditable;
}

export function useComposer(options: ComposerOptions) {
  const { kind, canWrite, canAttachFiles } = options;
  const [text, setText] = useState("");
  const [reply, setReply] = useState<Message | null>(null);
  const [files, setFiles] = useState<File[]>([]);
  const [sending, setSending] = useState(false);
  const [editing, setEditing] = useState<{ id: string; text: string } | null>(null);
  const [fileDialog, setFileDialog] = useState("");
  const [attachMenu, setAttachMenu] = useState(false);
  const [emojiMenu, setEmojiMenu] = useState(false);
  const composerRef = useRef<HTMLTextAreaElement>(null);
  // The composer's current contents, for a send that finishes later.
  const draft = useRef({ text, files, reply });
  draft.current = { text, files, reply };
  // Bumped whenever the composer is cleared for another chat: a send started
  // before leaves the new chat's composer alone.
  const generation = useRef(0);
  // Two presses of Enter within one render start one send.
  const sendingNow = useRef(false);
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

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

  // Losing the attach right closes the menus and drops the selection.
  useEffect(() => {
    if (canAttachFiles === false) {
      setAttachMenu(false);
      setEmojiMenu(false);
      setFiles([]);
    }
  }, [canAttachFiles]);

  // Clears what was being written, for another channel.
  const reset = useCallback(() => {
    generation.current += 1;
    sendingNow.current = false;
    setSending(false);
    setText("");
    setReply(null);
    setFiles([]);
    setEditing(null);
  }, []);

  const replyTo = useCallback((m: Message) => {
    setReply(m);
    requestAnimationFrame(() => {
      const c = composerRef.current;
      if (!c) return;
      c.focus();
      c.setSelectionRange(c.value.length, c.value.length);
    });
  }, []);

  // A deleted message takes the reply to it along.
  const dropReplyTo = useCallback((id: string) => setReply((r) => (r?.id === id ? null : r)), []);

  const startEdit = useCallback((m: Message) => setEditing({ id: m.id, text: m.content }), []);

  const removeFile = useCallback((file: File) => setFiles((list) => list.filter((f) => f !== file)), []);

  const chooseFiles = (chosen: File[]) => {
    if (chosen.length === 0) return;
    const result = addChosenFiles(files, chosen, { kind, plan: options.plan, canAttach: canAttachFiles });
    setFiles(result.files);
    if (result.dialog) setFileDialog(result.dialog || CHOOSE_FALLBACK[kind]);
    setAttachMenu(false);
  };

  const send = async () => {
    if (!canSendMessage(text, files.length, canWrite, sendingNow.current)) return;
    const refusal = options.refusal?.() ?? null;
    if (refusal) {
      options.showError(refusal);
      return;
    }
    sendingNow.current = true;
    setSending(true);
    options.showError("");
    const started = generation.current;
    const current = () => alive.current && generation.current === started;
    const sent = { text, files, replyId: reply?.id ?? null };
    try {
      const prepared = await prepareFiles(files);
      if (!current()) return;
      if (prepared.error) {
        // The file that cannot be read goes, so that the next send can go out.
        const failed = prepared.failed;
        setFiles((list) => list.filter((f) => f !== failed));
        setFileDialog(prepared.error);
        return;
      }
      const limit = attachmentLimitError(prepared.files, kind, kind === "channel" ? options.plan : null);
      if (limit) {
        setFiles([]);
        setFileDialog(limit);
        return;
      }
      await options.send(text.trim(), sent.replyId, prepared.files);
      if (!current()) return;
      const now = draft.current;
      const left = remainingAfterSend({ text: now.text, files: now.files, replyId: now.reply?.id ?? null }, sent);
      setText(left.text);
      setFiles([...left.files]);
      if (!left.replyId) setReply(null);
    } catch (e) {
      if (!current()) return;
      // The service's own text and status count too: the shown message may be a translation.
      const shown = options.describeError(e, "");
      // A failure of the transport (status 0) has only its own words, which
      // name the address and ids: they are no answer of the service to match.
      const status = errorStatus(e);
      const answered = status !== 0;
      const probe = sendFailure([shown, answered ? errorRawMessage(e) : "", answered ? (status ?? "") : ""].join(" "), kind);
      const failure = probe.kind === "file-dialog" ? { kind: probe.kind, text: shown || errorRawMessage(e) } : probe.text === CHAT_BUSY_TEXT ? probe : sendFailure(shown, kind);
      if (failure.kind === "file-dialog") {
        setFiles([]);
        setFileDialog(failure.text);
      } else options.showError(failure.text);
    } finally {
      if (current()) {
        sendingNow.current = false;
        setSending(false);
      }
    }
  };

  const editingMessage = editing ? options.messages.find((m) => m.id === editing.id) : undefined;

  const saveEdit = async () => {
    if (!editing) return;
    const trimmed = editing.text.trim();
    if (!trimmed && !editingMessage?.attachments.length) return;
    try {
      await options.saveEdit(editing.id, trimmed);
      setEditing(null);
    } catch (e) {
      options.showError(options.describeError(e, "Не удалось сохранить сообщение"));
    }
  };

  return {
    kind,
    canWrite,
    canAttachFiles,
    text,
    setText,
    reply,
    setReply,
    files,
    sending,
    editing,
    setEditing,
    editingMessage,
    fileDialog,
    setFileDialog,
    attachMenu,
    setAttachMenu,
    emojiMenu,
    setEmojiMenu,
    composerRef,
    reset,
    replyTo,
    dropReplyTo,
    startEdit,
    chooseFiles,
    removeFile,
    send,
    saveEdit,
  };
}
