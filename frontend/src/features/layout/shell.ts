// Whether the page runs inside the desktop program's window, and the origin
// of links meant for other people.
import { isDesktopShellWindow, type ShellWindow } from "../../platform/shellWindow";
import { desktopBridge, shellRuntime } from "../../platform/desktopBridge";
import { SHELL_MODE } from "../../platform/hostLookup";
import { currentRuntime } from "../../platform/runtime";
import { linkOrigin } from "../friends";

export function isDesktopShell(): boolean {
  return isDesktopShellWindow(shellRuntime() as ShellWindow | null);
}

// In the desktop program the page's own origin is one nobody else can open,
// so links for other people use the service's public origin there.
export function publicLinkOrigin(): string {
  return linkOrigin({
    isDesktop: desktopBridge.mode === SHELL_MODE || isDesktopShell(),
    publicOrigin: currentRuntime()?.network.publicOrigin,
    pageOrigin: window.location.origin,
  });
}
