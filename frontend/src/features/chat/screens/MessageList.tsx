// The scrolling message list shared by the channel chat and the
// direct-message chat: day headings, author clusters and the messages.
import { useMemo, type RefObject } from "react";

import { groupMessagesByDay } from "../grouping";
import type { Message } from "../records";
import { MessageItem, type MessageActions } from "./MessageItem";

export function MessageList(props: {
  listRef: RefObject<HTMLDivElement | null>;
  messages: Message[];
  selfId: string;
  variant: "channel" | "dm";
  canManage: boolean;
  canReact: boolean;
  picker: string;
  highlights: ReadonlySet<string>;
  actions: MessageActions;
  togglePicker: (id: string) => void;
  onScroll: () => void;
  // Shown above the messages (loading, the start of a conversation).
  note: string;
}) {
  const groups = useMemo(() => groupMessagesByDay(props.messages), [props.messages]);
  return (
    <div className="vl-chat-list" ref={props.listRef} onScroll={props.onScroll} data-loaded={props.messages.length}>
      {props.note ? <div className="vl-chat-note">{props.note}</div> : null}
      {groups.map((day) => (
        <div key={day.key} className="vl-chat-day">
          <div className="vl-chat-day-head">{day.heading}</div>
          {day.clusters.map((cluster) =>
            cluster.messages.map((m, i) => (
              <MessageItem
                key={m.id}
                message={m}
                variant={props.variant}
                first={i === 0}
                mine={m.author_id === props.selfId}
                canManage={props.canManage}
                canReact={props.canReact}
                pickerOpen={props.picker === m.id}
                highlighted={props.highlights.has(m.id)}
                actions={props.actions}
                togglePicker={props.togglePicker}
              />
            )),
          )}
        </div>
      ))}
    </div>
  );
}

// The editor of one message: its text only, with a note when it has files.
export function MessageEditor(props: {
  text: string;
  hasAttachments: boolean;
  onChange: (text: string) => void;
  onSave: () => void;
  onCancel: () => void;
}) {
  return (
    <div className="vl-chat-editor">
      <textarea name="message-editor" value={props.text} onChange={(e) => props.onChange(e.target.value)} />
      {props.hasAttachments ? (
        <div className="vl-note">
          <div>Вложения сообщения</div>
          <div>Сейчас в редактировании можно менять только текст. Вложения сохраняются как есть.</div>
        </div>
      ) : null}
      <button type="button" onClick={props.onSave}>
        Сохранить
      </button>
      <button type="button" onClick={props.onCancel}>
        Отмена
      </button>
    </div>
  );
}

// The bar over the composer while replying.
export function ReplyBar({ reply, onCancel }: { reply: Message; onCancel: () => void }) {
  return (
    <div className="vl-reply-bar">
      <span>Ответ</span>
      <span>{`${reply.author.nickname}: `}</span>
      <span>{reply.content || reply.attachments[0]?.file_name || "Сообщение"}</span>
      <button type="button" aria-label="Отменить ответ" onClick={onCancel}>
        ×
      </button>
    </div>
  );
}
