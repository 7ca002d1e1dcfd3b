// The service's channel-message, reaction and invite-preview calls, and the
// page-wide first-page cache over them.
import { callRoute } from "../../service/api/client";
import { unreadStore } from "../../service/community/pageUnread";
import { CHAT_PAGE_SIZE } from "../../ui/messageHistory/paging";
import { ChannelMessageCache } from "./messageCache";
import { parseMessage, parseMessages, type Message } from "../../service/messages/records";

const itemsOf = (answer: unknown): unknown =>
  answer && typeof answer === "object" && !Array.isArray(answer) && "items" in answer ? (answer as { items: unknown }).items : answer;

export async function channelPage(channelId: string, before?: string): Promise<Message[]> {
  const answer = await callRoute<unknown>("channelMessages", {
    params: { channelId },
    query: { limit: CHAT_PAGE_SIZE, before: before || undefined },
  });
  return parseMessages(itemsOf(answer));
}

function messageOf(answer: unknown): Message {
  const message = parseMessage(answer);
  if (!message) throw new Error("Не удалось отправить сообщение");
  return message;
}

export async function sendChannelMessage(channelId: string, content: string, replyToId: string | null, files: File[]): Promise<Message> {
  const params = { channelId };
  if (files.length > 0) {
    const form = new FormData();
    form.append("content", content);
    if (replyToId) form.append("reply_to_id", replyToId);
    for (const file of files) form.append("files", file, file.name);
    return messageOf(await callRoute<unknown>("channelMessageSend", { params, body: form }));
  }
  return messageOf(await callRoute<unknown>("channelMessageSend", { params, body: { content, reply_to_id: replyToId || null } }));
}

export async function editChannelMessage(channelId: string, messageId: string, content: string): Promise<Message> {
  return messageOf(await callRoute<unknown>("channelMessageEdit", { params: { channelId, messageId }, body: { content } }));
}

export const deleteChannelMessage = (channelId: string, messageId: string) =>
  callRoute<unknown>("channelMessageDelete", { params: { channelId, messageId } });

export async function toggleReaction(channelId: string, messageId: string, emoji: string, method: "POST" | "DELETE"): Promise<Message> {
  const name = method === "POST" ? "channelReactionAdd" : "channelReactionRemove";
  return messageOf(await callRoute<unknown>(name, { params: { channelId, messageId }, body: { emoji } }));
}

let cache: ChannelMessageCache | null = null;

// Page-wide; a channel's entry goes whenever its unread counter hears of it,
// so that a quick return shows what was posted meanwhile.
export function channelMessageCache(): ChannelMessageCache {
  if (!cache) {
    const made = new ChannelMessageCache({ newestPage: (channelId) => channelPage(channelId) });
    unreadStore().onChannelEvent((channelId) => made.drop(channelId));
    cache = made;
  }
  return cache;
}
