// Whether the page runs inside the desktop program's window.
import { isDesktopShellWindow, type ShellWindow } from "./shellWindow";
import { shellRuntime } from "./desktopBridge";

export function isDesktopShell(): boolean {
  return isDesktopShellWindow(shellRuntime() as ShellWindow | null);
}
