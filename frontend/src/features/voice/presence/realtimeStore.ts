// The voice realtime store: participants and speakers of the current room,
// the presence feed's health, the socket and topic states and the speaking
// policy. Every change reaches each subscriber once and is mirrored into the
// debug counters.
import { debugIncrement, debugSet, voiceDebug, type VoiceDebug } from "../../../service/voice/debugCounters";

export type WsState = "idle" | "connecting" | "open" | "closed";
export type SocketLifecycle = "idle" | "connecting" | "reconnecting" | "open" | "closed";
export type SubscriptionState = "subscribing" | "resubscribing" | "subscribed" | "failed" | "unsubscribed";
export type SyncState = "idle" | "synced" | "resyncing" | "resync-failed" | "stale";
export type TopicKind = "voice-presence" | "structure" | "stream-room" | "call" | "unknown";

export type ParticipantFlags = { selfMuted?: boolean; selfDeafened?: boolean };

export type Health = {
  wsConnectionState: WsState;
  wsConnectedAt: number | null;
  wsDisconnectedAt: number | null;
  wsReconnectCount: number;
  wsResubscribeCount: number;
  lastPresenceEventAt: number | null;
  lastSpeakingEventAt: number | null;
  lastRealtimeUpdateAt: number | null;
  presenceFeedHealthy: boolean;
  presenceFeedStale: boolean;
};

export type Transport = {
  socketLifecycle: SocketLifecycle;
  activeTopicCount: number;
  lastSocketEventAt: number | null;
  lastConnectedAt: number | null;
  lastDisconnectedAt: number | null;
  reconnectCount: number;
};

export type TopicState = {
  kind: TopicKind;
  socketLifecycle: SocketLifecycle;
  subscriptionState: SubscriptionState;
  syncState: SyncState;
  stale: boolean;
  lastMessageAt: number | null;
  lastSubscribedAt: number | null;
  lastUnsubscribedAt: number | null;
  lastSuccessfulSyncAt: number | null;
  lastResyncAt: number | null;
  lastSubscriptionFailureAt: number | null;
  reconnectCount: number;
  resubscribeCount: number;
  resyncCount: number;
};

export type SpeakingRecord = {
  sourceSpeaking: boolean;
  displayedSpeaking: boolean;
  heldByPolicy: boolean;
  enabled: boolean;
  holdMs: number;
  holdUntilAt: number | null;
  lastSourceOnAt: number | null;
  lastSourceOffAt: number | null;
  lastDisplayOnAt: number | null;
  lastDisplayOffAt: number | null;
  lastActivationLatencyMs: number | null;
};

export type SpeakingPolicy = { lastPolicyUpdateAt: number | null; users: Record<string, SpeakingRecord> };

export type VoiceRealtimeState = {
  participantCount: number;
  speakingUserIds: string[];
  participantStates: Record<string, ParticipantFlags>;
  health: Health;
  transport: Transport;
  topics: Record<string, TopicState>;
  speakingPolicy: SpeakingPolicy;
};

export function topicKind(topic: string): TopicKind {
  if (topic.includes(":voice-presence")) return "voice-presence";
  if (topic.includes(":structure")) return "structure";
  if (topic.includes(":stream-room")) return "stream-room";
  if (topic.includes(":call") || topic.includes(":room")) return "call";
  return "unknown";
}

function initialState(): VoiceRealtimeState {
  return {
    participantCount: 0,
    speakingUserIds: [],
    participantStates: {},
    health: {
      wsConnectionState: "idle", wsConnectedAt: null, wsDisconnectedAt: null, wsReconnectCount: 0, wsResubscribeCount: 0,
      lastPresenceEventAt: null, lastSpeakingEventAt: null, lastRealtimeUpdateAt: null, presenceFeedHealthy: false, presenceFeedStale: false,
    },
    transport: { socketLifecycle: "idle", activeTopicCount: 0, lastSocketEventAt: null, lastConnectedAt: null, lastDisconnectedAt: null, reconnectCount: 0 },
    topics: {},
    speakingPolicy: { lastPolicyUpdateAt: null, users: {} },
  };
}

function newTopic(topic: string): TopicState {
  return {
    kind: topicKind(topic), socketLifecycle: "idle", subscriptionState: "subscribing", syncState: "idle", stale: false,
    lastMessageAt: null, lastSubscribedAt: null, lastUnsubscribedAt: null, lastSuccessfulSyncAt: null, lastResyncAt: null,
    lastSubscriptionFailureAt: null, reconnectCount: 0, resubscribeCount: 0, resyncCount: 0,
  };
}

function sameFlat(a: Record<string, unknown>, b: Record<string, unknown>): boolean {
  const keys = new Set([...Object.keys(a), ...Object.keys(b)]);
  for (const key of keys) if (!Object.is(a[key], b[key])) return false;
  return true;
}

function sameStates(a: Record<string, ParticipantFlags>, b: Record<string, ParticipantFlags>): boolean {
  const ids = Object.keys(a);
  if (ids.length !== Object.keys(b).length) return false;
  return ids.every((id) => b[id] !== undefined && a[id].selfMuted === b[id].selfMuted && a[id].selfDeafened === b[id].selfDeafened);
}

function sameTopics(a: Record<string, TopicState>, b: Record<string, TopicState>): boolean {
  const names = Object.keys(a);
  if (names.length !== Object.keys(b).length) return false;
  return names.every((name) => b[name] !== undefined && sameFlat(a[name], b[name]));
}

function sameList(a: string[], b: string[]): boolean {
  return a.length === b.length && a.every((v, i) => v === b[i]);
}

function activeTopics(topics: Record<string, TopicState>): number {
  return Object.values(topics).filter((t) => t.subscriptionState !== "unsubscribed" && t.subscriptionState !== "failed").length;
}

export class VoiceRealtimeStore {
  private state = initialState();
  private readonly listeners = new Set<(state: VoiceRealtimeState) => void>();

  constructor(
    private readonly now: () => number = () => (typeof performance !== "undefined" ? performance.now() : Date.now()),
    private readonly debug: VoiceDebug = voiceDebug(),
  ) {}

  getState(): VoiceRealtimeState {
    return this.state;
  }

  subscribe(listener: (state: VoiceRealtimeState) => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  // Merges a partial update; sections equal by value change nothing.
  update(patch: Partial<VoiceRealtimeState>): void {
    const cur = this.state;
    const next: VoiceRealtimeState = { ...cur, ...patch };
    const changed = {
      count: next.participantCount !== cur.participantCount,
      speaking: !sameList(next.speakingUserIds, cur.speakingUserIds),
      states: !sameStates(next.participantStates, cur.participantStates),
      health: !sameFlat(next.health, cur.health),
      transport: !sameFlat(next.transport, cur.transport),
      topics: !sameTopics(next.topics, cur.topics),
      policy: patch.speakingPolicy !== undefined && JSON.stringify(patch.speakingPolicy) !== JSON.stringify(cur.speakingPolicy),
    };
    if (!Object.values(changed).some(Boolean)) return;
    const at = this.now();
    if (changed.count || changed.states || changed.speaking || changed.health || changed.transport || changed.topics) {
      next.health = { ...next.health, lastRealtimeUpdateAt: at };
    }
    if (changed.speaking) next.health = { ...next.health, lastSpeakingEventAt: at };
    this.state = next;
    this.mirror();
    debugIncrement("voiceRealtimeStoreEmits", 1, this.debug);
    for (const listener of [...this.listeners]) listener(next);
  }

  // --- socket and topics ---------------------------------------------------

  setSocketLifecycle(lifecycle: SocketLifecycle, reconnected = false): void {
    const at = this.now();
    const t = this.state.transport;
    this.update({
      transport: {
        ...t,
        socketLifecycle: lifecycle,
        lastSocketEventAt: at,
        lastConnectedAt: lifecycle === "open" ? at : t.lastConnectedAt,
        lastDisconnectedAt: lifecycle === "closed" ? at : t.lastDisconnectedAt,
        reconnectCount: t.reconnectCount + (reconnected && lifecycle === "open" ? 1 : 0),
      },
    });
  }

  setTopicSubscription(topic: string, state: SubscriptionState, resubscribed = false): void {
    const topics = { ...this.state.topics };
    const at = this.now();
    if (state === "unsubscribed") {
      delete topics[topic];
    } else {
      const prev = topics[topic] ?? newTopic(topic);
      topics[topic] = {
        ...prev,
        subscriptionState: state,
        socketLifecycle: this.state.transport.socketLifecycle,
        lastSubscribedAt: state === "subscribed" ? at : prev.lastSubscribedAt,
        lastSubscriptionFailureAt: state === "failed" ? at : prev.lastSubscriptionFailureAt,
        resubscribeCount: prev.resubscribeCount + (resubscribed && state === "subscribed" ? 1 : 0),
      };
    }
    this.update({ topics, transport: { ...this.state.transport, activeTopicCount: activeTopics(topics) } });
  }

  markTopicMessage(topic: string): void {
    const prev = this.state.topics[topic];
    if (!prev) return;
    const syncState = prev.syncState === "idle" || prev.syncState === "stale" ? "synced" : prev.syncState;
    this.update({ topics: { ...this.state.topics, [topic]: { ...prev, stale: false, syncState, lastMessageAt: this.now() } } });
  }

  setTopicSync(topic: string, syncState: SyncState, resynced = false): void {
    const prev = this.state.topics[topic] ?? newTopic(topic);
    const at = this.now();
    this.update({
      topics: {
        ...this.state.topics,
        [topic]: {
          ...prev,
          syncState,
          stale: syncState === "stale" ? true : syncState === "synced" ? false : prev.stale,
          lastSuccessfulSyncAt: syncState === "synced" ? at : prev.lastSuccessfulSyncAt,
          lastResyncAt: resynced ? at : prev.lastResyncAt,
          resyncCount: prev.resyncCount + (resynced ? 1 : 0),
        },
      },
    });
  }

  setTopicStale(topic: string, stale: boolean): void {
    const prev = this.state.topics[topic] ?? newTopic(topic);
    this.update({ topics: { ...this.state.topics, [topic]: { ...prev, stale, syncState: stale ? "stale" : prev.syncState } } });
  }

  // --- presence feed -------------------------------------------------------

  setPresenceConnection(state: WsState, reconnected = false, resubscribed = false): void {
    const h = this.state.health;
    const at = this.now();
    this.update({
      health: {
        ...h,
        wsConnectionState: state,
        wsConnectedAt: state === "open" ? at : h.wsConnectedAt,
        wsDisconnectedAt: state === "closed" ? at : h.wsDisconnectedAt,
        wsReconnectCount: h.wsReconnectCount + (reconnected && state === "open" ? 1 : 0),
        wsResubscribeCount: h.wsResubscribeCount + (resubscribed && state === "open" ? 1 : 0),
        presenceFeedHealthy: state === "open" || state === "connecting" ? h.presenceFeedHealthy : false,
      },
      transport: { ...this.state.transport, socketLifecycle: state === "connecting" && reconnected ? "reconnecting" : state },
    });
  }

  markPresenceApplied(fromResync = false): void {
    this.update({ health: { ...this.state.health, presenceFeedHealthy: true, presenceFeedStale: false, lastPresenceEventAt: this.now() } });
    if (fromResync) this.countResync();
  }

  setPresenceStale(stale: boolean): void {
    if (stale && !this.state.health.presenceFeedStale) debugIncrement("presenceStaleTransitions", 1, this.debug);
    this.update({ health: { ...this.state.health, presenceFeedStale: stale } });
  }

  countResync(): void {
    debugIncrement("realtimeResyncCount", 1, this.debug);
  }

  // --- room ----------------------------------------------------------------

  setParticipants(live: { participantCount?: number; speakingUserIds?: string[]; participantStates?: Record<string, ParticipantFlags> }): void {
    const patch: Partial<VoiceRealtimeState> = {};
    if (live.participantCount !== undefined) patch.participantCount = live.participantCount;
    if (live.speakingUserIds !== undefined) patch.speakingUserIds = live.speakingUserIds;
    if (live.participantStates !== undefined) patch.participantStates = live.participantStates;
    this.update(patch);
  }

  clearParticipants(): void {
    this.update({ participantCount: 0, speakingUserIds: [], participantStates: {} });
  }

  updateSpeakingRecord(userId: string, record: SpeakingRecord): void {
    const policy = this.state.speakingPolicy;
    this.update({ speakingPolicy: { lastPolicyUpdateAt: this.now(), users: { ...policy.users, [userId]: record } } });
  }

  // --- selectors -----------------------------------------------------------

  selfMuted(userId: string): boolean | undefined {
    return this.state.participantStates[userId]?.selfMuted;
  }

  selfDeafened(userId: string): boolean | undefined {
    return this.state.participantStates[userId]?.selfDeafened;
  }

  anyoneSpeaking(): boolean {
    return this.state.speakingUserIds.length > 0;
  }

  feedStale(): boolean {
    return this.state.health.presenceFeedStale;
  }

  displayedSpeaking(userId: string): boolean {
    return this.state.speakingPolicy.users[userId]?.displayedSpeaking ?? false;
  }

  private mirror(): void {
    const s = this.state;
    for (const [key, value] of Object.entries(s.health)) debugSet(key, value, this.debug);
    debugSet("transport", structuredClone(s.transport), this.debug);
    debugSet("topics", structuredClone(s.topics), this.debug);
    debugSet("speaking", structuredClone(s.speakingPolicy), this.debug);
  }
}
