// The presence feed of the open server for the sidebar: one feed per page,
// running for the server whose voice rows are shown, with the server's
// members for names and the user's rights for moderation.
import { useEffect, useMemo, useState, useSyncExternalStore } from "react";

import { realtimeClient } from "../../../service/realtime/RealtimeClient";
import { voiceCall } from "../api";
import type { VoiceConnection } from "../connection/voiceConnection";
import { baseMaskOf, VoiceModeration } from "./moderation";
import { PresenceFeed, type TopicHandle } from "./presenceFeed";
import { ownIdentity, type Member, type PresenceEntry } from "./presenceList";
import type { VoiceRealtimeStore } from "./realtimeStore";

type Listener = () => void;

export class PresenceHub {
  readonly feed: PresenceFeed;
  private list: PresenceEntry[] = [];
  private members: Record<string, Member> = {};
  private serverId: string | null = null;
  private users = 0;
  private stopTimer: ReturnType<typeof setTimeout> | null = null;
  private readonly listeners = new Set<Listener>();
  private me: Record<string, unknown> | null = null;
  moderation: VoiceModeration | null = null;

  constructor(connection: VoiceConnection, store: VoiceRealtimeStore) {
    this.feed = new PresenceFeed({
      call: voiceCall,
      subscribe: async (topic, handlers): Promise<TopicHandle> =>
        realtimeClient().subscribe(topic, {
          onMessage: (event) => handlers.onMessage(event.data),
          onOpen: () => handlers.onOpen?.(),
          onClose: () => handlers.onClose?.(),
        }),
      store,
      me: () => ownIdentity(this.me),
      members: () => this.members,
      isConnectedTo: (serverId, channelId) => connection.isConnectedTo(serverId, channelId),
      onList: (list) => {
        this.list = list;
        this.emit();
      },
    });
  }

  setUser(user: Record<string, unknown> | null): void {
    this.me = user;
  }

  getList = () => this.list;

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

  // The feed follows the server of the rows on screen; it stops a moment
  // after the last row of a server goes, so a re-render does not restart it.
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

  private open(serverId: string | null): void {
    this.serverId = serverId;
    this.members = {};
    this.moderation = null;
    this.feed.start(serverId);
    if (!serverId) return;
    void voiceCall("serverMembers", { params: { serverId } })
      .then((answer) => {
        if (this.serverId !== serverId) return;
        const items = Array.isArray(answer) ? answer : Array.isArray((answer as { items?: unknown })?.items) ? (answer as { items: unknown[] }).items : [];
        const members: Record<string, Member> = {};
        for (const raw of items) {
          const m = raw as { user_id?: unknown; nickname?: unknown; avatar_url?: unknown };
          if (typeof m.user_id === "string") members[m.user_id] = { nickname: typeof m.nickname === "string" ? m.nickname : null, avatar_url: typeof m.avatar_url === "string" ? m.avatar_url : null };
        }
        this.members = members;
        this.feed.membersChanged();
      })
      .catch(() => {});
    void voiceCall("serverPermissionsMe", { params: { serverId } })
      .then((answer) => {
        if (this.serverId !== serverId) return;
        this.moderation = new VoiceModeration({
          call: voiceCall,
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
