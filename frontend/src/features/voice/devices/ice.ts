// ICE servers for room connections: the service's list, cached until shortly
// before it expires, else a STUN fallback.

import { isRecord } from "../../../lib/decode";

export type IceServerEntry = { urls: string[]; username?: string; credential?: string };

// Values a web build may set for the fallback. The shipped page sets none;
// TURN credentials come from deployment settings, never from the page bundle.
export type IceFallbackSettings = {
  turnHost?: string;
  turnUsername?: string;
  turnCredential?: string;
  turnTls?: string;
};

const MIN_LIFE_MS = 30000;
const DEFAULT_TTL_S = 300;

function trimmed(value: unknown): string | undefined {
  if (typeof value !== "string") return undefined;
  const t = value.trim();
  return t === "" ? undefined : t;
}

export function iceServerEntries(raw: unknown): IceServerEntry[] {
  if (!Array.isArray(raw)) return [];
  const out: IceServerEntry[] = [];
  for (const item of raw) {
    if (!isRecord(item)) continue;
    const list = typeof item.urls === "string" ? [item.urls] : Array.isArray(item.urls) ? item.urls : [];
    const urls = list.filter((u): u is string => typeof u === "string" && u.trim() !== "").map((u) => u.trim());
    if (urls.length === 0) continue;
    const entry: IceServerEntry = { urls };
    const username = trimmed(item.username);
    const credential = trimmed(item.credential);
    if (username !== undefined) entry.username = username;
    if (credential !== undefined) entry.credential = credential;
    out.push(entry);
  }
  return out;
}

export function iceExpiry(answer: Record<string, unknown>, now: number): number {
  if (typeof answer.expiresAt === "string") {
    const at = Date.parse(answer.expiresAt);
    if (Number.isFinite(at)) return at;
  }
  const ttl = answer.ttlSeconds;
  if (typeof ttl === "number" && Number.isFinite(ttl) && ttl > 0) return now + ttl * 1000;
  return now + DEFAULT_TTL_S * 1000;
}

export function fallbackIceServers(settings: IceFallbackSettings, pageHostName: string): IceServerEntry[] {
  const host = trimmed(settings.turnHost) ?? trimmed(pageHostName) ?? "localhost";
  const urls = [`stun:${host}:3478`, "stun:stun.l.google.com:19302"];
  const username = trimmed(settings.turnUsername);
  const credential = trimmed(settings.turnCredential);
  if (username === undefined || credential === undefined) return [{ urls }];
  urls.push(`turn:${host}:3478?transport=udp`, `turn:${host}:3478?transport=tcp`, `turn:${host}:3478`);
  if (settings.turnTls?.trim() === "1") urls.push(`turns:${host}:5349?transport=tcp`);
  return [{ urls, username, credential }];
}

export type IceCacheDeps = {
  // The service's ICE answer (parsed JSON body).
  get: () => Promise<unknown>;
  now?: () => number;
  settings?: IceFallbackSettings;
  pageHostName?: () => string;
};

export type IceCache = {
  servers(): Promise<IceServerEntry[]>;
  reset(): void;
};

export function createIceCache(deps: IceCacheDeps): IceCache {
  const now = deps.now ?? Date.now;
  const settings = deps.settings ?? {};
  const pageHost = deps.pageHostName ?? (() => (typeof window === "undefined" ? "" : window.location.hostname));
  let cached: { servers: IceServerEntry[]; expiresAt: number } | null = null;
  let inFlight: Promise<IceServerEntry[]> | null = null;
  // A reset while a fetch runs must not let that fetch refill the cache.
  let generation = 0;

  async function fetchServers(gen: number): Promise<IceServerEntry[]> {
    try {
      const answer = await deps.get();
      if (isRecord(answer)) {
        const servers = iceServerEntries(answer.iceServers);
        if (servers.length > 0) {
          if (gen === generation) cached = { servers, expiresAt: iceExpiry(answer, now()) };
          return servers;
        }
      }
    } catch {
      // fall through to the fallback list
    }
    return fallbackIceServers(settings, pageHost());
  }

  return {
    servers() {
      if (cached && cached.servers.length > 0 && cached.expiresAt - now() > MIN_LIFE_MS) return Promise.resolve(cached.servers);
      if (!inFlight) {
        const gen = generation;
        inFlight = fetchServers(gen).finally(() => {
          inFlight = null;
        });
      }
      return inFlight;
    },
    reset() {
      cached = null;
      inFlight = null;
      generation += 1;
    },
  };
}
