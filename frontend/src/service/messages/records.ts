// Chat message records, checked field by field as they arrive from the service.

export interface Attachment {
  id: string;
  kind: string;
  url: string;
  file_name: string;
}

export interface Reaction {
  emoji: string;
  count: number;
  reacted: boolean;
}

export interface ReplyTo {
  id: string;
  author_nickname: string;
  content: string;
}

export interface Message {
  id: string;
  author_id: string;
  author: { nickname: string; avatar_url: string };
  content: string;
  created_at: string;
  edited_at: string | null;
  attachments: Attachment[];
  reactions: Reaction[];
  reply_to: ReplyTo | null;
}

type Raw = Record<string, unknown>;
const asRecord = (v: unknown): Raw => (v && typeof v === "object" && !Array.isArray(v) ? (v as Raw) : {});
const str = (v: unknown): string => (typeof v === "string" ? v : typeof v === "number" && Number.isFinite(v) ? String(v) : "");

function parseAttachment(value: unknown): Attachment | null {
  const raw = asRecord(value);
  const url = str(raw.url);
  if (!url) return null;
  return { id: str(raw.id), kind: str(raw.kind), url, file_name: str(raw.file_name) };
}

function parseReaction(value: unknown): Reaction | null {
  const raw = asRecord(value);
  const emoji = str(raw.emoji);
  if (!emoji) return null;
  const count = typeof raw.count === "number" && Number.isFinite(raw.count) ? Math.max(0, raw.count) : 0;
  return { emoji, count, reacted: raw.reacted === true };
}

export function parseMessage(value: unknown): Message | null {
  const raw = asRecord(value);
  const id = str(raw.id);
  if (!id) return null;
  const author = asRecord(raw.author);
  const reply = asRecord(raw.reply_to);
  const list = <T>(items: unknown, parse: (v: unknown) => T | null): T[] =>
    Array.isArray(items) ? items.map(parse).filter((v): v is T => v !== null) : [];
  return {
    id,
    author_id: str(raw.author_id),
    author: { nickname: str(author.nickname), avatar_url: str(author.avatar_url) },
    content: str(raw.content),
    created_at: str(raw.created_at),
    edited_at: str(raw.edited_at) || null,
    attachments: list(raw.attachments, parseAttachment),
    reactions: list(raw.reactions, parseReaction),
    reply_to: str(reply.id) ? { id: str(reply.id), author_nickname: str(reply.author_nickname), content: str(reply.content) } : null,
  };
}

export function parseMessages(value: unknown): Message[] {
  return Array.isArray(value) ? value.map(parseMessage).filter((m): m is Message => m !== null) : [];
}
