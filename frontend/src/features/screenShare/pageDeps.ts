// The panel's dependencies as the running page provides them.
import type { RuntimeRecord } from "../../platform/types";
import type { RouteCaller } from "../../service/api/client";
import { desktopCapturePort } from "./capturePort";
import type { PanelDeps } from "./controller";

export function pagePanelDeps(service: RouteCaller): PanelDeps {
  return {
    host: desktopCapturePort(),
    service,
    local: window.localStorage,
    session: window.sessionStorage,
    events: window,
    pageHidden: () => document.visibilityState === "hidden",
    pageProtocol: () => window.location.protocol,
    runtimeLiveKitUrl: () =>
      (window as { __VL_DESKTOP_RUNTIME__?: RuntimeRecord }).__VL_DESKTOP_RUNTIME__?.network?.liveKitUrl ?? "",
    screenHeights: () => ({ available: window.screen?.availHeight ?? 0, inner: window.innerHeight }),
  };
}
