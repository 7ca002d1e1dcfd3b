// Layout flags are kept in local storage as JSON under their name and
// announced by a page event (which has the same name on the window).
import { emitPageEvent } from "../../service/pageEvents";

export const BAN_LAYOUT_KEY = "vl:hub-ban-layout";
export const EMPTY_LAYOUT_KEY = "vl:hub-empty-layout";

const FLAG_EVENTS = { [BAN_LAYOUT_KEY]: "hubBanLayout", [EMPTY_LAYOUT_KEY]: "hubEmptyLayout" } as const;
export type LayoutFlagKey = keyof typeof FLAG_EVENTS;

export function layoutFlagEvent(key: LayoutFlagKey): "hubBanLayout" | "hubEmptyLayout" {
  return FLAG_EVENTS[key];
}

export interface BanLayout {
  hubId: string;
  banned: boolean;
  platformBlocked: boolean;
}

export interface EmptyLayout {
  hubId: string;
  empty: boolean;
}

export interface FlagDeps {
  storage: Pick<Storage, "getItem" | "setItem">;
  events: EventTarget;
}

function parse(raw: unknown): Record<string, unknown> | null {
  if (raw && typeof raw === "object" && !Array.isArray(raw)) return raw as Record<string, unknown>;
  if (typeof raw !== "string") return null;
  try {
    return parse(JSON.parse(raw));
  } catch {
    return null;
  }
}

export function readBanLayout(raw: unknown): BanLayout | null {
  const r = parse(raw);
  if (!r || typeof r.hubId !== "string") return null;
  return { hubId: r.hubId, banned: r.banned === true, platformBlocked: r.platformBlocked === true };
}

export function readEmptyLayout(raw: unknown): EmptyLayout | null {
  const r = parse(raw);
  if (!r || typeof r.hubId !== "string") return null;
  return { hubId: r.hubId, empty: r.empty === true };
}

export function announceLayoutFlag(deps: FlagDeps, key: LayoutFlagKey, value: BanLayout | EmptyLayout): void {
  try {
    deps.storage.setItem(key, JSON.stringify(value));
  } catch {
    // Storage may be full or refused; the event still reaches listeners.
  }
  emitPageEvent(layoutFlagEvent(key), value as BanLayout & EmptyLayout, deps.events);
}

// Listeners read the event's detail, else the stored value.
export function flagFromEvent<T>(event: Event, key: string, deps: Pick<FlagDeps, "storage">, read: (raw: unknown) => T | null): T | null {
  const detail = (event as CustomEvent).detail;
  return read(detail) ?? read(deps.storage.getItem(key));
}
