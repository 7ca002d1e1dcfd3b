// Closes an open menu on a press anywhere outside it. The menu's own areas
// (the menu and the button that opens it) do not count as outside, so the
// button still toggles it.
import { useEffect, useRef, type RefObject } from "react";

export function useCloseOnOutsidePress(open: boolean, close: () => void, areas: readonly RefObject<HTMLElement | null>[]): void {
  const latest = useRef({ close, areas });
  latest.current = { close, areas };
  useEffect(() => {
    if (!open) return;
    const onPress = (event: PointerEvent) => {
      const target = event.target as Node | null;
      if (target && latest.current.areas.some((area) => area.current?.contains(target))) return;
      latest.current.close();
    };
    document.addEventListener("pointerdown", onPress, true);
    return () => document.removeEventListener("pointerdown", onPress, true);
  }, [open]);
}
