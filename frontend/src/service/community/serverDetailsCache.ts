import { errorStatus, isNotFoundOrNotAllowed } from "../api/errors";

// Short-lived cache of server structures and permission answers, with one
// request in flight per key shared by every reader.

export interface ServerDetailsCaller {
  getServer(serverId: string): Promise<unknown>;
  getSettingsSummary(serverId: string): Promise<unknown>;
  getPermissionsMe(serverId: string): Promise<unknown>;
}

export const DEFAULT_DETAILS_TTL_MS = 3000;

export interface DetailsOptions {
  preferSettingsSummary?: boolean;
  ttlMs?: number;
}

interface Entry {
  value: unknown;
  expiresAt: number;
}

export const detailsKey = (serverId: string, settingsSummary: boolean) =>
  `server-details:${serverId}:${settingsSummary ? "settings-summary" : "base"}`;
export const permissionsKey = (serverId: string) => `server-permissions:${serverId}`;

export class ServerDetailsCache {
  private readonly entries = new Map<string, Entry>();
  private readonly inFlight = new Map<string, Promise<unknown>>();

  constructor(
    private readonly caller: ServerDetailsCaller,
    private readonly now: () => number = () => Date.now(),
  ) {}

  getServerDetails(serverId: string, options: DetailsOptions = {}): Promise<unknown> {
    const ttl = options.ttlMs ?? DEFAULT_DETAILS_TTL_MS;
    if (!options.preferSettingsSummary) {
      return this.read(detailsKey(serverId, false), ttl, () => this.caller.getServer(serverId));
    }
    return this.read(detailsKey(serverId, true), ttl, () => this.caller.getSettingsSummary(serverId)).catch((error) => {
      if (errorStatus(error) === 403 || isNotFoundOrNotAllowed(error)) {
        return this.read(detailsKey(serverId, false), ttl, () => this.caller.getServer(serverId));
      }
      throw error;
    });
  }

  getServerPermissions(serverId: string, ttlMs = DEFAULT_DETAILS_TTL_MS): Promise<unknown> {
    return this.read(permissionsKey(serverId), ttlMs, () => this.caller.getPermissionsMe(serverId));
  }

  // With an id, drops every stored and in-flight entry naming it; without, all.
  invalidateServerDetails(serverId?: string): void {
    for (const map of [this.entries, this.inFlight] as Map<string, unknown>[]) {
      for (const key of [...map.keys()]) if (!serverId || key.includes(serverId)) map.delete(key);
    }
  }

  private read(key: string, ttl: number, fetch: () => Promise<unknown>): Promise<unknown> {
    const entry = this.entries.get(key);
    if (entry && entry.expiresAt > this.now()) return Promise.resolve(entry.value);
    const pending = this.inFlight.get(key);
    if (pending) return pending;
    const request: Promise<unknown> = fetch().then(
      (value) => {
        // An invalidation while the request ran means its answer is not kept.
        if (this.inFlight.get(key) === request) {
          this.inFlight.delete(key);
          this.entries.set(key, { value, expiresAt: this.now() + ttl });
        }
        return value;
      },
      (error: unknown) => {
        if (this.inFlight.get(key) === request) this.inFlight.delete(key);
        throw error;
      },
    );
    this.inFlight.set(key, request);
    return request;
  }
}
