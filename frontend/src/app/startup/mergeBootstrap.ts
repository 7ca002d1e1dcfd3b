// Lays the host's start-up record over the fallback's, so a host that leaves
// out a key still gives the page a complete record.
import type { BootstrapPayload } from "../../platform/types";
import { isRecord } from "../../lib/decode";

export function mergeBootstrap(record: Partial<BootstrapPayload> | null | undefined, base: BootstrapPayload): BootstrapPayload {
  const r = (isRecord(record) ? record : {}) as Partial<BootstrapPayload>;
  const merged = { ...base, ...r } as BootstrapPayload;
  merged.network = { ...base.network, ...(isRecord(r.network) ? r.network : {}) };
  merged.window = { ...base.window, ...(isRecord(r.window) ? r.window : {}) };
  merged.updateState = { ...base.updateState, ...(isRecord(r.updateState) ? r.updateState : {}) };
  merged.persistent = isRecord(r.persistent) ? (r.persistent as Record<string, string>) : base.persistent;
  merged.session = isRecord(r.session) ? (r.session as Record<string, string>) : base.session;
  merged.todo = isRecord(r.todo) ? (r.todo as Record<string, string[]>) : base.todo;
  merged.pendingDeepLinks = Array.isArray(r.pendingDeepLinks) ? r.pendingDeepLinks : [];
  return merged;
}
