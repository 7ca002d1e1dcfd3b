import type { Message } from "../../service/messages/records";

export function message(id: string, patch: Partial<Message> = {}): Message {
  return {
    id,
    author_id: "u1",
    author: { nickname: "u1", avatar_url: "" },
    content: id,
    created_at: "2026-12-16T10:00:00Z",
    edited_at: null,
    attachments: [],
    reactions: [],
    reply_to: null,
    ...patch,
  };
}
