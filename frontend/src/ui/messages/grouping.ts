import type { Message } from "../../service/messages/records";

// Messages are grouped by the reader's local calendar day; within a day,
// consecutive messages of one author form a cluster.

export const UNKNOWN_DAY_HEADING = "Недавно";

export interface MessageCluster {
  authorId: string;
  messages: Message[];
}

export interface DayGroup {
  key: string;
  heading: string;
  clusters: MessageCluster[];
}

// Formatters are made per call: they fix the time zone when they are built.
const dayFormat = () => new Intl.DateTimeFormat("ru-RU", { day: "numeric", month: "long", year: "numeric" });

const pad = (n: number) => (n < 10 ? `0${n}` : String(n));

function localDay(date: Date): string {
  return `${date.getFullYear()}-${pad(date.getMonth() + 1)}-${pad(date.getDate())}`;
}

// The reader's day of a message: its key, and the heading when the day is
// new (`format` from dayHeadings()).
export type DayHeadings = { keyOf: (message: Message) => string; headingOf: (message: Message) => string };

export function dayHeadings(): DayHeadings {
  // Built on the first heading only: building one costs more than keying a
  // frame's worth of live messages, which mostly fall on a day already shown.
  let format: Intl.DateTimeFormat | null = null;
  const dateOf = (message: Message): Date | null => {
    const date = new Date(message.created_at);
    return message.created_at !== "" && Number.isFinite(date.getTime()) ? date : null;
  };
  return {
    keyOf: (message) => {
      const date = dateOf(message);
      return date ? localDay(date) : "unknown";
    },
    headingOf: (message) => {
      const date = dateOf(message);
      return date ? (format ??= dayFormat()).format(date) : UNKNOWN_DAY_HEADING;
    },
  };
}

export function groupMessagesByDay(messages: readonly Message[]): DayGroup[] {
  const groups: DayGroup[] = [];
  const days = dayHeadings();
  for (const message of messages) {
    const key = days.keyOf(message);
    let group = groups[groups.length - 1];
    if (!group || group.key !== key) {
      group = { key, heading: days.headingOf(message), clusters: [] };
      groups.push(group);
    }
    const cluster = group.clusters[group.clusters.length - 1];
    if (cluster && cluster.authorId === message.author_id) cluster.messages.push(message);
    else group.clusters.push({ authorId: message.author_id, messages: [message] });
  }
  return groups;
}

export function messageTime(createdAt: string): string {
  const date = new Date(createdAt);
  // The 24-hour "HH:MM" of the reader's zone, read off the date itself: a
  // formatter built for every message drawn costs more than the rest of it.
  return Number.isFinite(date.getTime()) ? `${pad(date.getHours())}:${pad(date.getMinutes())}` : "";
}
