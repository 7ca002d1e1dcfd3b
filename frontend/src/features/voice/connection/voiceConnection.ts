// The page's one voice connection (a server voice channel or a direct call):
// asks the service for a room token, keeps the state every screen reads,
// leaves on request, reconnects after connection failures with a growing
// delay and honours a manual leave. The room binding reports the LiveKit
// room's connect and disconnect here.
import type { RouteCaller } from "../../../service/api/client";
import { errorMessage, MANUAL_LEAVE_KEY, VOICE_STATE_KEY } from "./voiceEvents";
import { serviceLiveKitUrl, type PageLocation } from "./liveKitUrl";
import { announcePageEvent, type PageEventAnnounce } from "../../../service/pageEvents";
import { looseRecord, text } from "../../../lib/decode";

export type VoiceStatus = "idle" | "connecting" | "connected" | "disconnecting" | "error";
export type VoiceKind = "server" | "dm";

export type VoiceState = {
  status: VoiceStatus;
  kind: VoiceKind | null;
  serverId: string | null;
  channelId: string | null;
  threadId: string | null;
  peerId: string | null;
  peerNickname: string | null;
  serverName: string | null;
  channelName: string | null;
  roomName: string | null;
  url: string | null;
  token: string | null;
  lastError: string | null;
};

export const IDLE_STATE: VoiceState = {
  status: "idle", kind: null, serverId: null, channelId: null, threadId: null, peerId: null, peerNickname: null,
  serverName: null, channelName: null, roomName: null, url: null, token: null, lastError: null,
};

export const CALL_SERVER_NAME = "Личный звонок";
export const KICKED_TEXT = "Вас отключили от разговора администратором";
export const LOST_TEXT = "Соединение потеряно. Пытаемся переподключиться…";
const JOIN_FAILED = "Не удалось подключиться";
const CALL_FAILED = "Не удалось подключиться к звонку";

// How long the service's word that the user left his channel waits for the
// room's own end. A room server that stops reports its participants gone to
// the service while it is still telling their rooms why; only the room's
// reason tells a removal from a lost server, and a room still connected
// after the wait was removed by the service.
export const REMOVAL_WAIT_MS = 3000;

const RETRY_BASE_MS = 2000;
const RETRY_MAX_MS = 15000;
const CONNECTION_WORDS = ["соедин", "connection", "signal", "websocket", "abort", "timeout", "network", "ice", "peer", "rtc"];

export type Timers = {
  setTimeout: (fn: () => void, ms: number) => unknown;
  clearTimeout: (handle: unknown) => void;
};
export type KeyStore = Pick<Storage, "getItem" | "setItem" | "removeItem">;
export type CallPrefs = { micMuted: boolean; deafened: boolean; camEnabled: boolean };

export type ConnectionDeps = {
  call: RouteCaller;
  timers?: Timers;
  isOnline?: () => boolean;
  session?: KeyStore;
  announce?: PageEventAnnounce;
  page?: PageLocation;
  readPrefs?: () => CallPrefs;
  patchVoiceUi?: (patch: Record<string, unknown>) => void;
  // A new LiveKit room is made for every join, with the options of its kind.
  createRoom?: (kind: VoiceKind) => void;
  dropIceCache?: () => void;
};

export type JoinVoiceOptions = { serverName?: string; channelName?: string; publishVideo?: boolean };
export type JoinCallOptions = { peerId?: string; peerNickname?: string; notifyStart?: boolean; publishVideo?: boolean };
export type LeaveRequest = { serverId?: string; channelId?: string; reason?: string };

export function isConnectionError(text: string | null | undefined): boolean {
  const lower = (text ?? "").toLowerCase();
  return lower === "" || CONNECTION_WORDS.some((word) => lower.includes(word));
}

export function retryDelayMs(attempts: number): number {
  return Math.min(RETRY_MAX_MS, RETRY_BASE_MS * 2 ** attempts);
}

// LiveKit reports a removal by the server as disconnect reason
// PARTICIPANT_REMOVED (4).
export function isRemovalReason(reason: unknown): boolean {
  return reason === 4 || reason === "PARTICIPANT_REMOVED" || reason === "participant-removed";
}

// LiveKit's disconnect reason DUPLICATE_IDENTITY (2): the same user joined
// the room again, from another page or device.
export function isDuplicateIdentityReason(reason: unknown): boolean {
  return reason === 2 || reason === "DUPLICATE_IDENTITY" || reason === "duplicate-identity";
}

export const JOINED_ELSEWHERE_TEXT = "Вы подключились к этому каналу в другом окне или на другом устройстве";

const browserTimers: Timers = {
  setTimeout: (fn, ms) => globalThis.setTimeout(fn, ms),
  clearTimeout: (handle) => globalThis.clearTimeout(handle as ReturnType<typeof setTimeout>),
};

export class VoiceConnection {
  private state: VoiceState = IDLE_STATE;
  private generation = 0;
  // Every token answer opens an attempt; its room reports with that number.
  // `roomAttempt` is the attempt whose room the connection wants (or, while
  // disconnecting, waits to see end); `liveRooms` are the attempts whose
  // room exists and has not yet reported its end. A room of any other
  // attempt is one the page already let go, and its late news is dropped.
  private lastAttempt = 0;
  private roomAttempt: number | null = null;
  private readonly liveRooms = new Set<number>();
  private disposed = false;
  private attempts = 0;
  private retryTimer: unknown = null;
  private lastUrl = "";
  private lastToken = "";
  // A removal the service announced, waiting for the room's own end; set
  // `linkLost` once the room was seen reconnecting meanwhile.
  private pendingRemoval: { timer: unknown; linkLost: boolean } | null = null;
  // The room lost its link to the room server and is trying to get it back.
  private roomReconnecting = false;
  // Call starts still awaiting the service's answer, by thread: the call's
  // end goes out only after its start, or the service would keep the call.
  private readonly callStarts = new Map<string, Promise<unknown>>();
  private readonly listeners = new Set<(state: VoiceState) => void>();
  private readonly timers: Timers;

  constructor(private readonly deps: ConnectionDeps) {
    this.timers = deps.timers ?? browserTimers;
  }

  getState(): VoiceState {
    return this.state;
  }

  subscribe(listener: (state: VoiceState) => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  isConnectedTo(serverId: string, channelId: string): boolean {
    const s = this.state;
    return s.kind === "server" && s.serverId === serverId && s.channelId === channelId && (s.status === "connecting" || s.status === "connected");
  }

  // Address and token the room connects with; while disconnecting the last
  // ones are kept so the room can finish.
  roomTarget(): { url: string; token: string; connect: boolean; attempt: number } {
    const s = this.state;
    const url = s.status === "disconnecting" ? s.url || this.lastUrl : s.url ?? "";
    const token = s.status === "disconnecting" ? s.token || this.lastToken : s.token ?? "";
    const connect = (s.status === "connecting" || s.status === "connected") && !!url && !!token && this.roomAttempt !== null;
    return { url, token, connect, attempt: this.roomAttempt ?? 0 };
  }

  // A room of that attempt was made and will report its end.
  onRoomOpened(attempt: number): void {
    if (!this.disposed && attempt === this.roomAttempt) this.liveRooms.add(attempt);
  }

  async joinVoice(serverId: string, channelId: string, options: JoinVoiceOptions = {}): Promise<void> {
    return this.joinServer(serverId, channelId, options, false);
  }

  async joinDmCall(threadId: string, options: JoinCallOptions = {}): Promise<void> {
    return this.joinCall(threadId, options, false);
  }

  leaveVoice(options: { notifyRemote?: boolean } = {}): void {
    if (this.disposed) return;
    const s = this.state;
    const waitFor = this.roomAttempt;
    this.endAttempt();
    if (s.kind === "server" && s.serverId && s.channelId) {
      this.session()?.setItem(MANUAL_LEAVE_KEY, `${s.serverId}:${s.channelId}`);
      this.announcePresence("leave", s.serverId, s.channelId);
    }
    if (s.kind === "dm" && s.threadId && options.notifyRemote !== false) void this.endCall(s.threadId);
    // Without a live room there is nothing to wait for: a room that never
    // opened ends in idle at once.
    if (waitFor === null || !this.liveRooms.has(waitFor) || s.status === "idle") {
      this.setState(IDLE_STATE);
    } else {
      this.roomAttempt = waitFor;
      this.setState({ ...s, status: "disconnecting", lastError: null });
    }
  }

  onRoomConnected(attempt: number | null = this.roomAttempt): void {
    if (this.disposed || attempt === null || attempt !== this.roomAttempt) return;
    const s0 = this.state;
    if (s0.status !== "connecting" && s0.status !== "connected") return;
    this.liveRooms.add(attempt);
    this.roomReconnecting = false;
    this.resetRetry();
    this.deps.dropIceCache?.();
    const s = this.state;
    if (s.kind === "server" && s.serverId && s.channelId) this.announcePresence("join", s.serverId, s.channelId);
    if (s.status === "connecting") this.setState({ ...s, status: "connected" });
  }

  // The room of an attempt has ended: by the page's own doing (a leave, a
  // switch) or not (a loss, a removal, the same user joining elsewhere).
  onRoomDisconnected(reason?: unknown, attempt: number | null = this.roomAttempt): void {
    if (attempt !== null) this.liveRooms.delete(attempt);
    if (this.disposed || attempt === null || attempt !== this.roomAttempt) return;
    this.deps.dropIceCache?.();
    this.dropPendingRemoval();
    this.roomReconnecting = false;
    this.roomAttempt = null;
    const s = this.state;
    if (s.status === "disconnecting") {
      this.setState(IDLE_STATE);
      return;
    }
    if (s.status !== "connecting" && s.status !== "connected") return;
    this.generation++;
    if (s.kind === "server" && s.serverId && s.channelId) this.announcePresence("leave", s.serverId, s.channelId);
    const lastError = isRemovalReason(reason) ? KICKED_TEXT : isDuplicateIdentityReason(reason) ? JOINED_ELSEWHERE_TEXT : s.lastError || LOST_TEXT;
    this.setState({ ...s, status: "error", lastError, roomName: null, url: null, token: null });
  }

  // The room is trying to get its link back (true) or has it again (false).
  // An announced removal that meets a lost link is decided by how the room's
  // attempt ends: its end with a reason, or its return, which no removed
  // participant makes.
  onRoomReconnecting(reconnecting: boolean): void {
    this.roomReconnecting = reconnecting;
    const pending = this.pendingRemoval;
    if (!pending) return;
    if (reconnecting) pending.linkLost = true;
    else if (pending.linkLost) this.dropPendingRemoval();
  }

  // The voiceLeave page event: a deleted channel, a removal, or a
  // plain leave when no ids are given.
  handleLeaveRequest(request: LeaveRequest): void {
    if (this.disposed) return;
    if (!request.serverId || !request.channelId) {
      this.leaveVoice();
      return;
    }
    const s = this.state;
    if (s.kind !== "server" || s.serverId !== request.serverId || s.channelId !== request.channelId) return;
    if (request.reason === "kicked") {
      this.awaitRemoval();
      return;
    }
    this.endAttempt();
    this.setState(IDLE_STATE);
  }

  // The service says the user left the channel this page is in. The room's
  // own end within the wait decides (its reason: a removal, or a lost server
  // to reconnect to); a room that stays in the channel was removed.
  private awaitRemoval(): void {
    if (this.pendingRemoval) return;
    const generation = this.generation;
    const pending = { timer: null as unknown, linkLost: this.roomReconnecting };
    pending.timer = this.timers.setTimeout(() => {
      pending.timer = null;
      if (this.pendingRemoval !== pending || pending.linkLost) return;
      this.pendingRemoval = null;
      const s = this.state;
      if (generation !== this.generation || s.kind !== "server" || (s.status !== "connecting" && s.status !== "connected")) return;
      this.applyRemoval();
    }, REMOVAL_WAIT_MS);
    this.pendingRemoval = pending;
  }

  private applyRemoval(): void {
    const s = this.state;
    this.endAttempt();
    this.setState({ ...s, status: "error", lastError: KICKED_TEXT, roomName: null, url: null, token: null });
  }

  // Ends this page's part in the current attempt: later answers and room
  // events of it are stale.
  private endAttempt(): void {
    this.dropPendingRemoval();
    this.generation++;
    this.roomAttempt = null;
    this.resetRetry();
  }

  private dropPendingRemoval(): void {
    const pending = this.pendingRemoval;
    this.pendingRemoval = null;
    if (pending?.timer != null) this.timers.clearTimeout(pending.timer);
  }

  handleOnline(): void {
    if (this.state.status === "error") this.scheduleRetry();
  }

  // The page that owned the connection is gone (a sign-out): nothing of it
  // may act any more, whatever its room still reports.
  dispose(): void {
    this.disposed = true;
    this.generation++;
    this.roomAttempt = null;
    this.dropPendingRemoval();
    this.resetRetry();
    this.listeners.clear();
  }

  // The provider mounted again over the same connection (a development
  // remount); a real sign-out never comes back here.
  revive(): void {
    this.disposed = false;
  }

  // --- joins ---------------------------------------------------------------

  private async joinServer(serverId: string, channelId: string, options: JoinVoiceOptions, fromRetry: boolean): Promise<void> {
    if (this.disposed) return;
    this.cancelRetryTimer();
    const s = this.state;
    if (s.kind === "server" && s.serverId === serverId && s.channelId === channelId && (s.status === "connecting" || s.status === "connected")) return;
    this.dropPendingRemoval();
    this.roomReconnecting = false;
    this.session()?.removeItem(MANUAL_LEAVE_KEY);
    if (!fromRetry) this.attempts = 0;
    this.deps.createRoom?.("server");
    let base = s;
    const elsewhere = s.kind === "dm" || s.serverId !== serverId || s.channelId !== channelId;
    this.roomAttempt = null;
    if (s.status !== "idle" && s.kind !== null && elsewhere) {
      if (s.kind === "server" && s.serverId && s.channelId) this.announcePresence("leave", s.serverId, s.channelId);
      // A leaving call was already ended (or kept) by the leave itself.
      if (s.kind === "dm" && s.threadId && s.status !== "disconnecting") void this.endCall(s.threadId);
      this.generation++;
      base = { ...s, status: "idle", kind: "server", roomName: null, url: null, token: null };
      this.setState(base);
    }
    const generation = ++this.generation;
    this.setState({
      ...IDLE_STATE,
      status: "connecting",
      kind: "server",
      serverId,
      channelId,
      serverName: options.serverName ?? base.serverName,
      channelName: options.channelName ?? base.channelName,
    });
    try {
      const answer = looseRecord(await this.deps.call("voiceServerToken", { params: { serverId, channelId }, body: { publish_video: this.publishVideo(options.publishVideo) } }));
      if (generation !== this.generation) return;
      this.adoptToken(answer, {});
    } catch (err) {
      if (generation !== this.generation) return;
      this.setState({ ...this.state, status: "error", lastError: errorMessage(err) || JOIN_FAILED });
    }
  }

  private async joinCall(threadId: string, options: JoinCallOptions, fromRetry: boolean): Promise<void> {
    if (this.disposed) return;
    this.cancelRetryTimer();
    const s = this.state;
    if (!threadId) return;
    if (s.kind === "dm" && s.threadId === threadId && (s.status === "connecting" || s.status === "connected")) return;
    this.dropPendingRemoval();
    this.roomReconnecting = false;
    this.session()?.removeItem(MANUAL_LEAVE_KEY);
    if (!fromRetry) this.attempts = 0;
    this.deps.createRoom?.("dm");
    this.roomAttempt = null;
    if (s.status !== "idle" && s.kind !== null && (s.kind === "server" || s.threadId !== threadId)) {
      if (s.kind === "server" && s.serverId && s.channelId) this.announcePresence("leave", s.serverId, s.channelId);
      // A leaving call was already ended (or kept) by the leave itself.
      if (s.kind === "dm" && s.threadId && s.status !== "disconnecting") void this.endCall(s.threadId);
      this.generation++;
      this.setState({ ...s, status: "idle", kind: "dm", serverId: null, channelId: null, roomName: null, url: null, token: null });
    }
    const generation = ++this.generation;
    const peerNickname = options.peerNickname ?? null;
    this.setState({
      ...IDLE_STATE,
      status: "connecting",
      kind: "dm",
      threadId,
      peerId: options.peerId ?? null,
      peerNickname,
      serverName: CALL_SERVER_NAME,
      channelName: peerNickname || CALL_SERVER_NAME,
    });
    try {
      if (options.notifyStart !== false) await this.startCall(threadId);
      if (generation !== this.generation) return;
      const prefs = this.deps.readPrefs?.();
      if (prefs) this.deps.patchVoiceUi?.({ micMuted: prefs.micMuted || prefs.deafened, deafened: prefs.deafened, camEnabled: prefs.camEnabled, screenEnabled: false });
      const answer = looseRecord(await this.deps.call("dmCallToken", { params: { threadId }, body: { publish_video: this.publishVideo(options.publishVideo) } }));
      if (generation !== this.generation) return;
      const nickname = peerNickname || text(looseRecord(answer.peer).nickname) || null;
      this.adoptToken(answer, { peerNickname: nickname, channelName: nickname || CALL_SERVER_NAME });
    } catch (err) {
      if (generation !== this.generation) return;
      this.setState({ ...this.state, status: "error", lastError: errorMessage(err) || CALL_FAILED });
    }
  }

  private adoptToken(answer: Record<string, unknown>, extra: Partial<VoiceState>): void {
    this.roomAttempt = ++this.lastAttempt;
    const page = this.deps.page ?? { protocol: window.location.protocol, host: window.location.host };
    this.setState({
      ...this.state,
      ...extra,
      status: "connecting",
      roomName: text(answer.room) || null,
      token: text(answer.token) || null,
      url: serviceLiveKitUrl(text(answer.url), page) || null,
    });
  }

  private publishVideo(option: boolean | undefined): boolean {
    return option ?? this.deps.readPrefs?.().camEnabled ?? false;
  }

  private startCall(threadId: string): Promise<unknown> {
    const start = this.deps.call("dmCallStart", { params: { threadId } });
    const settled = start.then(
      () => {},
      () => {},
    );
    this.callStarts.set(threadId, settled);
    void settled.then(() => {
      if (this.callStarts.get(threadId) === settled) this.callStarts.delete(threadId);
    });
    return start;
  }

  // Ends a call on the service once its start (if one is on its way) was
  // answered; failures are not shown.
  endCall(threadId: string): Promise<void> {
    const send = () => this.deps.call("dmCallEnd", { params: { threadId } }).then(
      () => {},
      () => {},
    );
    const start = this.callStarts.get(threadId);
    return start ? start.then(send) : send();
  }

  // --- reconnection --------------------------------------------------------

  private scheduleRetry(): void {
    if (this.disposed) return;
    const s = this.state;
    if (s.status !== "error" || !isConnectionError(s.lastError)) return;
    if (s.kind === "server" && this.session()?.getItem(MANUAL_LEAVE_KEY) === `${s.serverId}:${s.channelId}`) return;
    this.cancelRetryTimer();
    this.retryTimer = this.timers.setTimeout(() => this.fireRetry(), retryDelayMs(this.attempts));
  }

  private fireRetry(): void {
    this.retryTimer = null;
    if (this.disposed) return;
    const s = this.state;
    if (s.status !== "error") return;
    if (!(this.deps.isOnline?.() ?? navigator.onLine)) {
      this.scheduleRetry();
      return;
    }
    this.attempts++;
    if (s.kind === "server" && s.serverId && s.channelId) {
      void this.joinServer(s.serverId, s.channelId, { serverName: s.serverName ?? undefined, channelName: s.channelName ?? undefined }, true);
    } else if (s.kind === "dm" && s.threadId) {
      void this.joinCall(s.threadId, { peerId: s.peerId ?? undefined, peerNickname: s.peerNickname ?? undefined, notifyStart: false }, true);
    }
  }

  // Whether a failed connection waits for its next try; an error that is
  // never retried (a removal, a refusal) has none.
  retryPending(): boolean {
    return this.state.status === "error" && this.retryTimer !== null;
  }

  private cancelRetryTimer(): void {
    if (this.retryTimer !== null) this.timers.clearTimeout(this.retryTimer);
    this.retryTimer = null;
  }

  private resetRetry(): void {
    this.attempts = 0;
    this.cancelRetryTimer();
  }

  // --- state ---------------------------------------------------------------

  private setState(next: VoiceState): void {
    if (this.disposed) return;
    this.state = next;
    if (next.url) this.lastUrl = next.url;
    if (next.token) this.lastToken = next.token;
    try {
      this.session()?.setItem(VOICE_STATE_KEY, JSON.stringify(next));
    } catch {
      // a full or missing session store only loses the host's mirror
    }
    if (next.status === "connected" || next.status === "idle") this.resetRetry();
    if (next.status === "error") this.scheduleRetry();
    for (const listener of [...this.listeners]) listener(next);
  }

  private session(): KeyStore | undefined {
    if (this.deps.session) return this.deps.session;
    try {
      return window.sessionStorage;
    } catch {
      return undefined;
    }
  }

  private announcePresence(action: "join" | "leave", serverId: string, channelId: string): void {
    const announce = this.deps.announce ?? announcePageEvent;
    announce("voicePresenceLocal", { action, serverId, channelId });
    announce("voicePresenceSync", { serverId });
  }
}
