// The voice presence feed of the open server: fetches the list, follows the
// realtime topic, resynchronises when the topic goes quiet, applies the
// page's own joins and leaves at once, and passes moderation of the user
// himself on to the voice connection.
import type { RouteCaller } from "../../../service/api/client";
import { EVENTS, type RealtimeServerFrame } from "../../../service/contract";
import type { RealtimeHandlers, RealtimeSubscription } from "../../../service/realtime/RealtimeClient";
import { holdTopics, type TopicSet } from "../../../service/realtime/topics";
import { topicName } from "../../../service/routes";
import { errorMessage } from "../connection/voiceEvents";
import { debugIncrement } from "../../../service/voice/debugCounters";
import { applyLocalPresence, applyPresenceEvent, presenceSignature, PresenceEnricher, typedList, type Member, type OwnIdentity, type PresenceEvent } from "./presenceList";
import type { PresenceEntry } from "../../../service/voice/presenceEntry";
import type { VoiceRealtimeStore } from "./realtimeStore";
import { announcePageEvent, onPageEvent, type PageEvent, type PageEventAnnounce, type PageEventMap } from "../../../service/pageEvents";

export const SUBSCRIBE_DELAY_MS = 400;
export const PERIODIC_FETCH_MS = 45000;
export const SYNC_DEBOUNCE_MS = 120;
export const CLOSED_FETCH_MS = 1500;
export const STALE_AFTER_MS = 20000;
export const RETRY_START_MS = 2000;
export const RETRY_MAX_MS = 30000;
const OPEN_REFETCH_MS = 5000;
const SUBSCRIBED_REFETCH_MS = 900;

const presenceTopic = (serverId: string) => topicName("serverVoicePresence", { serverId });

export type TopicSubscriber = (
  topic: string,
  handlers: RealtimeHandlers,
) => Pick<RealtimeSubscription, "close"> | Promise<Pick<RealtimeSubscription, "close">>;

export type FeedTimers = {
  setTimeout: (fn: () => void, ms: number) => unknown;
  clearTimeout: (h: unknown) => void;
  setInterval: (fn: () => void, ms: number) => unknown;
  clearInterval: (h: unknown) => void;
};

export type FeedDeps = {
  call: RouteCaller;
  subscribe: TopicSubscriber;
  store: VoiceRealtimeStore;
  me: () => OwnIdentity | null;
  members: () => Record<string, Member>;
  // Whether this page's voice connection is in that server channel.
  isConnectedTo: (serverId: string, channelId: string) => boolean;
  onList: (list: PresenceEntry[]) => void;
  announce?: PageEventAnnounce;
  events?: EventTarget;
  timers?: FeedTimers;
  now?: () => number;
};

const browserTimers: FeedTimers = {
  setTimeout: (fn, ms) => setTimeout(fn, ms),
  clearTimeout: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
  setInterval: (fn, ms) => setInterval(fn, ms),
  clearInterval: (h) => clearInterval(h as ReturnType<typeof setInterval>),
};

function isMethodNotAllowed(err: unknown): boolean {
  const message = errorMessage(err);
  return /\b405\b/.test(message) || /method not allowed/i.test(message);
}

function detailOf(event: Event): Record<string, unknown> {
  const detail = (event as CustomEvent).detail;
  return typeof detail === "object" && detail !== null ? (detail as Record<string, unknown>) : {};
}

export class PresenceFeed {
  // The entries as the service and the page's own presence gave them, and
  // the list shown: the same entries with names and avatars filled in.
  private raw: PresenceEntry[] = [];
  private list: PresenceEntry[] = [];
  private signature = "";
  private serverId: string | null = null;
  private run = 0;
  private topicSet: TopicSet | null = null;
  // The topic was subscribed in this run: leaving unsubscribes it.
  private subscribed = false;
  private opens = 0;
  private lastFetchAt = -Infinity;
  private lastAppliedAt = -Infinity;
  private readonly timeouts = new Set<unknown>();
  private named: Record<string, unknown> = {};
  private periodic: unknown = null;
  private localEvents = 0;
  // The server orders last passed on for the user ("<muted><deafened>"), or
  // null while the list does not hold him.
  private announcedOrders: string | null = null;
  // The channel the service took the user out of: his room's flag updates
  // for it, still on their way, must not put him back in the list.
  private removedFrom: string | null = null;
  private readonly enricher = new PresenceEnricher();
  private readonly timers: FeedTimers;
  private readonly now: () => number;
  private readonly events: EventTarget;
  private unlisten: (() => void)[] = [];
  private readonly onSync = (event: Event) => {
    if (this.serverId && detailOf(event).serverId === this.serverId) this.later("sync", SYNC_DEBOUNCE_MS, () => void this.fetch("sync-request"));
  };
  private readonly onLocal = (event: Event) => {
    const detail = detailOf(event);
    const run = this.run;
    this.later(`local-${++this.localEvents}`, 0, () => {
      if (run === this.run) this.applyLocal(detail);
    });
  };

  constructor(private readonly deps: FeedDeps) {
    this.timers = deps.timers ?? browserTimers;
    this.now = deps.now ?? (() => Date.now());
    this.events = deps.events ?? window;
  }

  getList(): PresenceEntry[] {
    return this.list;
  }

  start(serverId: string | null): void {
    this.stop();
    const run = ++this.run;
    this.serverId = serverId;
    this.opens = 0;
    this.lastFetchAt = -Infinity;
    this.lastAppliedAt = -Infinity;
    this.announcedOrders = null;
    this.removedFrom = null;
    if (!serverId) {
      this.adopt([]);
      this.deps.store.setPresenceStale(true);
      this.deps.store.setPresenceConnection("idle");
      return;
    }
    this.unlisten = [
      onPageEvent("voicePresenceSync", (_, event) => this.onSync(event), { target: this.events }),
      onPageEvent("voicePresenceLocal", (_, event) => this.onLocal(event), { target: this.events }),
    ];
    void this.fetch("initial");
    this.later("subscribe", SUBSCRIBE_DELAY_MS, () => void this.openTopic(run));
    this.periodic = this.timers.setInterval(() => void this.fetch("sync"), PERIODIC_FETCH_MS);
  }

  stop(): void {
    this.run++;
    for (const h of this.timeouts) this.timers.clearTimeout(h);
    this.timeouts.clear();
    this.named = {};
    if (this.periodic !== null) this.timers.clearInterval(this.periodic);
    this.periodic = null;
    for (const off of this.unlisten.splice(0)) off();
    this.topicSet?.stop();
    this.topicSet = null;
    if (this.subscribed && this.serverId) this.deps.store.setTopicSubscription(presenceTopic(this.serverId), "unsubscribed");
    this.subscribed = false;
  }

  // The member list arrived or changed: names and avatars again, from the
  // entries as they came (a name filled in before is not the entry's own).
  membersChanged(): void {
    this.adopt(this.raw);
  }

  // Moderation shows its change before the service answers; it edits the
  // shown list, whose filled-in names and avatars are not kept as the entries'.
  replaceList(list: PresenceEntry[]): void {
    const byKey = new Map(this.raw.map((e) => [`${e.channel_id}\u0000${e.user_id}`, e]));
    this.adopt(
      list.map((e) => {
        const raw = byKey.get(`${e.channel_id}\u0000${e.user_id}`);
        return raw ? { ...e, nickname: raw.nickname, avatar_url: raw.avatar_url } : e;
      }),
    );
  }

  // --- fetching ------------------------------------------------------------

  private async fetch(reason: string): Promise<void> {
    const serverId = this.serverId;
    if (!serverId) return;
    const run = this.run;
    const topic = presenceTopic(serverId);
    if (reason === "stale-resync") this.deps.store.setTopicSync(topic, "resyncing");
    try {
      const answer = await this.deps.call("voicePresenceList", { params: { serverId } });
      if (run !== this.run) return;
      this.adopt(typedList(answer, new Date(this.now()).toISOString()));
      this.lastFetchAt = this.now();
      this.markApplied(reason === "stale-resync");
    } catch (err) {
      if (run !== this.run) return;
      if (reason === "stale-resync") this.deps.store.setTopicSync(topic, "resync-failed");
      if (isMethodNotAllowed(err)) this.adopt([]);
    }
  }

  private markApplied(fromResync: boolean): void {
    this.lastAppliedAt = this.now();
    this.deps.store.markPresenceApplied(fromResync);
    if (this.serverId) this.deps.store.setTopicSync(presenceTopic(this.serverId), "synced", fromResync);
  }

  private adopt(list: PresenceEntry[]): void {
    this.raw = list;
    const enriched = this.enricher.enrich(list, this.deps.members(), this.deps.me());
    const signature = presenceSignature(enriched);
    if (signature !== this.signature || enriched.length !== this.list.length) {
      this.signature = signature;
      this.list = enriched;
      debugIncrement("presenceAppliedCount");
      this.deps.onList(enriched);
    } else {
      this.list = enriched;
    }
    // The user's server orders go to his room only when they change: every
    // adopted list holds him while he sits in a channel, and the room answers
    // an order with work of its own.
    const me = this.deps.me();
    const mine = me ? enriched.find((e) => e.user_id === me.id) : undefined;
    const orders = mine ? `${mine.server_muted ? 1 : 0}${mine.server_deafened ? 1 : 0}` : null;
    if (orders === this.announcedOrders) return;
    this.announcedOrders = orders;
    if (mine) this.announce("voiceServerModeration", { serverMuted: mine.server_muted, serverDeafened: mine.server_deafened });
  }

  // --- topic ---------------------------------------------------------------

  // The topic is held until the feed stops. A failed subscribe is tried
  // again after 2 s, doubling up to 30 s; a close leaves the subscription
  // to the realtime client, which opens it again when it reconnects.
  private openTopic(run: number): void {
    const serverId = this.serverId;
    if (!serverId || run !== this.run) return;
    const topic = presenceTopic(serverId);
    const store = this.deps.store;
    const subscribe = this.deps.subscribe;
    this.topicSet = holdTopics(
      { subscribe: async (name, handlers) => subscribe(name, handlers) },
      [topic],
      () => (frame) => this.onFrame(frame),
      (retries, cause) => (cause === "failed" ? Math.min(RETRY_MAX_MS, RETRY_START_MS * 2 ** retries) : null),
      {
        keepOnClose: true,
        timers: this.timers,
        onAttempt: () => {
          store.setPresenceConnection("connecting", this.opens > 0);
          store.setTopicSubscription(topic, this.opens > 0 ? "resubscribing" : "subscribing");
        },
        onHeld: () => {
          this.subscribed = true;
          store.setTopicSubscription(topic, "subscribed", this.opens > 1);
          if (this.now() - this.lastFetchAt > SUBSCRIBED_REFETCH_MS) void this.fetch("subscribed");
        },
        onFailed: () => {
          store.setPresenceConnection("closed");
          store.setTopicSubscription(topic, "failed");
          this.armStaleCheck();
        },
        onOpen: () => this.onOpen(),
        onClose: () => this.onClose(),
      },
    );
  }

  private onOpen(): void {
    this.cancel("stale");
    this.opens++;
    const again = this.opens > 1;
    this.deps.store.setPresenceConnection("open", again, again);
    if (this.deps.store.feedStale() || this.now() - this.lastFetchAt > OPEN_REFETCH_MS) void this.fetch("open");
  }

  private onClose(): void {
    this.deps.store.setPresenceConnection("closed");
    this.armStaleCheck();
    this.later("closed-fetch", CLOSED_FETCH_MS, () => void this.fetch("closed"));
  }

  // A check already pending stays: failures one after another must not push
  // it further away.
  private armStaleCheck(): void {
    if (this.named.stale !== undefined) return;
    this.later("stale", STALE_AFTER_MS, () => {
      if (!this.serverId) return;
      const quietFor = this.now() - Math.max(this.lastAppliedAt, this.lastFetchAt);
      if (quietFor < STALE_AFTER_MS) return;
      this.deps.store.setTopicStale(presenceTopic(this.serverId), true);
      this.deps.store.setPresenceStale(true);
      void this.fetch("stale-resync");
    });
  }

  private onFrame(frame: RealtimeServerFrame): void {
    if (frame.type !== EVENTS.voicePresenceUpdated) return;
    debugIncrement("presenceWsMessageCount");
    if (this.serverId) this.deps.store.markTopicMessage(presenceTopic(this.serverId));
    const event = frame.data;
    if (typeof event === "object" && event !== null) this.applyEvent(event as PresenceEvent);
  }

  applyEvent(event: PresenceEvent): void {
    const serverId = this.serverId;
    const channelId = typeof event.channel_id === "string" ? event.channel_id : "";
    if (!serverId || event.server_id !== serverId || !channelId) return;
    const me = this.deps.me();
    if (me && event.user_id === me.id) {
      // Only a removal from the channel this page is in ends the call; the
      // user's leave from another tab or device is a presence change.
      if (event.action === "leave" && this.deps.isConnectedTo(serverId, channelId)) {
        this.announce("voiceLeave", { serverId, channelId, reason: "kicked" });
      }
      if (event.action === "leave") this.removedFrom = channelId;
      else if (event.action === "join") this.removedFrom = null;
      // An "update" of his flags reaches his room through the adopted list.
    }
    this.adopt(applyPresenceEvent(this.raw, event, new Date(this.now()).toISOString()));
    this.markApplied(false);
  }

  private applyLocal(detail: Record<string, unknown>): void {
    const me = this.deps.me();
    if (!me || !this.serverId || detail.serverId !== this.serverId) return;
    debugIncrement("presenceLocalEventCount");
    const local = { action: String(detail.action ?? ""), serverId: this.serverId, channelId: String(detail.channelId ?? ""), selfMuted: detail.selfMuted, selfDeafened: detail.selfDeafened };
    // A room that just joined has heard no orders yet.
    if (local.action === "join") {
      this.announcedOrders = null;
      this.removedFrom = null;
    }
    if (local.action === "update" && local.channelId === this.removedFrom) return;
    this.adopt(applyLocalPresence(this.raw, me, local, new Date(this.now()).toISOString()));
  }

  // --- timers --------------------------------------------------------------

  private later(name: string, ms: number, fn: () => void): void {
    this.cancel(name);
    const handle = this.timers.setTimeout(() => {
      this.timeouts.delete(handle);
      delete this.named[name];
      fn();
    }, ms);
    this.timeouts.add(handle);
    this.named[name] = handle;
  }

  private cancel(name: string): void {
    const handle = this.named[name];
    if (handle === undefined) return;
    this.timers.clearTimeout(handle);
    this.timeouts.delete(handle);
    delete this.named[name];
  }

  private announce<K extends PageEvent>(event: K, detail: PageEventMap[K]): void {
    if (this.deps.announce) this.deps.announce(event, detail);
    else announcePageEvent(event, detail);
  }
}
