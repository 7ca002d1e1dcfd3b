// What the signed-in page's screens show of features they do not import:
// the voice rows and state the server sidebar reads, and the member profile
// card of a voice participant's panel. Loaded with the signed-in layout.
import { useEffect, type ReactNode } from "react";

import { ProfileCard } from "../../features/members";
import { preloadBillingSlots } from "../featureSlots";
import { ChannelRowsSlot, useOptionalVoice } from "../../features/voice";
import { ProfileCardProvider, type ProfileCardProps } from "../../ui/slots/profileCard";
import { VoiceSlotsProvider, type VoiceSlots } from "../../ui/slots/voiceSlots";

const VOICE: Partial<VoiceSlots> = { ChannelRowsSlot, useVoiceState: useOptionalVoice };

// The roles a caller passes are the member cache's own records.
const MemberProfileCard = ProfileCard as (props: ProfileCardProps) => ReactNode;

export function SignedInSlots({ children }: { children: ReactNode }) {
  useEffect(preloadBillingSlots, []);
  return (
    <VoiceSlotsProvider value={VOICE}>
      <ProfileCardProvider card={MemberProfileCard}>{children}</ProfileCardProvider>
    </VoiceSlotsProvider>
  );
}
