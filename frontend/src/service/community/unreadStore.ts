import { EVENTS, type RealtimeServerFrame } from "../contract";
import { frameFields, holdTopics, type TopicClient, type TopicSet } from "../realtime/topics";
import { topicName } from "../routes";
import { onPageEvent } from "../pageEvents";
import { frameBatch, type FrameBatch, type FrameScheduler } from "../../lib/frameBatch";

// Unread counters of the signed-in user, per server and per channel, kept
// current by the unread topic and by debounced reloads.

export interface UnreadCaller {
  loadUnreadCounts(): Promise<unknown>;
  markChannelRead(channelId: string): Promise<unknown>;
}

export interface UnreadSnapshot {
  userId: string;
  serverCounts: Readonly<Record<string, number>>;
  channelCounts: Readonly<Record<string, number>>;
  channelServer: Readonly<Record<string, string>>;
  ready: boolean;
}

export interface UnreadStoreDeps {
  caller: UnreadCaller;
  realtime: TopicClient;
  // The page's current path, to tell which channel is open.
  currentPath: () => string;
  now?: () => number;
  // Where the page-wide listeners go (the window and its document by default).
  events?: EventTarget;
  doc?: Pick<Document, "visibilityState" | "addEventListener">;
  // When the frames gathered from the topic are applied (at the next
  // animation frame by default).
  schedule?: FrameScheduler;
}

export const UNREAD_DELAYS = {
  onPageSignal: 100,
  refresh: 120,
  minAfterRecent: 180,
  recentWindow: 250,
  afterZeroMismatch: 90,
  markReadDebounce: 120,
  afterMarkReadProblem: 80,
} as const;

const EMPTY: UnreadSnapshot = { userId: "", serverCounts: {}, channelCounts: {}, channelServer: {}, ready: false };

function countMap(value: unknown): Record<string, number> {
  const out: Record<string, number> = {};
  if (!value || typeof value !== "object") return out;
  for (const [id, n] of Object.entries(value)) {
    const count = typeof n === "number" ? n : Number(n);
    out[id] = Number.isFinite(count) ? Math.max(0, Math.floor(count)) : 0;
  }
  return out;
}

function idMap(value: unknown): Record<string, string> {
  const out: Record<string, string> = {};
  if (!value || typeof value !== "object") return out;
  for (const [id, v] of Object.entries(value)) {
    if (typeof v === "string" || typeof v === "number") out[id] = String(v);
  }
  return out;
}

type Counts = Pick<UnreadSnapshot, "serverCounts" | "channelCounts" | "channelServer">;

// The counts as a run of events leaves them: copied at the first change and
// changed in place after it, so that a run costs one copy and one update.
class CountsDraft {
  private copy: { serverCounts: Record<string, number>; channelCounts: Record<string, number>; channelServer: Record<string, string> } | null = null;

  constructor(private readonly base: Counts) {}

  get counts(): Counts {
    return this.copy ?? this.base;
  }

  get changed(): boolean {
    return this.copy !== null;
  }

  add(channelId: string, serverId: string, delta: number): void {
    const c = this.write();
    c.channelCounts[channelId] = (c.channelCounts[channelId] ?? 0) + delta;
    c.serverCounts[serverId] = (c.serverCounts[serverId] ?? 0) + delta;
    c.channelServer[channelId] = serverId;
  }

  // Subtracts the channel's count from its server's (never below 0). False
  // when the channel stood at 0 already while its server still counts: the
  // counts disagree and want a refresh.
  zero(channelId: string, serverId: string): boolean {
    const count = this.counts.channelCounts[channelId] ?? 0;
    const serverCount = this.counts.serverCounts[serverId] ?? 0;
    if (count === 0) return serverCount === 0;
    const c = this.write();
    c.channelCounts[channelId] = 0;
    c.serverCounts[serverId] = Math.max(0, serverCount - count);
    c.channelServer[channelId] = serverId;
    return true;
  }

  private write() {
    this.copy ??= {
      serverCounts: { ...this.base.serverCounts },
      channelCounts: { ...this.base.channelCounts },
      channelServer: { ...this.base.channelServer },
    };
    return this.copy;
  }
}

export function openChannelOfPath(path: string): { serverId: string; channelId: string } | null {
  const match = /^\/hub\/([^/?#]+)\/channel\/([^/?#]+)/.exec(path);
  return match ? { serverId: decodeURIComponent(match[1]), channelId: decodeURIComponent(match[2]) } : null;
}

export class UnreadCounterStore {
  private state: UnreadSnapshot = EMPTY;
  private readonly listeners = new Set<() => void>();
  private readonly channelListeners = new Set<(channelId: string) => void>();
  private readonly now: () => number;
  private refreshTimer: ReturnType<typeof setTimeout> | null = null;
  private lastRefreshAt = Number.NEGATIVE_INFINITY;
  private loading: Promise<void> | null = null;
  // An event changed the counts while a load was in flight: that load's
  // answer may predate it, so the counts are read again after it.
  private changedDuringLoad = false;
  private generation = 0;
  // The user's unread topic, held (or being subscribed). One that closed
  // stays with the realtime client, which brings it back on its next
  // socket, but counts as gone here: the next start opens the topic anew
  // and lets the closed one go once the new one holds.
  private topic: TopicSet | null = null;
  private topicClosed = false;
  private replacedTopic: TopicSet | null = null;
  private readonly markTimers = new Map<string, ReturnType<typeof setTimeout>>();
  private pageListenersInstalled = false;
  // Frames of the unread topic waiting for the next animation frame.
  private readonly frames: FrameBatch<RealtimeServerFrame>;

  constructor(private readonly deps: UnreadStoreDeps) {
    this.now = deps.now ?? (() => Date.now());
    this.frames = frameBatch((frames) => this.applyFrames(frames), deps.schedule);
  }

  getSnapshot = (): UnreadSnapshot => this.state;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  async startUnreadTracking(userId: string): Promise<void> {
    this.installPageListeners();
    if (!userId) {
      this.reset("");
      return;
    }
    if (userId !== this.state.userId) this.reset(userId);
    const load = this.load();
    this.openTopic(userId);
    await load;
  }

  // Debounced read mark; the last call within the debounce wins.
  markChannelRead(channelId: string): void {
    if (!channelId) return;
    const pending = this.markTimers.get(channelId);
    if (pending) clearTimeout(pending);
    this.markTimers.set(
      channelId,
      setTimeout(() => {
        this.markTimers.delete(channelId);
        void this.postRead(channelId);
      }, UNREAD_DELAYS.markReadDebounce),
    );
  }

  scheduleRefresh(delay: number = UNREAD_DELAYS.refresh): void {
    if (!this.state.userId) return;
    if (this.refreshTimer) clearTimeout(this.refreshTimer);
    const recent = this.now() - this.lastRefreshAt < UNREAD_DELAYS.recentWindow;
    const wait = recent ? Math.max(delay, UNREAD_DELAYS.minAfterRecent) : delay;
    this.refreshTimer = setTimeout(() => {
      this.refreshTimer = null;
      void this.load();
    }, wait);
  }

  // Told the channel of every unread event (something happened there).
  onChannelEvent = (listener: (channelId: string) => void): (() => void) => {
    this.channelListeners.add(listener);
    return () => this.channelListeners.delete(listener);
  };

  // Feeds one frame of the unread topic. Frames are gathered and applied a
  // frame at a time: a flood costs one update of the counts, one read of the
  // route and one read mark per frame, not one per event.
  handleFrame(frame: RealtimeServerFrame): void {
    if (frame.type !== EVENTS.channelUnread) return;
    // A load in flight may answer with counts from before this event.
    if (this.loading) this.changedDuringLoad = true;
    this.frames.push(frame);
  }

  private applyFrames(frames: readonly RealtimeServerFrame[]): void {
    // A load that started after the frames came may answer without them too.
    if (this.loading) this.changedDuringLoad = true;
    const draft = new CountsDraft(this.state);
    const touched = new Set<string>();
    const reads = new Set<string>();
    let refreshDelay: number | null = null;
    let open: { serverId: string; channelId: string } | null | undefined;
    for (const frame of frames) {
      const data = frameFields(frame);
      const serverId = typeof data.server_id === "string" ? data.server_id : "";
      const channelId = typeof data.channel_id === "string" ? data.channel_id : "";
      if (!serverId || !channelId) continue;
      touched.add(channelId);
      if (data.mark_read === true) {
        if (!draft.zero(channelId, serverId)) refreshDelay = UNREAD_DELAYS.afterZeroMismatch;
        continue;
      }
      if (data.kind !== "message.created") {
        refreshDelay = UNREAD_DELAYS.refresh;
        continue;
      }
      if (open === undefined) open = openChannelOfPath(this.deps.currentPath());
      if (open && open.channelId === channelId) {
        reads.add(channelId);
        continue;
      }
      const raw = typeof data.delta === "number" ? data.delta : Number(data.delta);
      if (Number.isFinite(raw) && raw < 0) continue;
      draft.add(channelId, serverId, Number.isFinite(raw) && raw > 0 ? Math.floor(raw) : 1);
    }
    for (const channelId of touched) for (const listener of [...this.channelListeners]) listener(channelId);
    if (draft.changed) this.update(draft.counts);
    if (refreshDelay !== null) this.scheduleRefresh(refreshDelay);
    for (const channelId of reads) this.markChannelRead(channelId);
  }

  private zeroChannel(channelId: string, serverId: string): void {
    const draft = new CountsDraft(this.state);
    if (!draft.zero(channelId, serverId)) this.scheduleRefresh(UNREAD_DELAYS.afterZeroMismatch);
    if (draft.changed) this.update(draft.counts);
  }

  private async postRead(channelId: string): Promise<void> {
    const generation = this.generation;
    try {
      await this.deps.caller.markChannelRead(channelId);
    } catch {
      if (generation === this.generation) this.scheduleRefresh(UNREAD_DELAYS.afterMarkReadProblem);
      return;
    }
    if (generation !== this.generation) return;
    const open = openChannelOfPath(this.deps.currentPath());
    const serverId = this.state.channelServer[channelId] ?? (open?.channelId === channelId ? open.serverId : "");
    if (!serverId) {
      this.scheduleRefresh(UNREAD_DELAYS.afterMarkReadProblem);
      return;
    }
    this.zeroChannel(channelId, serverId);
  }

  private load(): Promise<void> {
    if (this.loading) return this.loading;
    const generation = this.generation;
    this.lastRefreshAt = this.now();
    this.changedDuringLoad = false;
    const run = (async () => {
      try {
        const answer = await this.deps.caller.loadUnreadCounts();
        if (generation !== this.generation) return;
        const raw = answer && typeof answer === "object" ? (answer as Record<string, unknown>) : {};
        this.update({
          serverCounts: countMap(raw.server_counts),
          channelCounts: countMap(raw.channel_counts),
          channelServer: idMap(raw.channel_server),
          ready: true,
        });
        if (this.changedDuringLoad) this.scheduleRefresh(UNREAD_DELAYS.refresh);
      } catch {
        // A later signal or event refreshes again.
      }
    })();
    const promise = run.finally(() => {
      if (this.loading === promise) this.loading = null;
    });
    this.loading = promise;
    return promise;
  }

  private openTopic(userId: string): void {
    if (this.topic && !this.topicClosed) return;
    if (this.topic) {
      this.replacedTopic?.stop();
      this.replacedTopic = this.topic;
    }
    this.topicClosed = false;
    const set: TopicSet = holdTopics(this.deps.realtime, [topicName("channelsUnread", { userId })], () => this.onFrame, undefined, {
      keepOnClose: true,
      onHeld: () => {
        if (this.topic !== set) return;
        this.replacedTopic?.stop();
        this.replacedTopic = null;
      },
      onFailed: () => {
        if (this.topic !== set) return;
        this.topic = this.replacedTopic;
        this.replacedTopic = null;
        this.topicClosed = this.topic !== null;
      },
      onClose: () => {
        if (this.topic === set) this.topicClosed = true;
      },
    });
    this.topic = set;
  }

  private readonly onFrame = (frame: RealtimeServerFrame) => this.handleFrame(frame);

  private reset(userId: string): void {
    this.generation += 1;
    this.topic?.stop();
    this.replacedTopic?.stop();
    this.topic = this.replacedTopic = null;
    this.topicClosed = false;
    this.loading = null;
    this.changedDuringLoad = false;
    this.frames.cancel();
    if (this.refreshTimer) clearTimeout(this.refreshTimer);
    this.refreshTimer = null;
    for (const timer of this.markTimers.values()) clearTimeout(timer);
    this.markTimers.clear();
    this.state = { ...EMPTY, userId };
    this.emit();
  }

  private update(patch: Partial<UnreadSnapshot>): void {
    this.state = { ...this.state, ...patch };
    this.emit();
  }

  private emit(): void {
    for (const listener of [...this.listeners]) listener();
  }

  private installPageListeners(): void {
    if (this.pageListenersInstalled) return;
    const events = this.deps.events ?? (typeof window !== "undefined" ? window : undefined);
    const doc = this.deps.doc ?? (typeof document !== "undefined" ? document : undefined);
    if (!events) return;
    this.pageListenersInstalled = true;
    const soon = () => this.scheduleRefresh(UNREAD_DELAYS.onPageSignal);
    onPageEvent("serversChanged", soon, { target: events });
    events.addEventListener("focus", soon);
    doc?.addEventListener("visibilitychange", () => {
      if (doc.visibilityState === "visible") soon();
    });
  }
}

export type UnreadBadge =
  | { kind: "none" }
  | { kind: "count"; text: string; title: string }
  | { kind: "dot"; title: string };

export const UNREAD_DOT_TITLE = "Есть непрочитанные сообщения";

// 1..9 show the number, 10..100 show "9+", more than 100 only a dot.
export function unreadBadge(count: number): UnreadBadge {
  if (!Number.isFinite(count) || count <= 0) return { kind: "none" };
  const n = Math.floor(count);
  if (n > 100) return { kind: "dot", title: UNREAD_DOT_TITLE };
  return { kind: "count", text: n >= 10 ? "9+" : String(n), title: `${n} непрочитанных сообщений` };
}

// The open channel's own row never shows a count.
export function channelRowCount(snapshot: UnreadSnapshot, channelId: string, openChannelId: string | null): number {
  return channelId === openChannelId ? 0 : snapshot.channelCounts[channelId] ?? 0;
}
