// The call part of a direct-message chat, from the voice feature. Loaded
// with the chat's screen, as the call view comes with it.
import type { ReactNode } from "react";

import { DmCallSlot } from "../../features/voice";
import { VoiceSlotsProvider, type VoiceSlots } from "../../ui/slots/voiceSlots";

const CALL: Partial<VoiceSlots> = { DmCallSlot };

export function DmChatSlots({ children }: { children: ReactNode }) {
  return <VoiceSlotsProvider value={CALL}>{children}</VoiceSlotsProvider>;
}
