import type { Message } from "../../service/messages/records";

// Quick reactions of the channel chat.

export const QUICK_EMOJI = ["👍", "🔥", "😂", "🎮", "❤️", "🚀"] as const;
export const REACTION_FAILED_TEXT = "Не удалось обновить реакцию";

// DELETE when the viewer already reacted with this emoji, else POST.
export function reactionMethod(message: Message, emoji: string): "POST" | "DELETE" {
  return message.reactions.some((r) => r.emoji === emoji && r.reacted) ? "DELETE" : "POST";
}

export function reactionLabel(reaction: { emoji: string; count: number }): string {
  return `${reaction.emoji} ${reaction.count}`;
}

// A broadcast copy of a message carries the same reactions for every viewer,
// so its `reacted` flags are not the viewer's: the viewer's own flags stay as
// the loaded copy (or the viewer's own reaction answer) had them, and an
// emoji new to the viewer is someone else's.
export function withOwnReactions(loaded: Message, broadcast: Message): Message {
  const mine = new Set(loaded.reactions.filter((r) => r.reacted).map((r) => r.emoji));
  return { ...broadcast, reactions: broadcast.reactions.map((r) => ({ ...r, reacted: mine.has(r.emoji) })) };
}
