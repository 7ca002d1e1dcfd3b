// Whether the page runs inside a desktop shell or in a plain browser, and
// the public origin of the service's web application.
import { findHostObject, hasShellSigns } from "./hostLookup";
import { currentRuntime } from "./runtime";

export type DeviceKind = "desktop" | "web";

// Read at each use: the shell's signs can appear after the page loaded.
export function deviceKind(): DeviceKind {
  if (typeof window === "undefined") return "web";
  const agent = String(window.navigator?.userAgent ?? "").toLowerCase();
  if (agent.includes("electron") || agent.includes("tauri")) return "desktop";
  const w = window as Window & { vlhost?: unknown };
  if (hasShellSigns() || findHostObject() || (w.vlhost !== undefined && w.vlhost !== null)) return "desktop";
  return "web";
}

export function publicOrigin(): string {
  const configured = String(currentRuntime()?.network?.publicOrigin ?? "").trim().replace(/\/+$/, "");
  return configured || window.location.origin;
}

// Opens a page of the service's web application outside this page: through
// the host's link opener when there is one, else a new browser window.
export function openOutside(url: string): Promise<void> {
  const open = window.__VL_DESKTOP_ADAPTERS__?.linksAdapter?.openExternal;
  if (typeof open === "function") return Promise.resolve(open(url)).then(() => undefined);
  window.open(url, "_blank", "noopener,noreferrer");
  return Promise.resolve();
}
