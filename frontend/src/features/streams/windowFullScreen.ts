// The window's full screen as the stream room uses it. The shell's window
// functions answer asynchronously, so the queries read the flags that the
// page's window watch last wrote on the document (it writes them before it
// announces a change), and the commands are sent without waiting.
import type { ShellWindow } from "../../platform/shellWindow";

export const WINDOW_STATE_EVENT = "desktop:window-state";

// Platforms whose pseudo full screen also takes the window to full screen.
const WINDOW_PLATFORMS = ["windows", "win32", "darwin", "mac", "macos"];

export function takesWindowFullScreen(platform: string): boolean {
  return WINDOW_PLATFORMS.includes(platform.trim().toLowerCase());
}

export function isWindowsPlatform(platform: string): boolean {
  const p = platform.trim().toLowerCase();
  return p === "windows" || p === "win32";
}

type Runtime = Partial<Record<string, (...args: unknown[]) => unknown>>;

const COMMANDS: Array<[keyof ShellWindow, string]> = [
  ["enterFullScreen", "WindowFullscreen"],
  ["leaveFullScreen", "WindowUnfullscreen"],
  ["maximise", "WindowMaximise"],
  ["restore", "WindowUnmaximise"],
];

// The shell's window functions by role, or none outside the shell.
export function shellWindowOf(runtime: Runtime | null, root: { dataset: DOMStringMap }): ShellWindow | null {
  if (!runtime) return null;
  const shell: ShellWindow = {};
  if (typeof runtime.WindowIsFullscreen === "function") shell.isFullScreen = () => root.dataset.desktopFullscreen === "1";
  if (typeof runtime.WindowIsMaximised === "function") shell.isMaximised = () => root.dataset.desktopMaximised === "1";
  for (const [role, name] of COMMANDS) {
    const fn = runtime[name];
    if (typeof fn === "function") shell[role] = () => void Promise.resolve(fn()).catch(() => undefined);
  }
  return Object.keys(shell).length > 0 ? shell : null;
}

// Whether a window-state report says the window left full screen (on
// Windows a maximised window still counts as full).
export function windowLeftFullScreen(detail: unknown, platform: string): boolean {
  const d = (detail && typeof detail === "object" ? detail : {}) as { fullscreen?: unknown; maximised?: unknown };
  if (d.fullscreen === true) return false;
  return !(isWindowsPlatform(platform) && d.maximised === true);
}
