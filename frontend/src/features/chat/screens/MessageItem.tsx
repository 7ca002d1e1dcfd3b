// One message of a chat: author line for the first of a cluster, reply
// preview, text, invitation cards, attachments and reactions, with its menu.
import { memo } from "react";

import { downloadUrl, mediaElementAttributes } from "../mediaUrl";
import { chatMedia } from "../media";
import { extractInviteLinks } from "../inviteLinks";
import { messageTime } from "../grouping";
import { QUICK_EMOJI, reactionLabel } from "../reactions";
import type { Attachment, Message } from "../records";
import { InviteCards } from "./InviteCards";

export type MessageActions = {
  reply: (m: Message) => void;
  edit: (m: Message) => void;
  remove: (m: Message) => void;
  react: (m: Message, emoji: string) => void;
  openImage: (m: Message, attachment: Attachment) => void;
  listen: (attachment: Attachment) => void;
  jumpTo: (id: string) => void;
};

const isImage = (a: Attachment) => a.kind === "image" || a.kind === "gif";

export function MediaImage({ url, alt }: { url: string; alt: string }) {
  const attrs = mediaElementAttributes(chatMedia(url));
  return <img {...attrs} alt={alt} loading="lazy" />;
}

export const MessageItem = memo(function MessageItem(props: {
  message: Message;
  first: boolean;
  mine: boolean;
  canManage: boolean;
  canReact: boolean;
  pickerOpen: boolean;
  highlighted: boolean;
  actions: MessageActions;
  togglePicker: (id: string) => void;
}) {
  const { message: m, first, mine, actions } = props;
  const links = extractInviteLinks(m.content, window.location.origin);
  const images = m.attachments.filter(isImage);
  const others = m.attachments.filter((a) => !isImage(a));
  return (
    <article className={`vl-message${first ? " is-first" : ""}${props.highlighted ? " is-highlighted" : ""}`} data-message-id={m.id}>
      {first ? (
        <header className="vl-message-head">
          {m.author.avatar_url ? <MediaImage url={m.author.avatar_url} alt="" /> : <span className="vl-avatar">{m.author.nickname.slice(0, 1)}</span>}
          <strong>{m.author.nickname}</strong>
          <time>{messageTime(m.created_at)}</time>
        </header>
      ) : null}
      {m.reply_to ? (
        <button type="button" className="vl-reply-preview" onClick={() => actions.jumpTo(m.reply_to!.id)}>
          {`${m.reply_to.author_nickname}: `}
          {m.reply_to.content || "Вложение"}
        </button>
      ) : null}
      {links.text ? (
        <p className="vl-message-text">
          {links.text}
          {m.edited_at ? <span className="vl-edited"> изменено</span> : null}
        </p>
      ) : null}
      <InviteCards serverCodes={links.serverCodes} friendSlugs={links.friendSlugs} />
      {images.length > 0 ? (
        <div className="vl-image-strip">
          {images.map((a) => (
            <button type="button" key={a.id || a.url} className="vl-image-tile" onClick={() => actions.openImage(m, a)}>
              <MediaImage url={a.url} alt={a.file_name} />
            </button>
          ))}
        </div>
      ) : null}
      {others.map((a) => (
        <div key={a.id || a.url} className="vl-file" data-kind={a.kind}>
          <span className="vl-file-name">{a.file_name}</span>
          {a.kind === "audio" ? (
            <>
              <button type="button" onClick={() => actions.listen(a)}>
                Слушать
              </button>
              <a href={downloadUrl(chatMedia(a.url))} referrerPolicy="no-referrer" rel="noreferrer">
                Аудио
              </a>
            </>
          ) : (
            <>
              <span>Файл</span>
              <a href={downloadUrl(chatMedia(a.url))} referrerPolicy="no-referrer" rel="noreferrer">
                Скачать
              </a>
            </>
          )}
        </div>
      ))}
      {m.reactions.length > 0 ? (
        <div className="vl-reactions">
          {m.reactions.map((r) => (
            <button
              type="button"
              key={r.emoji}
              className={r.reacted ? "is-mine" : ""}
              title="Переключить реакцию"
              disabled={!props.canReact}
              onClick={() => actions.react(m, r.emoji)}
            >
              {reactionLabel(r)}
            </button>
          ))}
        </div>
      ) : null}
      <div className="vl-message-menu">
        {props.canReact ? (
          <button type="button" title="Поставить реакцию" onClick={() => props.togglePicker(m.id)}>
            ☺
          </button>
        ) : null}
        <button type="button" onClick={() => actions.reply(m)}>
          Ответить
        </button>
        {mine ? (
          <button type="button" onClick={() => actions.edit(m)}>
            Изменить
          </button>
        ) : null}
        {mine || props.canManage ? (
          <button type="button" onClick={() => actions.remove(m)}>
            Удалить
          </button>
        ) : null}
      </div>
      {props.pickerOpen ? (
        <div className="vl-emoji-picker" data-menu="reactions">
          {QUICK_EMOJI.map((e) => (
            <button type="button" key={e} onClick={() => actions.react(m, e)}>
              {e}
            </button>
          ))}
        </div>
      ) : null}
    </article>
  );
});
