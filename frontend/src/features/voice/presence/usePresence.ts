// The presence feed of the open server for the sidebar: one feed per page,
// running for the open server, with the server's members (the page's
// members cache) for names and the user's rights for moderation.
import { useEffect, useMemo, useState, useSyncExternalStore } from "react";

import type { RouteCaller } from "../../../service/api/client";
import { realtimeClient } from "../../../service/realtime/RealtimeClient";
import { readServerMembers } from "../../../service/community/membersCache";
import { voiceCall } from "../api";
import type { VoiceConnection } from "../connection/voiceConnection";
import { baseMaskOf, VoiceModeration } from "./moderation";
import { PresenceFeed, type FeedTimers, type TopicSubscriber } from "./presenceFeed";
import { ownIdentity, type Member } from "./presenceList";
import type { PresenceEntry } from "../../../service/voice/presenceEntry";
import type { VoiceRealtimeStore } from "./realtimeStore";
import { onPageEvent } from "../../../service/pageEvents";

type Listener = () => void;

const NO_ENTRIES: PresenceEntry[] = [];

export type PresenceHubDeps = {
  call?: RouteCaller;
  subscribe?: TopicSubscriber;
  events?: EventTarget;
  timers?: FeedTimers;
};

export class PresenceHub {
  readonly feed: PresenceFeed;
  // The feed's list, and the list the sidebar shows: none while the feed is stale.
  private list: PresenceEntry[] = [];
  private shown: PresenceEntry[] = NO_ENTRIES;
  private members: Record<string, Member> = {};
  private serverId: string | null = null;
  private users = 0;
  private stopTimer: ReturnType<typeof setTimeout> | null = null;
  private readonly listeners = new Set<Listener>();
  private me: Record<string, unknown> | null = null;
  private readonly call: RouteCaller;
  private readonly events: EventTarget;
  moderation: VoiceModeration | null = null;

  constructor(connection: Pick<VoiceConnection, "isConnectedTo">, private readonly store: VoiceRealtimeStore, deps: PresenceHubDeps = {}) {
    this.call = deps.call ?? voiceCall;
    this.events = deps.events ?? window;
    this.feed = new PresenceFeed({
      call: this.call,
      subscribe: deps.subscribe ?? ((topic, handlers) => realtimeClient().subscribe(topic, handlers)),
      store,
      me: () => ownIdentity(this.me),
      members: () => this.members,
      isConnectedTo: (serverId, channelId) => connection.isConnectedTo(serverId, channelId),
      onList: (list) => {
        this.list = list;
        this.show();
      },
      events: this.events,
      timers: deps.timers,
    });
    store.subscribe(() => this.show());
    onPageEvent("serverMembersUpdated", (detail) => {
      if (this.serverId && detail?.serverId === this.serverId) this.readMembers(this.serverId);
    }, { target: this.events });
  }

  setUser(user: Record<string, unknown> | null): void {
    this.me = user;
  }

  getList = () => this.shown;

  selfId(): string {
    return String(this.me?.id ?? this.me?.user_id ?? "");
  }

  subscribe = (fn: Listener) => {
    this.listeners.add(fn);
    return () => {
      this.listeners.delete(fn);
    };
  };

  emit(): void {
    for (const fn of this.listeners) fn();
  }

  // The shown list follows the feed's list and its staleness.
  private show(): void {
    const shown = this.store.feedStale() ? NO_ENTRIES : this.list;
    if (shown === this.shown) return;
    this.shown = shown;
    this.emit();
  }

  // The feed follows the open server; it stops a moment after the last
  // holder of a server lets go, so a re-render does not restart it.
  acquire(serverId: string): () => void {
    if (this.stopTimer) clearTimeout(this.stopTimer);
    this.stopTimer = null;
    this.users++;
    if (this.serverId !== serverId) this.open(serverId);
    return () => {
      this.users--;
      if (this.users > 0) return;
      this.stopTimer = setTimeout(() => {
        this.stopTimer = null;
        if (this.users === 0) this.open(null);
      }, 0);
    };
  }

  private readMembers(serverId: string): void {
    const members: Record<string, Member> = {};
    for (const [userId, m] of Object.entries(readServerMembers(serverId) ?? {})) members[userId] = { nickname: m.nickname, avatar_url: m.avatar_url };
    this.members = members;
    this.feed.membersChanged();
  }

  private open(serverId: string | null): void {
    this.serverId = serverId;
    this.members = {};
    this.moderation = null;
    if (serverId) {
      const cached = readServerMembers(serverId);
      if (cached) for (const [userId, m] of Object.entries(cached)) this.members[userId] = { nickname: m.nickname, avatar_url: m.avatar_url };
    }
    this.feed.start(serverId);
    if (!serverId) return;
    void this.call("serverPermissionsMe", { params: { serverId } })
      .then((answer) => {
        if (this.serverId !== serverId) return;
        this.moderation = new VoiceModeration({
          call: this.call,
          serverId,
          selfId: this.selfId(),
          mask: baseMaskOf(answer),
          getList: () => this.list,
          setList: (list) => this.feed.replaceList(list),
          onChange: () => this.emit(),
        });
        this.emit();
      })
      .catch(() => {});
  }
}

export function useServerPresence(hub: PresenceHub, serverId: string): PresenceEntry[] {
  useEffect(() => (serverId ? hub.acquire(serverId) : undefined), [hub, serverId]);
  return useSyncExternalStore(hub.subscribe, hub.getList);
}

// Re-renders on every change of the realtime store.
export function useStoreVersion(store: VoiceRealtimeStore): number {
  const [version, setVersion] = useState(0);
  useEffect(() => store.subscribe(() => setVersion((v) => v + 1)), [store]);
  return useMemo(() => version, [version]);
}
