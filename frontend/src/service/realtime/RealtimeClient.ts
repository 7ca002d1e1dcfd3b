// The page's one WebSocket to the service's realtime endpoint, shared by
// every screen that wants live events: screens subscribe to topics, the
// client connects on the first subscription, reconnects with back-off when
// the socket drops, revives it when the page comes back into view, and
// closes it 10 seconds after the last subscription ends.
import {
  authSession,
  getAccessToken,
  getApiBaseUrl,
  getValidAccessToken,
  isAuthInvalid,
  onAuthSessionChange,
  readRefreshToken,
  reportAccountBlocked,
} from "../api/client";
import { blockedReasonOf, isAccountBlockedError } from "../api/errors";
import { diagnostic } from "../../platform/diagnostics";
import { REALTIME_TOKEN_PARAM, type RealtimeClientFrame, type RealtimeServerFrame } from "../contract";
import { realtimeHealth, type RealtimeHealthReporter } from "./health";

export const CONNECT_TIMEOUT_MS = 3000;
export const IDLE_CLOSE_MS = 10000;
export const RECONNECT_START_MS = 1200;
export const RECONNECT_MAX_MS = 15000;
export const REVIVE_DELAY_MS = 140;
export const REVIVE_AFTER_HIDDEN_MS = 5000;

const OPEN = 1;

export type RealtimeStatus = "idle" | "connecting" | "reconnecting" | "open";

// An event of a subscribed topic: its text and the frame the client read
// from it. The client is the one reader of frames; subscribers take the
// frame as it is (and must not change it).
export type RealtimeMessage = { data: string; frame: RealtimeServerFrame };
export type RealtimeHandlers = {
  onMessage: (event: RealtimeMessage) => void;
  onOpen?: () => void;
  onClose?: () => void;
};
// A subscription's handle. close() ends it (the last one of a topic
// unsubscribes it); send() takes only the unsubscribe frame of the handle's
// own topic, which closes it, and ignores anything else. Page code calls
// close(); send and readyState stay for callers written against a socket.
export type RealtimeSubscription = {
  readonly readyState: number;
  send: (text: string) => void;
  close: () => void;
};

type Subscription = { id: string; topic: string; handlers: RealtimeHandlers };

// What the client needs of the page's sign-in.
export type RealtimeAuth = {
  isAuthInvalid: () => boolean;
  readRefreshToken: () => string | null;
  getAccessToken: () => string | null;
  getValidAccessToken: (forceRefresh?: boolean) => Promise<string | null>;
  // Who the tokens belong to now, and a call whenever that changes.
  session?: () => number;
  onSessionChange?: (listener: () => void) => () => void;
  // A refresh said the account is blocked: the sign-in ends.
  accountBlocked?: (reason: string) => void;
};

type EventTarget_ = Pick<Window, "addEventListener" | "removeEventListener">;

export type RealtimeClientOptions = {
  createSocket?: (url: string) => WebSocket;
  auth?: RealtimeAuth;
  apiBaseUrl?: () => string;
  pageLocation?: () => { protocol: string; host: string };
  now?: () => number;
  health?: RealtimeHealthReporter;
  // Where page visibility, focus, "online" and "pageshow" are heard.
  window?: EventTarget_ | null;
  document?: (Pick<Document, "addEventListener" | "removeEventListener"> & { visibilityState: string }) | null;
};

const defaultAuth: RealtimeAuth = {
  isAuthInvalid,
  readRefreshToken,
  getAccessToken,
  getValidAccessToken,
  session: authSession,
  onSessionChange: onAuthSessionChange,
  accountBlocked: reportAccountBlocked,
};

// A realtime URL as it may be written down: without its token.
export function redactRealtimeUrl(url: string): string {
  return url.replace(new RegExp(`([?&]${REALTIME_TOKEN_PARAM}=)[^&#]*`, "g"), "$1[redacted]");
}

// The addresses to try for a token, in order, without duplicates.
export function realtimeCandidateUrls(
  token: string | null,
  apiBase: string,
  page: { protocol: string; host: string },
): string[] {
  const query = token ? `?${REALTIME_TOKEN_PARAM}=${encodeURIComponent(token)}` : "";
  const pageScheme = page.protocol === "https:" ? "wss:" : "ws:";
  const onPage = (path: string) => `${pageScheme}//${page.host}${path}${query}`;
  const out: string[] = [];
  const absolute = /^https?:\/\//i.test(apiBase) ? safeUrl(apiBase) : null;
  if (absolute) {
    const scheme = absolute.protocol === "https:" ? "wss:" : "ws:";
    const p = absolute.pathname.replace(/\/+$/, "");
    const r = p.replace(/\/api$/i, "");
    out.push(`${scheme}//${absolute.host}${p}/ws${query}`, `${scheme}//${absolute.host}${r}/ws${query}`);
    if (absolute.host === page.host) out.push(onPage("/ws"));
  } else {
    out.push(onPage("/api/ws"), onPage("/ws"));
  }
  return [...new Set(out)];
}

function safeUrl(text: string): URL | null {
  try {
    return new URL(text);
  } catch {
    return null;
  }
}

function randomId(): string {
  try {
    if (typeof crypto !== "undefined" && typeof crypto.randomUUID === "function") return crypto.randomUUID();
  } catch {
    // not a secure context
  }
  return `${Date.now()}-${Math.random().toString(16).slice(2)}${Math.random().toString(16).slice(2)}`;
}

export class RealtimeClient {
  private socket: WebSocket | null = null;
  private status: RealtimeStatus = "idle";
  private connectPromise: Promise<void> | null = null;
  private readonly subscribedTopics = new Set<string>();
  private readonly subscriptionsByTopic = new Map<string, Map<string, Subscription>>();
  private preferredUrl: string | null = null;
  private idleCloseTimer: ReturnType<typeof setTimeout> | null = null;
  private reconnectTimer: ReturnType<typeof setTimeout> | null = null;
  private reconnectDelayMs = RECONNECT_START_MS;
  private hiddenAt: number | null = null;
  private reviveTimer: ReturnType<typeof setTimeout> | null = null;

  private readonly createSocket: (url: string) => WebSocket;
  private readonly auth: RealtimeAuth;
  private readonly apiBaseUrl: () => string;
  private readonly pageLocation: () => { protocol: string; host: string };
  private readonly now: () => number;
  private readonly health: RealtimeHealthReporter;
  private readonly removeListeners: () => void;

  constructor(options: RealtimeClientOptions = {}) {
    this.createSocket = options.createSocket ?? ((url) => new WebSocket(url));
    this.auth = options.auth ?? defaultAuth;
    this.apiBaseUrl = options.apiBaseUrl ?? getApiBaseUrl;
    this.pageLocation = options.pageLocation ?? (() => ({ protocol: window.location.protocol, host: window.location.host }));
    this.now = options.now ?? (() => Date.now());
    this.health = options.health ?? realtimeHealth;
    const removePageListeners = this.listen(
      options.window === undefined ? (typeof window === "undefined" ? null : window) : options.window,
      options.document === undefined ? (typeof document === "undefined" ? null : document) : options.document,
    );
    const removeSessionListener = this.auth.onSessionChange?.(() => this.ownerChanged()) ?? (() => {});
    this.removeListeners = () => {
      removePageListeners();
      removeSessionListener();
    };
  }

  get state(): { status: RealtimeStatus; topics: string[]; reconnectDelayMs: number; preferredUrl: string | null } {
    return {
      status: this.status,
      topics: [...this.subscribedTopics],
      reconnectDelayMs: this.reconnectDelayMs,
      preferredUrl: this.preferredUrl ? redactRealtimeUrl(this.preferredUrl) : null,
    };
  }

  async subscribe(topic: string, handlers: RealtimeHandlers): Promise<RealtimeSubscription> {
    this.cancelIdleClose();
    this.health.topic(topic, this.status === "reconnecting" ? "resubscribing" : "subscribing");
    await this.connect();
    const subscription: Subscription = { id: randomId(), topic, handlers };
    let subs = this.subscriptionsByTopic.get(topic);
    if (!subs) {
      subs = new Map();
      this.subscriptionsByTopic.set(topic, subs);
    }
    subs.set(subscription.id, subscription);
    if (this.socketOpen()) {
      if (!this.subscribedTopics.has(topic)) {
        this.sendFrame({ op: "subscribe", channel_id: topic });
        this.subscribedTopics.add(topic);
        this.health.topic(topic, "subscribed");
      }
      setTimeout(() => {
        if (!this.isLive(subscription)) return;
        this.health.topic(topic, "subscribed");
        this.call(() => handlers.onOpen?.());
      }, 0);
    }
    return this.handleOf(subscription);
  }

  // Stops listening to the page and closes the socket (tests, page end).
  dispose() {
    this.removeListeners();
    for (const timer of [this.idleCloseTimer, this.reconnectTimer, this.reviveTimer]) if (timer) clearTimeout(timer);
    this.idleCloseTimer = this.reconnectTimer = this.reviveTimer = null;
    this.subscriptionsByTopic.clear();
    this.dropSocket();
  }

  // ---- subscriptions ----

  private handleOf(subscription: Subscription): RealtimeSubscription {
    return {
      readyState: OPEN,
      send: (text: string) => {
        if (isUnsubscribeOf(text, subscription.topic)) this.end(subscription);
      },
      close: () => this.end(subscription),
    };
  }

  private isLive(subscription: Subscription): boolean {
    return this.subscriptionsByTopic.get(subscription.topic)?.get(subscription.id) === subscription;
  }

  private end(subscription: Subscription) {
    const subs = this.subscriptionsByTopic.get(subscription.topic);
    if (!subs || !subs.delete(subscription.id)) return;
    if (subs.size > 0) return;
    this.subscriptionsByTopic.delete(subscription.topic);
    if (this.socketOpen() && this.subscribedTopics.has(subscription.topic)) {
      this.sendFrame({ op: "unsubscribe", channel_id: subscription.topic });
    }
    this.subscribedTopics.delete(subscription.topic);
    this.health.topic(subscription.topic, "unsubscribed");
    this.startIdleClose();
  }

  private subscriptionCount(): number {
    let n = 0;
    for (const subs of this.subscriptionsByTopic.values()) n += subs.size;
    return n;
  }

  // ---- connection ----

  private socketOpen(): boolean {
    return !!this.socket && this.socket.readyState === OPEN;
  }

  private authUnavailable(): boolean {
    return this.auth.isAuthInvalid() && !this.auth.readRefreshToken() && !this.auth.getAccessToken();
  }

  private connect(): Promise<void> {
    if (!this.connectPromise) {
      this.connectPromise = this.openSocket().finally(() => {
        this.connectPromise = null;
      });
    }
    return this.connectPromise;
  }

  private owner(): number {
    return this.auth.session?.() ?? 0;
  }

  // The token for a connect. A refresh that finds the account blocked ends
  // the sign-in here, since a socket refused for a blocked account would
  // otherwise be retried for ever.
  private async tokenFor(forceRefresh: boolean): Promise<string | null> {
    try {
      return await this.auth.getValidAccessToken(forceRefresh);
    } catch (err) {
      if (isAccountBlockedError(err)) {
        this.auth.accountBlocked?.(blockedReasonOf(err));
        throw new Error("realtime auth unavailable");
      }
      if (forceRefresh) return null;
      throw err;
    }
  }

  private async openForOwner(): Promise<WebSocket | null> {
    const socket = await this.tryCandidates(await this.tokenFor(false));
    if (socket) return socket;
    const fresh = await this.tokenFor(true);
    return fresh ? this.tryCandidates(fresh) : null;
  }

  private async openSocket(): Promise<void> {
    if (this.authUnavailable()) throw new Error("realtime auth unavailable");
    if (this.socketOpen()) return;
    const reconnecting = this.status === "reconnecting";
    this.status = reconnecting ? "reconnecting" : "connecting";
    if (!reconnecting) this.health.socket("connecting");
    let socket: WebSocket | null = null;
    try {
      // A socket opened with the token of a user who signed out meanwhile is
      // not kept: the connect starts over once with the new owner's token.
      for (let attempt = 0; attempt < 2; attempt++) {
        const owner = this.owner();
        socket = await this.openForOwner();
        if (!socket || owner === this.owner()) break;
        this.closeQuietly(socket);
        socket = null;
      }
    } catch (err) {
      this.status = "idle";
      this.health.socket("closed");
      throw err;
    }
    if (!socket) {
      this.status = "idle";
      this.health.socket("closed");
      throw new Error("Не удалось подключить realtime");
    }
    if (this.reconnectTimer) clearTimeout(this.reconnectTimer);
    this.reconnectTimer = null;
    this.reconnectDelayMs = RECONNECT_START_MS;
    this.health.socket("open", { reconnect: reconnecting });
    this.socket = socket;
    this.status = "open";
    socket.onmessage = (event) => this.deliver(event.data);
    socket.onclose = () => this.socketClosed(socket!);
    socket.onerror = null;
    this.resubscribe();
  }

  private async tryCandidates(token: string | null): Promise<WebSocket | null> {
    const candidates = realtimeCandidateUrls(token, this.apiBaseUrl(), this.pageLocation());
    const ordered =
      this.preferredUrl && candidates.includes(this.preferredUrl)
        ? [this.preferredUrl, ...candidates.filter((u) => u !== this.preferredUrl)]
        : candidates;
    for (const url of ordered) {
      const socket = await this.tryUrl(url);
      if (socket) {
        this.preferredUrl = url;
        return socket;
      }
    }
    return null;
  }

  // Opens one address: the first of open, error, close or the time limit.
  private tryUrl(url: string): Promise<WebSocket | null> {
    return new Promise((resolve) => {
      let socket: WebSocket;
      try {
        socket = this.createSocket(url);
      } catch {
        diagnostic("debug", "realtime", "realtime connect failed", { url: redactRealtimeUrl(url) });
        resolve(null);
        return;
      }
      let done = false;
      const finish = (ok: boolean, reason = "") => {
        if (done) return;
        done = true;
        clearTimeout(timer);
        socket.onopen = socket.onerror = socket.onclose = null;
        if (ok) {
          resolve(socket);
          return;
        }
        if (reason !== "realtime closed during connect") {
          try {
            socket.close();
          } catch {
            // already closing
          }
        }
        diagnostic("debug", "realtime", reason, { url: redactRealtimeUrl(url) });
        resolve(null);
      };
      const timer = setTimeout(() => finish(false, "realtime connect timeout"), CONNECT_TIMEOUT_MS);
      socket.onopen = () => finish(true);
      socket.onerror = () => finish(false, "realtime connect failed");
      socket.onclose = () => finish(false, "realtime closed during connect");
    });
  }

  // After every new socket: each topic that has subscriptions is subscribed
  // on it and its subscribers hear that it opened.
  private resubscribe() {
    for (const [topic, subs] of this.subscriptionsByTopic) {
      if (subs.size === 0 || this.subscribedTopics.has(topic)) continue;
      this.sendFrame({ op: "subscribe", channel_id: topic });
      this.subscribedTopics.add(topic);
      this.health.topic(topic, "subscribed", { resubscribed: true });
      for (const sub of [...subs.values()]) this.call(() => sub.handlers.onOpen?.());
    }
  }

  private sendFrame(frame: RealtimeClientFrame) {
    try {
      this.socket?.send(JSON.stringify(frame));
    } catch {
      // the close that follows brings the reconnect
    }
  }

  // Every frame the socket brings is read here, once. Text that is not
  // JSON, frames that are not an "event" or name no topic, and topics
  // nobody holds are dropped. Every other event reaches the topic's
  // subscribers, one without a type too (its frame then has the type "").
  private deliver(data: unknown) {
    const text = typeof data === "string" ? data : String(data ?? "");
    let frame: { op?: unknown; channel_id?: unknown; type?: unknown } | null;
    try {
      frame = JSON.parse(text);
    } catch {
      return;
    }
    if (!frame || frame.op !== "event" || typeof frame.channel_id !== "string" || !frame.channel_id) return;
    const subs = this.subscriptionsByTopic.get(frame.channel_id);
    if (!subs || subs.size === 0) return;
    this.health.event(frame.channel_id, this.now());
    const parsed = (typeof frame.type === "string" ? frame : { ...frame, type: "" }) as RealtimeServerFrame;
    const message: RealtimeMessage = { data: text, frame: parsed };
    for (const sub of [...subs.values()]) this.call(() => sub.handlers.onMessage(message));
  }

  private socketClosed(socket: WebSocket) {
    if (this.socket !== socket) return;
    this.socket = null;
    this.lost();
  }

  // Sign-out, a new sign-in or any other change of the tokens' owner: the
  // socket was opened for the previous owner and would carry its rights, so
  // it closes now; subscriptions that remain connect again for the new one.
  private ownerChanged() {
    this.reconnectDelayMs = RECONNECT_START_MS;
    if (this.socket) {
      this.dropSocket();
      this.lost();
    } else if (this.reconnectTimer) {
      // A reconnect waiting out the old owner's back-off starts over.
      this.cancelReconnect();
      this.scheduleReconnect();
    }
  }

  private closeQuietly(socket: WebSocket) {
    socket.onopen = socket.onmessage = socket.onclose = socket.onerror = null;
    try {
      socket.close();
    } catch {
      // already closed
    }
  }

  // After the socket went: every topic needs subscribing again.
  private lost() {
    this.status = "idle";
    this.subscribedTopics.clear();
    const remaining = this.subscriptionCount() > 0;
    this.health.socket(remaining ? "reconnecting" : "closed");
    for (const topic of this.subscriptionsByTopic.keys()) this.health.topic(topic, remaining ? "resubscribing" : "unsubscribed");
    for (const subs of [...this.subscriptionsByTopic.values()]) {
      for (const sub of [...subs.values()]) this.call(() => sub.handlers.onClose?.());
    }
    if (this.subscriptionCount() > 0) this.scheduleReconnect();
  }

  private dropSocket() {
    const socket = this.socket;
    this.socket = null;
    this.status = "idle";
    this.subscribedTopics.clear();
    if (socket) this.closeQuietly(socket);
  }

  // ---- idle close, reconnect, revive ----

  private cancelIdleClose() {
    if (this.idleCloseTimer) clearTimeout(this.idleCloseTimer);
    this.idleCloseTimer = null;
  }

  private startIdleClose() {
    this.cancelIdleClose();
    this.idleCloseTimer = setTimeout(() => {
      this.idleCloseTimer = null;
      if (this.subscriptionCount() > 0) return;
      this.dropSocket();
      this.health.socket("idle");
    }, IDLE_CLOSE_MS);
  }

  private cancelReconnect() {
    if (this.reconnectTimer) clearTimeout(this.reconnectTimer);
    this.reconnectTimer = null;
  }

  private scheduleReconnect() {
    if (this.authUnavailable() || this.subscriptionCount() === 0 || this.reconnectTimer) return;
    this.status = "reconnecting";
    this.health.socket("reconnecting");
    for (const topic of this.subscriptionsByTopic.keys()) this.health.topic(topic, "resubscribing");
    this.reconnectTimer = setTimeout(() => {
      this.reconnectTimer = null;
      if (this.authUnavailable() || this.subscriptionCount() === 0) {
        this.status = "idle";
        return;
      }
      this.connect().then(
        () => {
          this.reconnectDelayMs = RECONNECT_START_MS;
        },
        () => {
          this.reconnectDelayMs = Math.min(this.reconnectDelayMs * 2, RECONNECT_MAX_MS);
          this.scheduleReconnect();
        },
      );
    }, this.reconnectDelayMs);
  }

  private revive() {
    if (this.subscriptionCount() === 0) return;
    const hiddenFor = this.hiddenAt === null ? 0 : this.now() - this.hiddenAt;
    this.hiddenAt = null;
    if (hiddenFor < REVIVE_AFTER_HIDDEN_MS && this.socketOpen()) return;
    this.cancelReconnect();
    this.reconnectDelayMs = RECONNECT_START_MS;
    if (this.socket) {
      // Its close schedules the reconnect.
      try {
        this.socket.close();
      } catch {
        this.socketClosed(this.socket);
      }
    } else {
      this.scheduleReconnect();
    }
  }

  private listen(win: EventTarget_ | null, doc: RealtimeClientOptions["document"]): () => void {
    if (!win) return () => {};
    const startRevive = () => {
      if (this.reviveTimer) clearTimeout(this.reviveTimer);
      this.reviveTimer = setTimeout(() => {
        this.reviveTimer = null;
        this.revive();
      }, REVIVE_DELAY_MS);
    };
    const onOnline = () => {
      if (this.subscriptionCount() === 0 || this.socketOpen()) return;
      this.cancelReconnect();
      this.reconnectDelayMs = RECONNECT_START_MS;
      this.scheduleReconnect();
    };
    const onVisibility = () => {
      if (!doc) return;
      if (doc.visibilityState === "hidden") this.hiddenAt = this.now();
      else if (doc.visibilityState === "visible") startRevive();
    };
    win.addEventListener("online", onOnline);
    win.addEventListener("focus", startRevive);
    win.addEventListener("pageshow", startRevive);
    doc?.addEventListener("visibilitychange", onVisibility);
    return () => {
      win.removeEventListener("online", onOnline);
      win.removeEventListener("focus", startRevive);
      win.removeEventListener("pageshow", startRevive);
      doc?.removeEventListener("visibilitychange", onVisibility);
    };
  }

  private call(fn: () => void) {
    try {
      fn();
    } catch (err) {
      diagnostic("warn", "realtime", "realtime handler failed", { error: err instanceof Error ? err.message : String(err) });
    }
  }
}

let pageClient: RealtimeClient | null = null;

// The page's one client.
export function realtimeClient(): RealtimeClient {
  if (!pageClient) pageClient = new RealtimeClient();
  return pageClient;
}

function isUnsubscribeOf(text: string, topic: string): boolean {
  try {
    const frame = JSON.parse(text);
    return frame?.op === "unsubscribe" && frame?.channel_id === topic;
  } catch {
    return false;
  }
}
