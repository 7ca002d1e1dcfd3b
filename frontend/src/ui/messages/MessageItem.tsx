// One message of a chat: author line for the first of a cluster, reply
// preview, text, invitation cards, attachments and reactions, with its menu.
import { memo, useCallback, useEffect, useMemo, useRef, useState } from "react";

import { Avatar } from "../avatar/Avatar";
import { extractInviteLinks } from "./inviteLinks";
import { messageTime } from "./grouping";
import { stripButtons, stripStep } from "./imageStrip";
import { FOLD_TEXT, foldedText, SHOW_ALL_TEXT } from "./longText";
import { QUICK_EMOJI, reactionLabel } from "./reactions";
import type { Attachment, Message } from "../../service/messages/records";
import { DownloadLink, MediaImage } from "./ChatMedia";
import { InviteCards } from "./InviteCards";
import { useCloseOnOutsidePress } from "./outsidePress";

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

// The images of a message side by side, with scroll buttons while the strip
// can move that way.
function ImageStrip({ message, images, open }: { message: Message; images: Attachment[]; open: MessageActions["openImage"] }) {
  const ref = useRef<HTMLDivElement>(null);
  const [can, setCan] = useState({ left: false, right: false });
  const measure = useCallback(() => {
    const el = ref.current;
    if (!el) return;
    const next = stripButtons(el);
    setCan((c) => (c.left === next.left && c.right === next.right ? c : next));
  }, []);
  useEffect(() => {
    const el = ref.current;
    measure();
    if (!el || typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(measure);
    observer.observe(el);
    return () => observer.disconnect();
  }, [measure, images.length]);
  const move = (sign: number) => {
    const el = ref.current;
    if (el) el.scrollBy({ left: sign * stripStep(el.clientWidth), behavior: "smooth" });
  };
  return (
    <div className="vl-image-strip-wrap">
      {can.left ? (
        <button type="button" className="vl-strip-button is-left" aria-label="Прокрутить изображения влево" title="Прокрутить изображения влево" onClick={() => move(-1)}>
          ‹
        </button>
      ) : null}
      <div className="vl-image-strip" ref={ref} onScroll={measure}>
        {images.map((a) => (
          <button type="button" key={a.id || a.url} className="vl-image-tile" onClick={() => open(message, a)}>
            <MediaImage url={a.url} alt={a.file_name} onLoad={measure} />
          </button>
        ))}
      </div>
      {can.right ? (
        <button type="button" className="vl-strip-button is-right" aria-label="Прокрутить изображения вправо" title="Прокрутить изображения вправо" onClick={() => move(1)}>
          ›
        </button>
      ) : null}
    </div>
  );
}

const DM_KIND_LABEL: Record<string, string> = { audio: "Аудио", image: "Изображение", gif: "Изображение" };

// A non-image attachment: in a channel audio plays in the page-wide player;
// in a direct message every such file is a download link.
function FileAttachment({ a, variant, listen }: { a: Attachment; variant: "channel" | "dm"; listen: MessageActions["listen"] }) {
  if (variant === "dm") {
    return (
      <div className="vl-file" data-kind={a.kind}>
        <DownloadLink className="vl-file-name" url={a.url}>
          {a.file_name}
        </DownloadLink>
        {a.kind === "audio" ? (
          <button type="button" onClick={() => listen(a)}>
            Слушать
          </button>
        ) : null}
        <span>{DM_KIND_LABEL[a.kind] ?? "Файл"}</span>
        <DownloadLink url={a.url}>Скачать</DownloadLink>
      </div>
    );
  }
  return (
    <div className="vl-file" data-kind={a.kind}>
      <span className="vl-file-name">{a.file_name}</span>
      {a.kind === "audio" ? (
        <>
          <button type="button" onClick={() => listen(a)}>
            Слушать
          </button>
          <DownloadLink url={a.url}>Аудио</DownloadLink>
        </>
      ) : (
        <>
          <span>Файл</span>
          <DownloadLink url={a.url}>Скачать</DownloadLink>
        </>
      )}
    </div>
  );
}

// The text of a message, folded past a length until the reader asks for all of it.
function MessageText({ text, edited }: { text: string; edited: boolean }) {
  const [whole, setWhole] = useState(false);
  const folded = useMemo(() => foldedText(text), [text]);
  return (
    <p className="vl-message-text" data-folded={folded && !whole ? "true" : undefined}>
      {folded && !whole ? folded : text}
      {edited ? <span className="vl-edited"> изменено</span> : null}
      {folded ? (
        <button type="button" className="vl-message-more" onClick={() => setWhole((w) => !w)}>
          {whole ? FOLD_TEXT : SHOW_ALL_TEXT}
        </button>
      ) : null}
    </p>
  );
}

export const MessageItem = memo(function MessageItem(props: {
  message: Message;
  variant?: "channel" | "dm";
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
  const links = useMemo(() => extractInviteLinks(m.content, window.location.origin), [m.content]);
  const images = m.attachments.filter(isImage);
  const others = m.attachments.filter((a) => !isImage(a));
  const pickerButton = useRef<HTMLButtonElement>(null);
  const picker = useRef<HTMLDivElement>(null);
  useCloseOnOutsidePress(props.pickerOpen, () => props.togglePicker(m.id), [pickerButton, picker]);
  return (
    <article className={`vl-message${first ? " is-first" : ""}${props.highlighted ? " is-highlighted" : ""}`} data-message-id={m.id}>
      {first ? (
        <header className="vl-message-head">
          <Avatar url={m.author.avatar_url} name={m.author.nickname} initials={m.author.nickname.slice(0, 1)} size={36} />
          <strong>{m.author.nickname}</strong>
          <time>{messageTime(m.created_at)}</time>
        </header>
      ) : (
        <time className="vl-message-time">{messageTime(m.created_at)}</time>
      )}
      {m.reply_to ? (
        <button type="button" className="vl-reply-preview" onClick={() => actions.jumpTo(m.reply_to!.id)}>
          {`${m.reply_to.author_nickname}: `}
          {m.reply_to.content || "Вложение"}
        </button>
      ) : null}
      {links.text ? <MessageText text={links.text} edited={!!m.edited_at} /> : null}
      <InviteCards serverCodes={links.serverCodes} friendSlugs={links.friendSlugs} />
      {images.length > 0 ? <ImageStrip message={m} images={images} open={actions.openImage} /> : null}
      {others.map((a) => (
        <FileAttachment key={a.id || a.url} a={a} variant={props.variant ?? "channel"} listen={actions.listen} />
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
          <button ref={pickerButton} type="button" title="Поставить реакцию" onClick={() => props.togglePicker(m.id)}>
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
        <div ref={picker} className="vl-emoji-picker" data-menu="reactions">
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
