// The voice provider around the whole signed-in layout.
import type { ReactNode } from "react";

export function VoiceRootSlot(props: { children: ReactNode }) {
  return <>{props.children}</>;
}
