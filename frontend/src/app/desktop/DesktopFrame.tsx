// The outermost frame of the interface: keeps the updater's state by polling
// and places the update banner and the native screen-share panel above the
// application.
import { lazy, Suspense, useEffect, useState, type ReactNode } from "react";

import { desktopBridge } from "../../platform/desktopBridge";
import { emptyUpdateState } from "../../platform/runtimeDefaults";
import { adapters, currentRuntime } from "../../platform/runtime";
import type { UpdateState } from "../../platform/types";
import { UpdateBanner } from "./UpdateBanner";

export const UPDATE_POLL_MS = 15000;

const NativeScreenSharePanel = lazy(() => import("../../features/screenShare/screens/NativeScreenSharePanel"));

type Props = { initialUpdateState?: UpdateState | null; children: ReactNode };

export function DesktopFrame({ initialUpdateState, children }: Props) {
  const [updateState, setUpdateState] = useState<UpdateState>(() => ({
    ...emptyUpdateState(),
    ...(initialUpdateState ?? {}),
  }));

  useEffect(() => {
    let gone = false;
    const poll = () => {
      adapters()
        .updaterAdapter.getState()
        .then((next) => {
          if (!gone && next) setUpdateState({ ...emptyUpdateState(), ...next });
        })
        .catch(() => {});
    };
    poll();
    const timer = setInterval(poll, UPDATE_POLL_MS);
    return () => {
      gone = true;
      clearInterval(timer);
    };
  }, []);

  const platform = String(currentRuntime()?.platform ?? "").trim().toLowerCase() || "browser";
  return (
    <div className="vl-desktop-shell" data-platform={platform} data-custom-chrome="0">
      <UpdateBanner state={updateState} setState={setUpdateState} />
      {/* The panel drives the host's capture methods: a page without the host
          has none and keeps the browser's own picker. The panel itself stays
          empty until the host recommends its own picker. */}
      {desktopBridge.hasBindings ? (
        <Suspense fallback={null}>
          <NativeScreenSharePanel />
        </Suspense>
      ) : null}
      <div className="vl-desktop-content">{children}</div>
    </div>
  );
}
