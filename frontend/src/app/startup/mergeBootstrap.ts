// Lays the host's start-up record over the fallback's, so a host that leaves
// out a key still gives the page a complete record.
import type { BootstrapPayload } from "../../platform/types";

function isObject(value: unknown): value is Record<string, unknown> {
  return !!value && typeof value === "object" && !Array.isArray(value);
}

export function mergeBootstrap(record: Partial<BootstrapPayload> | null | undefined, base: BootstrapPayload): BootstrapPayload {
  const r = (isObject(record) ? record : {}) as Partial<BootstrapPayload>;
  const merged = { ...base, ...r } as BootstrapPayload;
  merged.network = { ...base.network, ...(isObject(r.network) ? r.network : {}) };
  merged.window = { ...base.window, ...(isObject(r.window) ? r.window : {}) };
  merged.updateState = { ...base.updateState, ...(isObject(r.updateState) ? r.updateState : {}) };
  merged.persistent = isObject(r.persistent) ? (r.persistent as Record<string, string>) : base.persistent;
  merged.session = isObject(r.session) ? (r.session as Record<string, string>) : base.session;
  merged.todo = isObject(r.todo) ? (r.todo as Record<string, string[]>) : base.todo;
  merged.pendingDeepLinks = Array.isArray(r.pendingDeepLinks) ? r.pendingDeepLinks : [];
  return merged;
}
