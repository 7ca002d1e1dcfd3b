// Whether the window is narrow (767 px or less), following its resizes.
import { useEffect, useState } from "react";

import { NARROW_MEDIA_QUERY } from "../narrowLayout";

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
