// Finds the host object the desktop shell binds to the page:
// window.vlhost.<package>.App, package "app" (or "main"), counted only when
// it has a Bootstrap function.
import type { HostObject } from "./types";

export const SHELL_MODE = "vlshell";
export const BROWSER_MODE = "browser";
const SHELL_SCHEME = "vlshell:";

const POLL_INTERVAL_MS = 75;
const WAIT_WITH_SHELL_SIGNS_MS = 8000;
const WAIT_WITHOUT_SHELL_SIGNS_MS = 600;

type ShellWindow = Window & {
  vlhost?: Record<string, Record<string, unknown> | undefined>;
  vlruntime?: unknown;
  __vlshell__?: unknown;
};

function shellWindow(): ShellWindow | undefined {
  return typeof window === "undefined" ? undefined : (window as ShellWindow);
}

export function findHostObject(): HostObject | null {
  const w = shellWindow();
  const namespace = w?.vlhost;
  if (!namespace || typeof namespace !== "object") return null;
  for (const pkg of ["app", "main"]) {
    const candidate = (namespace[pkg] as Record<string, unknown> | undefined)?.App as HostObject | undefined;
    if (candidate && typeof candidate.Bootstrap === "function") return candidate;
  }
  return null;
}

export function hasShellSigns(): boolean {
  const w = shellWindow();
  if (!w) return false;
  if (w.vlruntime !== undefined || w.__vlshell__ !== undefined) return true;
  try {
    return w.location.protocol === SHELL_SCHEME;
  } catch {
    return false;
  }
}

let knownHost: HostObject | null = null;

export function knownHostObject(): HostObject | null {
  return knownHost;
}

// Looks once without waiting (the later calls of the bridge's wrappers).
export function lookUpHostNow(): HostObject | null {
  if (!knownHost) knownHost = findHostObject();
  return knownHost;
}

// Waits for the host: every 75 ms, up to 8000 ms when the shell's signs are
// present and 600 ms when they are not.
export async function waitForHost(): Promise<HostObject | null> {
  if (lookUpHostNow()) return knownHost;
  const limit = hasShellSigns() ? WAIT_WITH_SHELL_SIGNS_MS : WAIT_WITHOUT_SHELL_SIGNS_MS;
  const started = Date.now();
  while (Date.now() - started < limit) {
    await new Promise((resolve) => setTimeout(resolve, POLL_INTERVAL_MS));
    if (lookUpHostNow()) return knownHost;
  }
  return null;
}

// Forgets the host found so far (tests).
export function resetHostLookup() {
  knownHost = null;
}
