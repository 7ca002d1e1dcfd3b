// The voice parts other screens show without knowing the voice code: the
// call part of a direct-message chat, the participant rows under a voice
// channel, and the page's voice state as those screens read it. The app
// fills them in; a provider inside another one fills only what it names,
// the rest comes from outside. With nothing filled in they show nothing and
// there is no voice state, as on a page without a voice connection.
import { createContext, useContext, useMemo, type ComponentType, type ReactNode } from "react";

import type { PresenceEntry } from "../../service/voice/presenceEntry";

export type DmCallSlotProps = {
  threadId: string;
  peer: { id: string; nickname: string };
  // The peer's profile as the chat read it, for the call privacy rule.
  profile: unknown;
  // The chat's error line.
  onError: (message: string) => void;
};

export type ChannelRowsSlotProps = { serverId: string; channelId: string; channelName?: string };

// How the structure feed's topics stand, for the realtime health record.
export type TopicSync = "resyncing" | "synced" | "resync-failed";

export type VoiceStateView = {
  // The page's voice connection now.
  voice: { status: string; kind: string | null; serverId: string | null };
  // The voice presence of the open server.
  presence: { subscribe(listener: () => void): () => void; getList(): PresenceEntry[] };
  // The page's realtime health record.
  store: { setTopicSync(topic: string, state: TopicSync, resynced: boolean): void };
};

export type VoiceSlots = {
  DmCallSlot: ComponentType<DmCallSlotProps>;
  ChannelRowsSlot: ComponentType<ChannelRowsSlotProps>;
  // A hook: the voice state, null outside the voice connection's provider.
  useVoiceState: () => VoiceStateView | null;
};

const nothing = () => null;
const EMPTY: VoiceSlots = { DmCallSlot: nothing, ChannelRowsSlot: nothing, useVoiceState: nothing };

const VoiceSlotsContext = createContext<VoiceSlots>(EMPTY);

export function VoiceSlotsProvider({ value, children }: { value: Partial<VoiceSlots>; children: ReactNode }) {
  const outer = useContext(VoiceSlotsContext);
  const merged = useMemo(() => ({ ...outer, ...value }), [outer, value]);
  return <VoiceSlotsContext.Provider value={merged}>{children}</VoiceSlotsContext.Provider>;
}

export function DmCallSlot(props: DmCallSlotProps) {
  const { DmCallSlot: Slot } = useContext(VoiceSlotsContext);
  return <Slot {...props} />;
}

export function ChannelRowsSlot(props: ChannelRowsSlotProps) {
  const { ChannelRowsSlot: Slot } = useContext(VoiceSlotsContext);
  return <Slot {...props} />;
}

export function useOptionalVoice(): VoiceStateView | null {
  return useContext(VoiceSlotsContext).useVoiceState();
}
