// Full screen of the window for the voice and stream rooms: the document's
// own full screen, or the desktop shell's window functions, which the shell
// hands in (the page-runtime window functions, by role).
import type { ShellWindow } from "../../platform/shellWindow";

export type FullScreenDocument = {
  fullscreenElement: Element | null;
  exitFullscreen?: () => unknown;
};

export type FullScreenEnv = { shell: ShellWindow | null; doc: FullScreenDocument };

function isWindows(platform: string | undefined): boolean {
  return platform === "windows" || platform === "win32";
}

export function isFullScreenActive(env: FullScreenEnv, platform?: string): boolean {
  if (env.doc.fullscreenElement) return true;
  const shell = env.shell;
  if (!shell?.isFullScreen && !shell?.isMaximised) return false;
  try {
    if (shell.isFullScreen?.() === true) return true;
    return isWindows(platform) && shell.isMaximised?.() === true;
  } catch {
    return false;
  }
}

// Whether the window was maximised before a window-mode full screen, so that
// leaving restores only what entering changed. One per page: the room view
// that entered may be gone (the user went to a text channel and back) by
// the time another one leaves.
export type MaximisedMemory = { wasMaximised: boolean | null };
const pageMemory: MaximisedMemory = { wasMaximised: null };

export class FullScreenController {
  constructor(
    private readonly env: FullScreenEnv,
    private readonly memory: MaximisedMemory = pageMemory,
  ) {}

  setFullScreenState(on: boolean, element: Element | null, windowMode: boolean, platform?: string): void {
    const steps = [
      () => this.windowsWindowMode(on, windowMode, platform),
      () => windowMode && this.shellFullScreen(on),
      () => this.leaveDocument(on),
      () => this.enterElement(on, element),
      () => this.shellFullScreen(on),
    ];
    for (const step of steps) {
      try {
        if (step()) return;
      } catch {
        // a failing step falls through to the next
      }
    }
  }

  toggleFullScreenState(element: Element | null, platform?: string): void {
    this.setFullScreenState(!isFullScreenActive(this.env, platform), element, false, platform);
  }

  private windowsWindowMode(on: boolean, windowMode: boolean, platform?: string): boolean {
    const shell = this.env.shell;
    if (!windowMode || !isWindows(platform) || !shell?.isMaximised || (!shell.maximise && !shell.restore)) return false;
    const maximised = shell.isMaximised() === true;
    const shellFull = shell.isFullScreen?.() === true;
    if (on) {
      // A second enter while in this mode keeps what the first one found:
      // by now the window may be maximised by that first enter.
      if (this.memory.wasMaximised !== null) return true;
      this.memory.wasMaximised = maximised;
      if (!shellFull && !maximised) shell.maximise?.();
      return true;
    }
    if (shellFull) shell.leaveFullScreen?.();
    // The flags are the page's last read of the window, which may not have
    // seen the maximise yet: what entering maximised, leaving restores.
    if (this.memory.wasMaximised === false) shell.restore?.();
    this.memory.wasMaximised = null;
    return true;
  }

  private shellFullScreen(on: boolean): boolean {
    const shell = this.env.shell;
    if (!shell?.isFullScreen || !shell.enterFullScreen || !shell.leaveFullScreen) return false;
    const full = shell.isFullScreen() === true;
    if (on && !full) shell.enterFullScreen();
    if (!on && full) shell.leaveFullScreen();
    return true;
  }

  private leaveDocument(on: boolean): boolean {
    if (on || !this.env.doc.fullscreenElement || !this.env.doc.exitFullscreen) return false;
    void Promise.resolve(this.env.doc.exitFullscreen()).catch(() => {});
    return true;
  }

  private enterElement(on: boolean, element: Element | null): boolean {
    const request = (element as (Element & { requestFullscreen?: () => unknown }) | null)?.requestFullscreen;
    if (!on || !element || typeof request !== "function") return false;
    void Promise.resolve(request.call(element)).catch(() => {});
    return true;
  }
}
