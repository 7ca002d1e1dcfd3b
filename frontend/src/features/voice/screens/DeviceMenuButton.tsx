// A split button: the main part runs its action (mute, deafen), the side
// part opens the device menu of its kind above it.
import { useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { askOnceForPage, type AudioKind } from "../devices/devices";
import {
  browserDevicesChanged,
  createDeviceMenuModel,
  currentChoice,
  currentChoiceLabel,
  menuPlacement,
  type DeviceMenuState,
  type MenuPlacement,
} from "../devices/deviceMenu";
import { browserDeviceEnvironment } from "../devices/environment";
import { ChevronIcon } from "./icons";

export type DeviceMenuButtonProps = {
  kind: AudioKind;
  prefKey: "microphoneId" | "speakerId";
  selectedId: string;
  defaultLabel: string;
  buttonTitle: string;
  menuTitle: string;
  icon: ReactNode;
  onMainClick: () => void;
  disabled?: boolean;
  isLight?: boolean;
  danger?: boolean;
  className?: string;
  menuClassName?: string;
  menuAlign?: "left" | "right";
};

export function DeviceMenuButton(props: DeviceMenuButtonProps) {
  const { kind, prefKey, defaultLabel } = props;
  const model = useMemo(() => {
    const env = browserDeviceEnvironment();
    return createDeviceMenuModel({ env, askOnce: askOnceForPage(env), kind, prefKey, defaultLabel, onDevicesChanged: browserDevicesChanged });
  }, [kind, prefKey, defaultLabel]);
  const [menu, setMenu] = useState<DeviceMenuState>(model.state());
  const [placement, setPlacement] = useState<MenuPlacement | null>(null);
  const anchor = useRef<HTMLDivElement>(null);
  const popup = useRef<HTMLDivElement>(null);

  useEffect(() => {
    const unsubscribe = model.subscribe(setMenu);
    const unmount = model.mount();
    return () => {
      unmount();
      unsubscribe();
    };
  }, [model]);

  // While open the menu follows resizes and scrolls and closes on a press outside.
  useEffect(() => {
    if (!menu.open) return;
    const place = () => {
      const rect = anchor.current?.getBoundingClientRect();
      if (rect) setPlacement(menuPlacement(rect, { width: window.innerWidth, height: window.innerHeight }, props.menuAlign ?? "left"));
    };
    const onPress = (event: PointerEvent) => {
      const target = event.target as Node | null;
      if (target && (popup.current?.contains(target) || anchor.current?.contains(target))) return;
      void model.setOpen(false);
    };
    place();
    window.addEventListener("resize", place);
    window.addEventListener("scroll", place, true);
    document.addEventListener("pointerdown", onPress);
    return () => {
      window.removeEventListener("resize", place);
      window.removeEventListener("scroll", place, true);
      document.removeEventListener("pointerdown", onPress);
    };
  }, [menu.open, model, props.menuAlign]);

  const tone = [props.isLight ? "is-light" : "", props.danger ? "is-danger" : ""].filter(Boolean).join(" ");
  const permission = menu.permission;
  const inUse = currentChoice(menu.options, props.selectedId)?.value;
  return (
    <div ref={anchor} className={`vl-device-button ${tone} ${props.className ?? ""}`.trim()}>
      <button type="button" className="vl-device-button__main" title={props.buttonTitle} aria-label={props.buttonTitle} disabled={props.disabled} onClick={props.onMainClick}>
        {props.icon}
      </button>
      <button
        type="button"
        className="vl-device-button__side"
        title={props.menuTitle}
        aria-label={props.menuTitle}
        aria-expanded={menu.open}
        disabled={props.disabled}
        onClick={() => void model.setOpen(!menu.open)}
      >
        <ChevronIcon />
      </button>
      {menu.open && placement ? (
        <div
          ref={popup}
          role="menu"
          className={`vl-device-menu ${tone} ${props.menuClassName ?? ""}`.trim()}
          style={{ position: "fixed", left: placement.left, width: placement.width, bottom: window.innerHeight - placement.bottomAt, maxHeight: placement.maxHeight }}
        >
          <div className="vl-device-menu__title">{props.menuTitle}</div>
          <div className="vl-device-menu__current">{currentChoiceLabel(menu.options, props.selectedId, defaultLabel)}</div>
          {menu.error ? <div className="vl-device-menu__error">{menu.error}</div> : null}
          {permission && permission.state !== "ready" ? (
            <div className="vl-device-menu__permission">
              <p>{permission.message}</p>
              {permission.state !== "unsupported" ? (
                <button type="button" disabled={menu.asking} onClick={() => void model.requestAccess()}>
                  {menu.asking ? "Запрашиваем доступ..." : "Разрешить доступ"}
                </button>
              ) : null}
            </div>
          ) : (
            menu.options.map((option) => (
              <button
                key={option.value}
                type="button"
                role="menuitemradio"
                aria-checked={option.value === inUse}
                className="vl-device-menu__option"
                onClick={() => model.choose(option.value)}
              >
                {option.label}
              </button>
            ))
          )}
        </div>
      ) : null}
    </div>
  );
}
