// Whether the page runs inside the desktop program's window, and the origin
// of links meant for other people.
import { isDesktopShellWindow, type ShellWindow } from "../voice/connection/fullScreen";
import { shellRuntime } from "../../platform/desktopBridge";
import { currentRuntime } from "../../platform/runtime";

export function isDesktopShell(): boolean {
  return isDesktopShellWindow(shellRuntime() as ShellWindow | null);
}

// In the desktop program the page's own origin is a local one nobody else can
// open, so shared links use the service's public origin there.
export function publicLinkOrigin(): string {
  const configured = currentRuntime()?.network.publicOrigin?.trim() ?? "";
  if (isDesktopShell() && configured) return configured.replace(/\/+$/, "");
  return window.location.origin;
}
