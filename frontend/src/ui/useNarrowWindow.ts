// Whether the window is narrow (767 px or less), following its resizes.
import { useEffect, useState } from "react";

export const NARROW_MAX_WIDTH_PX = 767;
export const NARROW_MEDIA_QUERY = `(max-width: ${NARROW_MAX_WIDTH_PX}px)`;

export function useNarrowWindow(): boolean {
  const query = () => (typeof window.matchMedia === "function" ? window.matchMedia(NARROW_MEDIA_QUERY) : null);
  const [narrow, setNarrow] = useState(() => query()?.matches ?? false);
  useEffect(() => {
    const list = query();
    if (!list) return;
    const on = () => setNarrow(list.matches);
    on();
    list.addEventListener("change", on);
    return () => list.removeEventListener("change", on);
  }, []);
  return narrow;
}
