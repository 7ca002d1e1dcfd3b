import type { Message } from "./records";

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
