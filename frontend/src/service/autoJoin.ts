// Automatic join of a voice channel opened from the sidebar: the sidebar
// leaves an intent (an event and a stored record), and the channel page joins
// when the routed voice channel matches a recent one.
import { emitPageEvent } from "./pageEvents";

export const AUTO_JOIN_INTENT_KEY = "vl:voice:autoJoinIntent";
export const MANUAL_LEAVE_KEY = "vl:voice:manualLeave";
export const AUTO_JOIN_MAX_AGE_MS = 30000;

export interface StoredIntent {
  serverId: string;
  channelId: string;
  ts: number;
}

export interface EventIntent {
  serverId: string;
  channelId: string;
  channelName?: string;
}

export interface VoiceConnectionView {
  kind: "server" | "call" | null;
  serverId: string;
  channelId: string;
  state: string;
}

type SessionStore = Pick<Storage, "getItem" | "setItem" | "removeItem">;

// The sidebar's click on a viewable voice channel with the connect right.
export function recordAutoJoinIntent(
  intent: EventIntent,
  deps: { session: SessionStore; events: EventTarget; now?: () => number },
): void {
  const ts = (deps.now ?? Date.now)();
  try {
    deps.session.setItem(AUTO_JOIN_INTENT_KEY, JSON.stringify({ serverId: intent.serverId, channelId: intent.channelId, ts }));
  } catch {
    // The event alone still carries the intent.
  }
  emitPageEvent("voiceAutoJoinIntent", intent, deps.events);
}

export function readStoredIntent(raw: string | null): StoredIntent | null {
  if (!raw) return null;
  try {
    const v: unknown = JSON.parse(raw);
    if (!v || typeof v !== "object") return null;
    const r = v as Record<string, unknown>;
    if (typeof r.serverId !== "string" || typeof r.channelId !== "string" || typeof r.ts !== "number") return null;
    return { serverId: r.serverId, channelId: r.channelId, ts: r.ts };
  } catch {
    return null;
  }
}

export type AutoJoinOutcome = "joined" | "no-intent" | "manual-leave" | "already-here" | "not-voice";

export interface AutoJoinRoute {
  serverId: string;
  channelId: string;
  channelType: string;
}

export class AutoJoinController {
  private eventIntent: EventIntent | null = null;

  constructor(
    private readonly deps: {
      session: SessionStore;
      now?: () => number;
      voice: () => VoiceConnectionView;
      join: (serverId: string, channelId: string) => void;
    },
  ) {}

  // Remembers the last intent event.
  noteIntent(intent: EventIntent): void {
    this.eventIntent = intent;
  }

  decide(route: AutoJoinRoute): AutoJoinOutcome {
    const outcome = route.channelType === "voice" ? this.decideVoice(route) : "not-voice";
    const manual = this.deps.session.getItem(MANUAL_LEAVE_KEY);
    const here = `${route.serverId}:${route.channelId}`;
    if (manual !== null && manual !== here && (outcome === "joined" || outcome === "not-voice")) {
      this.deps.session.removeItem(MANUAL_LEAVE_KEY);
    }
    return outcome;
  }

  private decideVoice(route: AutoJoinRoute): AutoJoinOutcome {
    const now = (this.deps.now ?? Date.now)();
    const named = (i: { serverId: string; channelId: string } | null) =>
      !!i && i.serverId === route.serverId && i.channelId === route.channelId;
    const stored = readStoredIntent(this.deps.session.getItem(AUTO_JOIN_INTENT_KEY));
    const fresh = named(stored) && now - stored!.ts <= AUTO_JOIN_MAX_AGE_MS;
    if (!named(this.eventIntent) && !fresh) return "no-intent";
    if (this.deps.session.getItem(MANUAL_LEAVE_KEY) === `${route.serverId}:${route.channelId}`) return "manual-leave";
    const voice = this.deps.voice();
    const onThisChannel = voice.kind === "server" && voice.serverId === route.serverId && voice.channelId === route.channelId;
    // Joining needs the connection idle or on another channel; here it is
    // connecting, connected, failed or on its way out.
    if (onThisChannel && voice.state !== "idle") return "already-here";
    this.deps.session.removeItem(AUTO_JOIN_INTENT_KEY);
    this.eventIntent = null;
    this.deps.join(route.serverId, route.channelId);
    return "joined";
  }
}
