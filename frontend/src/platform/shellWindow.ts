// The desktop shell's window functions as the page receives them (the
// page-runtime window functions, by role); a browser page has none.

export type ShellWindow = {
  isFullScreen?: () => unknown;
  enterFullScreen?: () => unknown;
  leaveFullScreen?: () => unknown;
  isMaximised?: () => unknown;
  maximise?: () => unknown;
  restore?: () => unknown;
};

const SHELL_FUNCTIONS: (keyof ShellWindow)[] = ["isFullScreen", "enterFullScreen", "leaveFullScreen", "isMaximised", "maximise", "restore"];

export function isDesktopShellWindow(shell: ShellWindow | null): boolean {
  return !!shell && SHELL_FUNCTIONS.some((name) => typeof shell[name] === "function");
}
