import { EVENTS } from "../../service/contract";
import { mergeMessages, removeMessage, replaceLoaded } from "../../ui/messageHistory/paging";
import { withOwnReactions } from "../../ui/messages/reactions";
import { parseMessage, type Message } from "../../service/messages/records";

// Live events of the open channel's topic applied to the loaded messages.

export interface ChannelEventOutcome {
  messages: Message[];
  // The cache entry of the channel is stale.
  dropCache: boolean;
  // Someone else wrote: the channel is read by being open.
  markRead: boolean;
  // A new message: the view stays at the bottom if it was near it.
  created: boolean;
  // The id of a deleted message (a reply to it goes too).
  deleted?: string;
}

export function applyChannelEvent(
  messages: readonly Message[],
  event: { channel_id: string; type: string; data: Record<string, unknown> },
  channelId: string,
  selfId: string,
): ChannelEventOutcome | null {
  const eventChannel = event.channel_id || (typeof event.data.channel_id === "string" ? event.data.channel_id : "");
  if (eventChannel !== channelId) return null;
  switch (event.type) {
    case EVENTS.channelMessageCreated: {
      const message = parseMessage(event.data);
      if (!message) return null;
      return { messages: mergeMessages(messages, [message]), dropCache: true, markRead: message.author_id !== selfId, created: true };
    }
    case EVENTS.channelMessageUpdated: {
      const message = parseMessage(event.data);
      if (!message) return null;
      const loaded = messages.find((m) => m.id === message.id);
      const next = loaded ? replaceLoaded(messages, withOwnReactions(loaded, message)) : (messages as Message[]);
      return { messages: next, dropCache: true, markRead: false, created: false };
    }
    case EVENTS.channelMessageDeleted: {
      const id = typeof event.data.id === "string" ? event.data.id : "";
      if (!id) return null;
      return { messages: removeMessage(messages, id), dropCache: true, markRead: false, created: false, deleted: id };
    }
    default:
      return null;
  }
}

export interface ChannelEventsOutcome {
  messages: Message[];
  dropCache: boolean;
  markRead: boolean;
  created: boolean;
  deleted: string[];
}

// A frame's worth of the channel's events applied in order. New messages in
// a row go in with one merge: a flood costs the list one copy per frame, not
// one per message.
export function applyChannelEvents(
  messages: readonly Message[],
  events: readonly { channel_id: string; type: string; data: Record<string, unknown> }[],
  channelId: string,
  selfId: string,
): ChannelEventsOutcome {
  let list = messages as Message[];
  const outcome: ChannelEventsOutcome = { messages: list, dropCache: false, markRead: false, created: false, deleted: [] };
  let waiting: Message[] = [];
  const mergeWaiting = () => {
    if (waiting.length > 0) list = mergeMessages(list, waiting);
    waiting = [];
  };
  for (const event of events) {
    if (event.type === EVENTS.channelMessageCreated) {
      const eventChannel = event.channel_id || (typeof event.data.channel_id === "string" ? event.data.channel_id : "");
      const message = eventChannel === channelId ? parseMessage(event.data) : null;
      if (!message) continue;
      waiting.push(message);
      outcome.dropCache = outcome.created = true;
      outcome.markRead ||= message.author_id !== selfId;
      continue;
    }
    mergeWaiting();
    const one = applyChannelEvent(list, event, channelId, selfId);
    if (!one) continue;
    list = one.messages;
    outcome.dropCache ||= one.dropCache;
    outcome.markRead ||= one.markRead;
    if (one.deleted) outcome.deleted.push(one.deleted);
  }
  mergeWaiting();
  outcome.messages = list;
  return outcome;
}
