// The origin of links meant for other people.
import { desktopBridge } from "../../platform/desktopBridge";
import { isDesktopShell } from "../../platform/desktopShell";
import { SHELL_MODE } from "../../platform/hostLookup";
import { currentRuntime } from "../../platform/runtime";
import { linkOrigin } from "../friends";

// In the desktop program the page's own origin is one nobody else can open,
// so links for other people use the service's public origin there.
export function publicLinkOrigin(): string {
  return linkOrigin({
    isDesktop: desktopBridge.mode === SHELL_MODE || isDesktopShell(),
    publicOrigin: currentRuntime()?.network.publicOrigin,
    pageOrigin: window.location.origin,
  });
}
