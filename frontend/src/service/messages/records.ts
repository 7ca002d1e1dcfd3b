// Chat message records, checked field by field as they arrive from the service.

import { idText, record } from "../../lib/decode";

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

function parseAttachment(value: unknown): Attachment | null {
  const raw = record(value);
  const url = idText(raw.url);
  if (!url) return null;
  return { id: idText(raw.id), kind: idText(raw.kind), url, file_name: idText(raw.file_name) };
}

function parseReaction(value: unknown): Reaction | null {
  const raw = record(value);
  const emoji = idText(raw.emoji);
  if (!emoji) return null;
  const count = typeof raw.count === "number" && Number.isFinite(raw.count) ? Math.max(0, raw.count) : 0;
  return { emoji, count, reacted: raw.reacted === true };
}

export function parseMessage(value: unknown): Message | null {
  const raw = record(value);
  const id = idText(raw.id);
  if (!id) return null;
  const author = record(raw.author);
  const reply = record(raw.reply_to);
  const list = <T>(items: unknown, parse: (v: unknown) => T | null): T[] =>
    Array.isArray(items) ? items.map(parse).filter((v): v is T => v !== null) : [];
  return {
    id,
    author_id: idText(raw.author_id),
    author: { nickname: idText(author.nickname), avatar_url: idText(author.avatar_url) },
    content: idText(raw.content),
    created_at: idText(raw.created_at),
    edited_at: idText(raw.edited_at) || null,
    attachments: list(raw.attachments, parseAttachment),
    reactions: list(raw.reactions, parseReaction),
    reply_to: idText(reply.id) ? { id: idText(reply.id), author_nickname: idText(reply.author_nickname), content: idText(reply.content) } : null,
  };
}

export function parseMessages(value: unknown): Message[] {
  return Array.isArray(value) ? value.map(parseMessage).filter((m): m is Message => m !== null) : [];
}
