// The sidebar's action menus close on a press outside them and on Escape. The
// menu and the button that opens it carry data-menu-owner with the menu's
// key: a press on them does not count as outside, so the button still toggles.
import { useEffect, useRef } from "react";

export function useMenuDismiss(owner: string, close: () => void): void {
  const latest = useRef(close);
  latest.current = close;
  useEffect(() => {
    if (!owner) return;
    const inside = (target: EventTarget | null) =>
      target instanceof Node &&
      [...document.querySelectorAll<HTMLElement>("[data-menu-owner]")].some((el) => el.dataset.menuOwner === owner && el.contains(target));
    const press = (event: PointerEvent) => {
      if (!inside(event.target)) latest.current();
    };
    const key = (event: KeyboardEvent) => {
      if (event.key === "Escape") latest.current();
    };
    document.addEventListener("pointerdown", press, true);
    document.addEventListener("keydown", key);
    return () => {
      document.removeEventListener("pointerdown", press, true);
      document.removeEventListener("keydown", key);
    };
  }, [owner]);
}
