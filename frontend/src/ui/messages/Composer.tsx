// The message composer under a chat's list, shared by the channel chat and
// the direct-message chat: the edit and reply bars, the chosen files, the
// attachment and emoji menus, the text field, the send button and the file
// dialog. Its state comes from `useComposer`.
import { useLayoutEffect, useRef, useState, type ClipboardEvent, type DragEvent, type KeyboardEvent } from "react";

import { Dialog } from "../dialog/Dialog";
import { QUICK_EMOJI } from "./reactions";
import { canSendMessage, CHANNEL_FILE_DIALOG_DEFAULT, DM_FILE_DIALOG_DEFAULT, FILE_DIALOG_TITLE } from "./sendRules";
import type { ComposerState } from "./useComposer";
import { MessageEditor, ReplyBar } from "./MessageList";
import { useCloseOnOutsidePress } from "./outsidePress";

export type ComposerProps = {
  composer: ComposerState;
  placeholder: string;
  attachTitle: string;
  attachDisabled: boolean;
  /** The second lines of the attachment menu's two entries. */
  attachHints: { image: string; file: string };
  /** What the "file" entry accepts; anything when absent. */
  fileAccept?: string;
  /** Files dropped on the composer are attached. */
  acceptDrops?: boolean;
  /** The field grows with its lines up to this many rows, or up to this height. */
  grow: { rows: number } | { maxPx: number };
  /** In place of the composer without the write right. */
  locked?: { text: string; title: string };
};

export function Composer(props: ComposerProps) {
  const { composer: c, grow } = props;
  const [dropActive, setDropActive] = useState(false);
  const imageInput = useRef<HTMLInputElement>(null);
  const fileInput = useRef<HTMLInputElement>(null);
  const attachButton = useRef<HTMLButtonElement>(null);
  const attachMenu = useRef<HTMLDivElement>(null);
  const emojiButton = useRef<HTMLButtonElement>(null);
  const emojiMenu = useRef<HTMLDivElement>(null);
  useCloseOnOutsidePress(c.attachMenu, () => c.setAttachMenu(false), [attachButton, attachMenu]);
  useCloseOnOutsidePress(c.emojiMenu, () => c.setEmojiMenu(false), [emojiButton, emojiMenu]);
  const maxPx = "maxPx" in grow ? grow.maxPx : 0;

  useLayoutEffect(() => {
    const field = c.composerRef.current;
    if (!maxPx || !field) return;
    field.style.height = "auto";
    field.style.height = `${Math.min(maxPx, field.scrollHeight)}px`;
  }, [c.text, c.composerRef, maxPx]);

  const rows = "rows" in grow ? Math.min(grow.rows, Math.max(1, c.text.split("\n").length)) : 1;
  const dialogDefault = c.kind === "dm" ? DM_FILE_DIALOG_DEFAULT : CHANNEL_FILE_DIALOG_DEFAULT;
  const drops = props.acceptDrops
    ? {
        onDragOver: (e: DragEvent) => {
          e.preventDefault();
          setDropActive(true);
        },
        onDragLeave: () => setDropActive(false),
        onDrop: (e: DragEvent) => {
          e.preventDefault();
          setDropActive(false);
          c.chooseFiles([...e.dataTransfer.files]);
        },
      }
    : {};

  return (
    <>
      {c.editing ? (
        <MessageEditor
          text={c.editing.text}
          hasAttachments={!!c.editingMessage && c.editingMessage.attachments.length > 0}
          onChange={(t) => c.setEditing({ ...c.editing!, text: t })}
          onSave={() => void c.saveEdit()}
          onCancel={() => c.setEditing(null)}
        />
      ) : null}
      {c.reply ? <ReplyBar reply={c.reply} onCancel={() => c.setReply(null)} /> : null}
      {props.locked && !c.canWrite ? (
        <div className="vl-composer vl-composer-locked" title={props.locked.title}>
          {props.locked.text}
        </div>
      ) : (
        <div className={`vl-composer${dropActive ? " is-drop" : ""}`} {...drops}>
          {dropActive ? (
            <div className="vl-drop-hint">
              <strong>Отпустите, чтобы прикрепить</strong>
              <span>Изображения, GIF, аудио и файлы появятся в сообщении</span>
            </div>
          ) : null}
          {c.files.length > 0 ? (
            <ul className="vl-chosen-files" data-count={c.files.length}>
              {c.files.map((f, i) => (
                <li key={`${f.name}-${i}`}>
                  <span>{f.name}</span>
                  <button type="button" name="remove-file" aria-label={`Убрать ${f.name}`} title="Убрать файл" onClick={() => c.removeFile(f)}>
                    ×
                  </button>
                </li>
              ))}
            </ul>
          ) : null}
          <div className="vl-composer-row">
            <button ref={attachButton} type="button" name="attach" disabled={props.attachDisabled} title={props.attachTitle} onClick={() => c.setAttachMenu((o) => !o)}>
              +
            </button>
            {c.attachMenu ? (
              <div ref={attachMenu} className="vl-attach-menu" data-menu="attach">
                <button type="button" onClick={() => imageInput.current?.click()}>
                  <strong>Изображение или GIF</strong>
                  <small>{props.attachHints.image}</small>
                </button>
                <button type="button" onClick={() => fileInput.current?.click()}>
                  <strong>Файл</strong>
                  <small>{props.attachHints.file}</small>
                </button>
              </div>
            ) : null}
            <input ref={imageInput} type="file" name="chat-images" multiple accept="image/*" hidden onChange={(e) => {
              c.chooseFiles([...(e.target.files ?? [])]);
              e.target.value = "";
            }} />
            <input ref={fileInput} type="file" name="chat-files" multiple accept={props.fileAccept} hidden onChange={(e) => {
              c.chooseFiles([...(e.target.files ?? [])]);
              e.target.value = "";
            }} />
            <textarea
              ref={c.composerRef}
              name="chat-composer"
              rows={rows}
              value={c.text}
              disabled={!c.canWrite}
              style={maxPx ? { maxHeight: maxPx } : undefined}
              placeholder={props.placeholder}
              onChange={(e) => c.setText(e.target.value)}
              onPaste={(e: ClipboardEvent) => {
                const list = [...e.clipboardData.files];
                const picked = list.length > 0 ? list : [...e.clipboardData.items].flatMap((it) => (it.kind === "file" && it.getAsFile() ? [it.getAsFile()!] : []));
                if (picked.length > 0) {
                  e.preventDefault();
                  c.chooseFiles(picked);
                }
              }}
              onKeyDown={(e: KeyboardEvent) => {
                if (e.key === "Enter" && !e.shiftKey) {
                  e.preventDefault();
                  void c.send();
                }
              }}
            />
            <button ref={emojiButton} type="button" title="Эмодзи" onClick={() => c.setEmojiMenu((o) => !o)}>
              ☺
            </button>
            {c.emojiMenu ? (
              <div ref={emojiMenu} className="vl-emoji-picker" data-menu="emoji">
                {QUICK_EMOJI.map((e) => (
                  <button type="button" key={e} onClick={() => c.setText((t) => t + e)}>
                    {e}
                  </button>
                ))}
              </div>
            ) : null}
            <button type="button" name="send" disabled={!canSendMessage(c.text, c.files.length, c.canWrite, c.sending)} onClick={() => void c.send()}>
              Отправить
            </button>
          </div>
        </div>
      )}
      <Dialog open={!!c.fileDialog} title={FILE_DIALOG_TITLE} name="file-problem" onClose={() => c.setFileDialog("")}>
        <p data-field="file-problem">{c.fileDialog || dialogDefault}</p>
        <button type="button" className="vl-button-primary" onClick={() => c.setFileDialog("")}>
          Понятно
        </button>
      </Dialog>
    </>
  );
}
