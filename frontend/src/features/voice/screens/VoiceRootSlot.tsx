// The voice provider around the whole signed-in layout, with the incoming
// call card mounted once for the page.
import type { ReactNode } from "react";

import { VoiceProvider } from "../VoiceProvider";
import { IncomingCallCard } from "./Calls";

export function VoiceRootSlot(props: { children: ReactNode }) {
  return (
    <VoiceProvider>
      <IncomingCallCard />
      {props.children}
    </VoiceProvider>
  );
}
