// The page's local and session storage, kept in memory and mirrored to the
// host (the persistent store or the session map) without waiting.
import type { DesktopBridge } from "./desktopBridge";

export type StorageScope = "persistent" | "session";

// Keys of the voice interface that live in the page's memory only.
export const EXCLUDED_PERSISTENT_KEYS: ReadonlySet<string> = new Set([
  "vl:voiceUi",
  "vl:voiceUiLive",
  "vl:voiceAudioDiagnostics",
]);

const REFRESH_TOKEN_KEY = "vl:refreshToken";

type MirrorHost = Pick<
  DesktopBridge,
  | "persistentSetItem"
  | "persistentRemoveItem"
  | "persistentClear"
  | "sessionSetItem"
  | "sessionRemoveItem"
  | "sessionClear"
  | "log"
  | "hasBindings"
>;

export class HostStorage {
  private readonly entries = new Map<string, string>();

  constructor(
    private readonly scope: StorageScope,
    initial: Record<string, string> | null | undefined,
    private readonly host: MirrorHost,
  ) {
    for (const [key, value] of Object.entries(initial ?? {})) {
      if (scope === "persistent" && EXCLUDED_PERSISTENT_KEYS.has(key)) continue;
      this.entries.set(String(key), String(value));
    }
  }

  get length(): number {
    return this.entries.size;
  }

  key(index: number): string | null {
    const keys = [...this.entries.keys()];
    return index >= 0 && index < keys.length ? keys[Math.trunc(index)] : null;
  }

  getItem(key: string): string | null {
    const name = String(key);
    const value = this.entries.has(name) ? this.entries.get(name)! : null;
    this.noteRefreshToken(name, "get", value);
    return value;
  }

  setItem(key: string, value: string): void {
    const name = String(key);
    const text = String(value);
    const oldValue = this.entries.has(name) ? this.entries.get(name)! : null;
    this.entries.set(name, text);
    this.mirror(() =>
      this.scope === "persistent"
        ? this.excluded(name)
          ? undefined
          : this.host.persistentSetItem(name, text)
        : this.host.sessionSetItem(name, text),
    );
    this.noteRefreshToken(name, "set", text);
    this.announce(name, oldValue, text);
  }

  removeItem(key: string): void {
    const name = String(key);
    const oldValue = this.entries.has(name) ? this.entries.get(name)! : null;
    this.entries.delete(name);
    this.mirror(() =>
      this.scope === "persistent"
        ? this.excluded(name)
          ? undefined
          : this.host.persistentRemoveItem(name)
        : this.host.sessionRemoveItem(name),
    );
    this.noteRefreshToken(name, "remove", null);
    this.announce(name, oldValue, null);
  }

  clear(): void {
    this.entries.clear();
    this.mirror(() => (this.scope === "persistent" ? this.host.persistentClear() : this.host.sessionClear()));
    this.announce(null, null, null);
  }

  // A change another page made to the browser's own storage.
  applyExternal(key: string | null, newValue: string | null) {
    if (key === null) this.entries.clear();
    else if (this.excluded(key)) return;
    else if (newValue === null) this.entries.delete(key);
    else this.entries.set(key, newValue);
  }

  toJSON(): Record<string, string> {
    return Object.fromEntries(this.entries);
  }

  private excluded(key: string): boolean {
    return this.scope === "persistent" && EXCLUDED_PERSISTENT_KEYS.has(key);
  }

  // A mirror call that fails is logged and never disturbs the page: the
  // page's own copy is already changed.
  private mirror(send: () => Promise<void> | undefined) {
    let pending: Promise<void> | undefined;
    try {
      pending = send();
    } catch (err) {
      pending = Promise.reject(err);
    }
    pending?.catch((err: unknown) => {
      const message = err instanceof Error ? err.message : String(err);
      console.warn(`[desktop storage] ${this.scope} mirror failed:`, message);
      this.host.log({ level: "warn", message: `storage mirror failed: ${message}`, context: "storage" }).catch(() => {});
    });
  }

  // Only whether the refresh token is there is logged, never its value.
  private noteRefreshToken(key: string, operation: "get" | "set" | "remove", value: string | null) {
    if (key !== REFRESH_TOKEN_KEY || this.scope !== "persistent" || !this.host.hasBindings) return;
    const present = operation !== "remove" && !!value ? "yes" : "no";
    this.host
      .log({ level: "info", message: `refresh token ${operation}; present=${present}`, context: "auth-storage" })
      .catch(() => {});
  }

  private announce(key: string | null, oldValue: string | null, newValue: string | null) {
    if (typeof window === "undefined") return;
    const url = window.location.href;
    window.dispatchEvent(
      new CustomEvent("desktop:storage", { detail: { scope: this.scope, key, oldValue, newValue, url } }),
    );
    if (key !== null && this.excluded(key)) return;
    let event: Event;
    try {
      event = new StorageEvent("storage", { key, oldValue, newValue, url });
    } catch {
      event = new Event("storage");
    }
    window.dispatchEvent(event);
  }
}

// Replaces window.localStorage and window.sessionStorage by host-mirrored
// stores seeded from the start-up record. Without the host, the browser's own
// local storage is shared with the service's other pages: their changes are
// taken over, so the refresh token and the refresh lock stay common.
export function installHostStorage(
  host: MirrorHost,
  persistent: Record<string, string> | null | undefined,
  session: Record<string, string> | null | undefined,
  browserLocal: Storage | null = null,
): { local: HostStorage; session: HostStorage } {
  const local = new HostStorage("persistent", persistent, host);
  const sessionStore = new HostStorage("session", session, host);
  Object.defineProperty(window, "localStorage", { value: local, configurable: true, writable: true });
  Object.defineProperty(window, "sessionStorage", { value: sessionStore, configurable: true, writable: true });
  if (browserLocal && !host.hasBindings) {
    window.addEventListener("storage", (event) => {
      if (event.storageArea === browserLocal) local.applyExternal(event.key, event.newValue);
    });
  }
  return { local, session: sessionStore };
}
