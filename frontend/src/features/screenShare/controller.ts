// The native screen-share panel's logic: it takes the voice room's share
// commands while the host offers its own picker, starts a native capture,
// hands the room credentials to the host's publisher and waits until it
// publishes, keeps the profile within the server's policy, and stops the
// capture when the room is left, lost or blocked. The rendered panel reads
// its state and calls its actions.
import type { RouteCaller } from "../../service/api/client";
import type { CapturePort } from "./capturePort";
import {
  NATIVE_PUBLISH_TOKEN_BODY,
  screenShareHeardEvents as heard,
  screenShareRaisedEvents as raised,
} from "./contractDraft";
import { normaliseLiveKitUrl } from "./liveKitUrl";
import {
  captureProfile,
  choiceLabel,
  includesSystemAudio,
  isDirectCall,
  planLimitFrameRate,
  planLimitHeight,
  policyProfile,
  readPlan,
  screenClassFrom,
  type PresetId,
  type QualityScope,
  type ScreenClass,
} from "./presets";
import {
  errorMessage,
  initialBridge,
  initialCapabilities,
  initialPublisher,
  initialSession,
  isObject,
  mergePublisher,
  readBridge,
  readCapabilities,
  readSession,
  readSources,
  text,
  type BridgeState,
  type Capabilities,
  type CaptureProfile,
  type PublishContext,
  type PublisherState,
  type Session,
  type Source,
} from "./records";
import { SourceCache, keptSelection, noSourcesText, pageSourceCache, sourcesOfTab, visibleSources, type SourceTab } from "./sources";
import { friendlyText, notReadyText, shareTexts } from "./texts";
import {
  blockReason,
  hasShareMark,
  readVoiceRoom,
  voiceRoute,
  writeShareMark,
  type VoiceRoom,
  type VoiceRoute,
} from "./voiceRecord";
import { onPageEvent, type PageEvent } from "../../service/pageEvents";

type TimerId = ReturnType<typeof setTimeout>;

export type Timers = {
  now(): number;
  setTimeout(fn: () => void, ms: number): TimerId;
  clearTimeout(id: TimerId): void;
  setInterval(fn: () => void, ms: number): TimerId;
  clearInterval(id: TimerId): void;
};

// Looked up at each call, so test clocks that replace the globals apply.
export const pageTimers: Timers = {
  now: () => Date.now(),
  setTimeout: (fn, ms) => setTimeout(fn, ms),
  clearTimeout: (id) => clearTimeout(id),
  setInterval: (fn, ms) => setInterval(fn, ms),
  clearInterval: (id) => clearInterval(id),
};

export type PanelDeps = {
  host: CapturePort;
  // Calls the online service and resolves with the parsed answer; rejects
  // with an error carrying the service's message.
  service: RouteCaller;
  local: Pick<Storage, "getItem" | "setItem">;
  session: Pick<Storage, "getItem">;
  events: EventTarget;
  timers?: Timers;
  pageHidden?: () => boolean;
  pageProtocol?: () => string;
  runtimeLiveKitUrl?: () => string;
  screenHeights?: () => { available: number; inner: number };
  sourceCache?: SourceCache;
};

export type PanelState = {
  capabilities: Capabilities;
  session: Session;
  bridge: BridgeState;
  publisher: PublisherState;
  pickerOpen: boolean;
  loading: boolean;
  // Also set while a stop runs.
  starting: boolean;
  error: string;
  tab: SourceTab;
  sources: Source[];
  selectedSourceId: string;
  audioSwitch: boolean;
  preset: PresetId;
  customHeight: number;
  customFrameRate: number;
  settingsOpen: boolean;
};

export const STATUS_POLL_MS = 3000;
export const POLICY_POLL_MS = 15000;
export const SOURCE_REFRESH_MS = 8000;
export const ROOM_LOSS_GRACE_MS = 2000;
export const PUBLISHER_ROUNDS = 36;
export const PUBLISHER_ROUND_MS = 500;
// How long a start waits for one a stop overtook: its last host call may
// wait on a helper that starts again (a handshake, then a prepare's own wait).
export const OVERTAKEN_START_WAIT_MS = 15000;

export type RoomBindingRequest = { roomName?: string; serverName?: string; channelName?: string; connected?: boolean };

export function sessionActive(session: Session): boolean {
  return session.id !== "" && session.state !== "idle";
}

// Raised inside a start that a stop has overtaken; it ends the start quietly.
class Superseded extends Error {}

const first = (...values: Array<string | undefined>) => values.find((value) => !!value) ?? "";

export class NativeScreenShareController {
  private s: PanelState;
  private readonly listeners = new Set<(state: PanelState) => void>();
  private readonly timers: Timers;
  private readonly cache: SourceCache;
  private readonly screenClassValue: ScreenClass;
  private context: PublishContext | null = null;
  // The id of the capture session this panel started; empty while it runs
  // none. Only that session is polled, mirrored, re-profiled and stopped: a
  // capture someone else started on the host is left alone.
  private ownSessionId = "";
  // The voice channel the panel's share publishes into, taken when it
  // starts; the voice record naming another room means the user moved on.
  private shareRoute: VoiceRoute | null = null;
  // Whether the host reported a running capture that is not the panel's.
  private foreignSession = false;
  // Whether the voice record holds the share mark this panel wrote (the
  // voice room's own publishes may replace its transport label meanwhile).
  private marked = false;
  // Bumped by every reset; work begun under an older value is dropped.
  private generation = 0;
  private startRunning = false;
  // The running start, and the generation it works under: a stop bumps the
  // generation, and a start it overtook may still wait on a host call.
  private startRound: Promise<void> | null = null;
  private startGeneration = -1;
  private stopRunning = false;
  private statusRound: Promise<void> | null = null;
  private policyRound: Promise<void> | null = null;
  private warmRound: Promise<void> | null = null;
  private sourceRound: Promise<void> | null = null;
  private warmedSources = false;
  private statusTimer: TimerId | null = null;
  private policyTimer: TimerId | null = null;
  private sourceTimer: TimerId | null = null;
  private roomLossTimer: TimerId | null = null;
  private unlisten: Array<() => void> = [];

  constructor(private readonly deps: PanelDeps) {
    this.timers = deps.timers ?? pageTimers;
    this.cache = deps.sourceCache ?? pageSourceCache;
    const heights = deps.screenHeights?.() ?? { available: 0, inner: 0 };
    this.screenClassValue = screenClassFrom(heights.available, heights.inner);
    this.s = {
      capabilities: initialCapabilities(),
      session: initialSession(),
      bridge: initialBridge(),
      publisher: initialPublisher(),
      pickerOpen: false,
      loading: false,
      starting: false,
      error: "",
      tab: "applications",
      sources: [],
      selectedSourceId: "",
      audioSwitch: false,
      preset: "demo",
      customHeight: 720,
      customFrameRate: 30,
      settingsOpen: false,
    };
  }

  // ---- state for the rendered panel ----

  get state(): PanelState {
    return this.s;
  }

  subscribe(listener: (state: PanelState) => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  get screenClass(): ScreenClass {
    return this.screenClassValue;
  }

  hasContext(): boolean {
    return this.context !== null;
  }

  get ownSession(): string {
    return this.ownSessionId;
  }

  qualityScope(voice: VoiceRoom = this.voice()): QualityScope {
    return { plan: readPlan(voice.serverPlan), directCall: isDirectCall(voice.scope), screenClass: this.screenClassValue };
  }

  shownSources(): Source[] {
    return sourcesOfTab(this.s.sources, this.s.tab);
  }

  selectedSource(): Source | null {
    return this.s.sources.find((source) => source.id === this.s.selectedSourceId) ?? null;
  }

  profile(): CaptureProfile {
    const { preset, customHeight, customFrameRate } = this.s;
    return captureProfile({ preset, customHeight, customFrameRate }, this.qualityScope(), this.selectedSource());
  }

  choiceLabel(): string {
    return choiceLabel(this.s.preset, this.profile());
  }

  audioIncluded(): boolean {
    return includesSystemAudio(this.s.preset, this.s.audioSwitch, this.s.capabilities.supportsSystemAudio, this.selectedSource());
  }

  // ---- mounting ----

  mount(): () => void {
    const on = (name: string, handler: (event: Event) => void, capture = false) => {
      this.deps.events.addEventListener(name, handler, capture);
      this.unlisten.push(() => this.deps.events.removeEventListener(name, handler, capture));
    };
    const onPage = <K extends PageEvent>(name: K, handler: (detail: unknown, event: Event) => void, capture = false) => {
      this.unlisten.push(onPageEvent(name, handler, { target: this.deps.events, capture }));
    };
    onPage("voiceScreenOpen", (_, event) => this.onScreenOpen(event), true);
    onPage("voiceScreen", (_, event) => this.onScreenToggle(event), true);
    on(heard.nativeOpen, () => {
      if (this.s.capabilities.ownPickerRecommended) this.openPicker();
    });
    on(heard.publishRoom, (event) => void this.onPublishRoom(detailOf(event)));
    on(heard.publishContext, (event) => void this.onPublishContext(detailOf(event)));
    onPage("voiceLeave", () => this.onVoiceLeave());
    onPage("sessionBlocked", (_, event) => this.onSessionBlocked(detailOf(event)));
    onPage("serverUnavailable", (_, event) => this.onServerUnavailable(detailOf(event)));
    onPage("voiceUi", () => {
      this.relimitChoice();
      this.checkRoom();
    });
    on(heard.storage, () => this.checkRoom());
    onPage("hubBanLayout", () => this.onLayoutFlag());
    onPage("hubEmptyLayout", () => this.onLayoutFlag());
    void this.pollStatus();
    this.statusTimer = this.timers.setInterval(() => void this.pollStatus(), STATUS_POLL_MS);
    return () => this.unmount();
  }

  unmount() {
    for (const off of this.unlisten.splice(0)) off();
    if (this.statusTimer !== null) this.timers.clearInterval(this.statusTimer);
    this.statusTimer = null;
    this.stopSourceRefresh();
    this.cancelRoomLoss();
    this.stopPolicyTimer();
  }

  // ---- picker actions ----

  openPicker() {
    const reason = this.blockReason() || this.noRoomReason();
    if (reason) {
      this.update({ error: reason, pickerOpen: false });
      return;
    }
    this.update({ error: "", audioSwitch: this.s.capabilities.supportsSystemAudio, pickerOpen: true });
    void this.loadSources({ preferCache: true });
    this.startSourceRefresh();
    if (this.s.capabilities.nativeTransportReady) this.warmContext();
  }

  closePicker() {
    this.update({ pickerOpen: false, settingsOpen: false });
    this.stopSourceRefresh();
  }

  setTab(tab: SourceTab) {
    this.update({ tab });
    this.update({ selectedSourceId: keptSelection(this.shownSources(), this.s.selectedSourceId) });
  }

  selectSource(id: string) {
    if (this.shownSources().some((source) => source.id === id)) this.update({ selectedSourceId: id });
  }

  setAudioSwitch(on: boolean) {
    this.update({ audioSwitch: on });
  }

  setSettingsOpen(open: boolean) {
    this.update({ settingsOpen: open });
  }

  setPreset(preset: PresetId) {
    this.update({ preset });
    this.restartPolicy();
  }

  setCustomHeight(height: number) {
    this.update({ customHeight: planLimitHeight(height, this.qualityScope()) });
    this.restartPolicy();
  }

  setCustomFrameRate(frameRate: number) {
    this.update({ customFrameRate: planLimitFrameRate(frameRate, this.qualityScope()) });
    this.restartPolicy();
  }

  // ---- sources ----

  loadSources(options: { preferCache?: boolean; silent?: boolean } = {}): Promise<void> {
    const round = this.listSources(options);
    this.sourceRound = round;
    return round.finally(() => {
      if (this.sourceRound === round) this.sourceRound = null;
    });
  }

  private async listSources(options: { preferCache?: boolean; silent?: boolean }): Promise<void> {
    const cached = options.preferCache ? this.cache.fresh(this.timers.now()) : null;
    if (cached) {
      this.applyListing(cached.sources, cached.error, cached.capabilities);
      return;
    }
    if (!options.silent) this.update({ loading: true });
    try {
      const listed = readSources(await this.deps.host.capture.listSources());
      const capabilities = readCapabilities(await this.deps.host.capture.getCapabilities());
      const sources = visibleSources(listed);
      const error = sources.length > 0 ? "" : noSourcesText(listed, capabilities);
      this.cache.keep({ fetchedAt: this.timers.now(), sources, error, capabilities });
      this.applyListing(sources, error, capabilities);
    } catch (err) {
      if (this.s.pickerOpen) {
        this.update({ error: errorMessage(err) || shareTexts.sourcesFailed, sources: [], selectedSourceId: "" });
      }
    } finally {
      if (!options.silent) this.update({ loading: false });
    }
  }

  private applyListing(sources: Source[], error: string, capabilities: Capabilities) {
    this.update({ sources, capabilities });
    this.update({ selectedSourceId: keptSelection(this.shownSources(), this.s.selectedSourceId) });
    if (error && this.s.pickerOpen) this.update({ error });
  }

  private startSourceRefresh() {
    if (this.sourceTimer !== null) return;
    this.sourceTimer = this.timers.setInterval(() => {
      if (!this.s.pickerOpen) return this.stopSourceRefresh();
      if (!this.s.starting && !this.startRunning && !this.stopRunning) void this.loadSources({ silent: true });
    }, SOURCE_REFRESH_MS);
  }

  private stopSourceRefresh() {
    if (this.sourceTimer !== null) this.timers.clearInterval(this.sourceTimer);
    this.sourceTimer = null;
  }

  // ---- publish context and room ----

  // The context of the voice room the share goes to. A kept one serves only
  // while it names the voice route's server and channel and carries a token
  // of its own (not the voice room's); otherwise the service is asked, so a
  // share after a channel switch goes to the new room.
  async preparePublishContext(): Promise<PublishContext | null> {
    const voice = this.voice();
    const route = voiceRoute(voice.routePath);
    const kept = this.context;
    const sameRoom = !route || (kept?.serverId === route.serverId && kept?.channelId === route.channelId);
    if (kept && kept.token && kept.token !== voice.liveKitToken && sameRoom) return kept;
    if (!route) return null;
    const generation = this.generation;
    const answer = await this.deps.service("voiceServerToken", {
      params: { serverId: route.serverId, channelId: route.channelId },
      body: NATIVE_PUBLISH_TOKEN_BODY,
    });
    this.checkCurrent(generation);
    const fields = isObject(answer) ? answer : {};
    const protocol = this.deps.pageProtocol?.() ?? pageProtocolNow();
    const liveKitUrl = first(
      normaliseLiveKitUrl(voice.liveKitUrl, protocol),
      normaliseLiveKitUrl(text(fields.url), protocol),
      normaliseLiveKitUrl(this.deps.runtimeLiveKitUrl?.() ?? "", protocol),
    );
    const token = text(fields.token);
    const roomName = text(fields.room);
    if (!liveKitUrl || !token || !roomName) throw new Error(shareTexts.contextIncomplete);
    const context: PublishContext = {
      liveKitUrl,
      token,
      roomName,
      serverId: route.serverId,
      channelId: route.channelId,
      serverName: voice.serverName,
      channelName: voice.channelName,
      desktopSenderBootstrapJson: isObject(fields.desktop_sender) ? JSON.stringify(fields.desktop_sender) : "",
    };
    this.context = context;
    this.setPublisher(mergePublisher(this.s.publisher, await this.deps.host.publisher.setContext(context)));
    this.checkCurrent(generation);
    this.syncPolicy();
    return context;
  }

  async bindRoom(request: RoomBindingRequest = {}, context: PublishContext | null = this.context): Promise<BridgeState | null> {
    const voice = this.voice();
    const bridge = this.s.bridge;
    const roomName = first(request.roomName, bridge.roomName, context?.roomName);
    if (!roomName) return null;
    const generation = this.generation;
    const answer = await this.deps.host.bridge.bindRoom({
      roomName,
      serverName: first(request.serverName, bridge.serverName, context?.serverName, voice.serverName),
      channelName: first(request.channelName, bridge.channelName, context?.channelName, voice.channelName),
      connected: request.connected ?? true,
    });
    this.checkCurrent(generation);
    const next = readBridge(answer);
    this.update({ bridge: next });
    return next;
  }

  // While the picker is open, the context and room are readied ahead of a
  // start; failures here are left for the start to meet.
  private warmContext() {
    if (this.warmRound || this.foreignSession) return;
    this.warmRound = (async () => {
      try {
        const context = await this.preparePublishContext();
        if (context) await this.bindRoom({ connected: true }, context);
      } catch {
        // the start prepares them again
      } finally {
        this.warmRound = null;
      }
    })();
  }

  // ---- start ----

  // A start while one runs is dropped; one a stop overtook (it may still
  // wait on the host, say for a helper that died) is waited for, so the next
  // share never overlaps its last calls.
  async start(): Promise<void> {
    if (this.stopRunning || this.s.starting) return;
    if (this.startRound) {
      if (this.startLive()) return;
      // Shown as starting meanwhile; closing the picker cancels it, and a
      // host call that never answers ends it with the start's error.
      const overtaken = this.startRound;
      this.update({ starting: true, error: "" });
      const ended = await Promise.race([
        overtaken.then(() => true, () => true),
        this.sleep(OVERTAKEN_START_WAIT_MS).then(() => false),
      ]);
      this.update({ starting: false });
      if (!ended) {
        this.update({ error: shareTexts.startFailed });
        return;
      }
      // Another press may have started meanwhile (the field changes under the await).
      if (this.stopRunning || (this.startRound as Promise<void> | null) !== null || !this.s.pickerOpen) return;
    }
    const round = this.runStart();
    this.startRound = round;
    try {
      await round;
    } finally {
      if (this.startRound === round) this.startRound = null;
    }
  }

  // Whether a start runs that no stop has overtaken.
  private startLive(): boolean {
    return this.startRunning && this.startGeneration === this.generation;
  }

  private async runStart(): Promise<void> {
    this.startRunning = true;
    let generation = this.generation;
    this.startGeneration = generation;
    let started = false;
    try {
      await this.settleBackground();
      this.checkCurrent(generation);
      let hostSession = this.s.session;
      try {
        hostSession = readSession(await this.deps.host.capture.getSession());
      } catch {
        // keep the panel's own
      }
      this.checkCurrent(generation);
      if (hostSession.state === "idle") {
        const s = this.s;
        if (s.session.id || s.session.state !== "idle" || s.bridge.state !== "idle" || s.publisher.state !== "idle") {
          this.resetShare();
          generation = this.generation;
          this.startGeneration = generation;
        }
      } else if (sessionActive(hostSession)) {
        if (hostSession.id !== this.ownSessionId) this.foreignSession = true;
        return;
      }
      const source = this.selectedSource();
      if (!source) return;
      const reason = this.blockReason() || this.noRoomReason();
      if (reason) {
        this.update({ error: reason, pickerOpen: false });
        return;
      }
      const route = voiceRoute(this.voice().routePath);
      this.update({ starting: true, error: "" });
      const includeAudio = this.audioIncluded();
      if (includeAudio) this.markSharing(true);
      const profile = this.profile();
      const session = readSession(
        await this.deps.host.capture.startCapture({ sourceId: source.id, includeAudio, ...profile }),
      );
      if (generation !== this.generation) {
        // A stop came while the host was starting: the capture it brought
        // back is the one that stop was meant for.
        await this.stopOwnCapture(session.id).catch(() => {});
        throw new Superseded();
      }
      started = true;
      this.ownSessionId = session.id;
      this.shareRoute = route;
      this.foreignSession = false;
      this.setSession(session);
      this.raise(raised.start, { session, source });

      const bridge = readBridge(await this.deps.host.bridge.prepare());
      this.checkCurrent(generation);
      this.update({ bridge });
      this.raise(raised.publishBridge, { session, publishBridge: bridge, source });

      const context = await this.preparePublishContext();
      this.checkCurrent(generation);
      if (!this.s.bridge.roomName && context?.roomName) await this.bindRoom({ connected: true }, context);

      await this.preparePublisher(generation);
      for (let round = 0; round < PUBLISHER_ROUNDS && !this.s.publisher.readyToPublish; round += 1) {
        await this.sleep(PUBLISHER_ROUND_MS);
        this.checkCurrent(generation);
        await this.preparePublisher(generation);
        if (this.needsRebind()) await this.bindRoom({ connected: true }, this.context ?? context);
      }
      const publisher = this.s.publisher;
      this.raise(raised.publisher, { session: this.s.session, publishBridge: this.s.bridge, publisher, source });
      if (publisher.readyToPublish) {
        this.markSharing(this.s.session.includeAudio);
        this.closePicker();
      } else {
        this.stopAfterFailure(notReadyText(publisher));
      }
    } catch (err) {
      if (err instanceof Superseded) return;
      this.markNotSharing();
      const message = friendlyText(errorMessage(err)) || friendlyText(shareTexts.startFailed);
      if (started) this.stopAfterFailure(message);
      else this.update({ error: message });
      this.raise(raised.error, { message });
    } finally {
      this.startRunning = false;
      if (this.generation === generation || !this.stopRunning) this.update({ starting: false });
      this.syncPolicy();
    }
  }

  private async preparePublisher(generation: number) {
    let answer: unknown;
    try {
      answer = await this.deps.host.publisher.prepare();
    } catch {
      answer = await this.deps.host.publisher.getState();
    }
    this.checkCurrent(generation);
    this.setPublisher(mergePublisher(this.s.publisher, answer));
  }

  private needsRebind(): boolean {
    const p = this.s.publisher;
    if (p.readyToPublish || !p.contextBound || p.roomBound) return false;
    return (
      !this.s.bridge.roomName ||
      p.transportState === "waiting-room-binding" ||
      p.state === "waiting-room-binding" ||
      p.lastError.toLowerCase().includes("room binding")
    );
  }

  // ---- stop ----

  // The voice room's stop command.
  async stopByCommand(): Promise<void> {
    if (this.stopRunning) return;
    await this.stopShare("", shareTexts.stopFailed);
  }

  // A stop the page asks for: leaving the call, a blocked account or server,
  // a lost room. Without a session only the reason is shown.
  async stopForReason(reason: string): Promise<void> {
    if (this.stopRunning) return;
    if (!sessionActive(this.s.session) && !this.startLive()) {
      this.context = null;
      this.markNotSharing();
      this.stopSourceRefresh();
      this.update({ error: reason, pickerOpen: false, settingsOpen: false, selectedSourceId: "" });
      return;
    }
    await this.stopShare(reason, shareTexts.stopOnLeaveFailed);
  }

  private async stopShare(reason: string, failureText: string) {
    this.stopRunning = true;
    const sessionId = this.s.session.id;
    this.update({ starting: true, error: reason });
    this.markNotSharing();
    this.resetShare();
    this.closePicker();
    this.update({ selectedSourceId: "" });
    this.raise(raised.stop, { sessionId });
    try {
      await this.stopOwnCapture(sessionId);
    } catch (err) {
      this.update({ error: errorMessage(err) || failureText });
    } finally {
      this.stopRunning = false;
      this.update({ starting: false });
    }
  }

  // A start that failed after the capture began: the message stays in the
  // open picker.
  private stopAfterFailure(message: string) {
    const sessionId = this.s.session.id;
    this.update({ error: message });
    this.markNotSharing();
    this.resetShare();
    this.raise(raised.stop, { sessionId });
    this.stopOwnCapture(sessionId).catch(() => {});
  }

  // The host stops whatever capture runs, so the stop is sent only while the
  // host's session is still the one this panel started (or cannot be read).
  private async stopOwnCapture(sessionId: string): Promise<void> {
    if (!sessionId) return;
    try {
      const host = readSession(await this.deps.host.capture.getSession());
      if (host.id !== sessionId || !sessionActive(host)) return;
    } catch {
      // unknown: stop, rather than leave the panel's own capture running
    }
    await this.deps.host.capture.stopCapture();
  }

  private resetShare() {
    this.generation += 1;
    this.context = null;
    this.ownSessionId = "";
    this.shareRoute = null;
    this.update({ session: initialSession(), bridge: initialBridge(), publisher: initialPublisher() });
    this.syncPolicy();
  }

  // ---- outside requests and triggers ----

  private takesOver(): boolean {
    const c = this.s.capabilities;
    return c.nativeTransportReady && c.ownPickerRecommended;
  }

  private onScreenOpen(event: Event) {
    if (!this.takesOver()) return;
    event.stopImmediatePropagation();
    this.openPicker();
  }

  // A start still running counts as a share: its stop ends the start. A
  // start a stop already overtook does not: the control bar offers the share
  // again, and its press is the voice room's, which opens the picker.
  private onScreenToggle(event: Event) {
    if (!this.takesOver() || (!sessionActive(this.s.session) && !this.startLive())) return;
    event.stopImmediatePropagation();
    void this.stopByCommand();
  }

  private async onPublishRoom(detail: Record<string, unknown>) {
    try {
      const bridge = await this.bindRoom({
        roomName: text(detail.roomName),
        serverName: text(detail.serverName),
        channelName: text(detail.channelName),
        connected: typeof detail.connected === "boolean" ? detail.connected : undefined,
      });
      if (bridge) this.raise(raised.roomBound, bridge);
    } catch (err) {
      if (err instanceof Superseded) return;
      this.update({ error: errorMessage(err) || shareTexts.roomBindFailed });
    }
  }

  private async onPublishContext(detail: Record<string, unknown>) {
    const context: PublishContext = {
      liveKitUrl: text(detail.liveKitUrl),
      token: text(detail.token),
      roomName: text(detail.roomName),
      serverId: text(detail.serverId),
      channelId: text(detail.channelId),
      serverName: text(detail.serverName),
      channelName: text(detail.channelName),
      desktopSenderBootstrapJson: "",
    };
    const generation = this.generation;
    try {
      this.context = context;
      const publisher = mergePublisher(this.s.publisher, await this.deps.host.publisher.setContext(context));
      this.checkCurrent(generation);
      this.setPublisher(publisher);
      if (!this.s.bridge.roomName && context.roomName) await this.bindRoom({ roomName: context.roomName }, context);
      this.raise(raised.publisher, this.s.publisher);
      this.syncPolicy();
    } catch (err) {
      if (err instanceof Superseded) return;
      this.update({ error: errorMessage(err) || shareTexts.contextBindFailed });
    }
  }

  private onVoiceLeave() {
    if (!this.takesOver()) return;
    this.cancelRoomLoss();
    void this.stopForReason("");
  }

  private onSessionBlocked(detail: Record<string, unknown>) {
    if (!this.takesOver()) return;
    void this.stopForReason(text(detail.reason) || shareTexts.accountBlocked);
  }

  private onServerUnavailable(detail: Record<string, unknown>) {
    if (!this.takesOver()) return;
    const route = voiceRoute(this.voice().routePath);
    if (!route || text(detail.serverId) !== route.serverId) return;
    const reason =
      text(detail.message) ||
      (detail.reason === "platform_blocked" ? shareTexts.serverBlockedStopped : shareTexts.serverGoneStopped);
    void this.stopForReason(reason);
  }

  private onLayoutFlag() {
    if (!this.takesOver() || !sessionActive(this.s.session)) return;
    const reason = this.blockReason();
    if (reason) void this.stopForReason(reason);
  }

  // The voice room is lost when its name, address or token stays missing
  // for the grace period while a share runs. A record that names another
  // room (the user joined another channel or a call) ends the share at once:
  // it would otherwise go on publishing into the room the user left.
  private checkRoom() {
    if (!this.takesOver()) return;
    const voice = this.voice();
    if (this.roomHeld(voice)) {
      this.cancelRoomLoss();
      return;
    }
    if (!sessionActive(this.s.session)) return;
    if (roomPresent(voice)) {
      this.cancelRoomLoss();
      void this.stopForReason("");
      return;
    }
    if (this.roomLossTimer !== null) return;
    this.roomLossTimer = this.timers.setTimeout(() => {
      this.roomLossTimer = null;
      if (!this.roomHeld(this.voice())) void this.stopForReason("");
    }, ROOM_LOSS_GRACE_MS);
  }

  // Whether the voice record holds the room the share publishes into.
  private roomHeld(voice: VoiceRoom): boolean {
    if (!roomPresent(voice)) return false;
    const share = this.shareRoute;
    if (!share) return true;
    const route = voiceRoute(voice.routePath);
    return !isDirectCall(voice.scope) && route?.serverId === share.serverId && route?.channelId === share.channelId;
  }

  // The native sender's credentials come from a server voice channel's token
  // route; a direct-message call (or no voice room at all) has none.
  private noRoomReason(): string {
    const voice = this.voice();
    return isDirectCall(voice.scope) || !voiceRoute(voice.routePath) ? shareTexts.noServerRoom : "";
  }

  private cancelRoomLoss() {
    if (this.roomLossTimer !== null) this.timers.clearTimeout(this.roomLossTimer);
    this.roomLossTimer = null;
  }

  private relimitChoice() {
    const scope = this.qualityScope();
    const customHeight = planLimitHeight(this.s.customHeight, scope);
    const customFrameRate = planLimitFrameRate(this.s.customFrameRate, scope);
    if (customHeight !== this.s.customHeight || customFrameRate !== this.s.customFrameRate) {
      this.update({ customHeight, customFrameRate });
    }
  }

  // ---- status polling ----

  pollStatus(): Promise<void> {
    if (this.statusRound || this.startRunning || this.stopRunning) return this.statusRound ?? Promise.resolve();
    this.statusRound = this.statusPass().finally(() => {
      this.statusRound = null;
    });
    return this.statusRound;
  }

  private async statusPass() {
    const generation = this.generation;
    const current = () => generation === this.generation && !this.startRunning;
    // Until the host recommends its own picker the panel asks it nothing else.
    const recommended = this.s.capabilities.ownPickerRecommended;
    const [capabilities, polled] = await Promise.allSettled([
      this.deps.host.capture.getCapabilities(),
      recommended ? this.deps.host.capture.getSession() : Promise.resolve(undefined),
    ]);
    if (!current()) return;
    if (capabilities.status === "fulfilled") this.setCapabilities(readCapabilities(capabilities.value));
    if (!this.s.capabilities.ownPickerRecommended) return;
    let session = polled.status === "fulfilled" ? polled.value : undefined;
    if (!recommended) {
      try {
        session = await this.deps.host.capture.getSession();
      } catch {
        // next round
      }
      if (!current()) return;
    }
    if (session !== undefined) this.adoptHostSession(readSession(session));
    if (!current()) return;
    if (!this.ownSessionId) {
      this.raise(raised.session, this.s.session);
      return;
    }
    try {
      const bridge = readBridge(await this.deps.host.bridge.getState());
      if (!current()) return;
      this.update({ bridge });
    } catch {
      // next round
    }
    try {
      const answer = await this.deps.host.publisher.getState();
      if (!current()) return;
      this.setPublisher(mergePublisher(this.s.publisher, answer));
    } catch {
      // next round
    }
    if (!current()) return;
    if (this.s.publisher.readyToPublish) this.markSharing(this.s.session.includeAudio);
    if (this.s.session.state === "idle" || !this.s.session.id) this.markNotSharing();
    this.raise(raised.session, this.s.session);
    this.syncPolicy();
  }

  // The host's session as the status round sees it: the panel's own share
  // is followed; a capture someone else started is only noted, and one that
  // replaced or ended the panel's share ends the panel's records of it.
  private adoptHostSession(host: Session) {
    const active = sessionActive(host);
    if (!this.ownSessionId) {
      this.foreignSession = active;
      // A mark left from an earlier page while nothing shares any more.
      if (!active) this.markNotSharing();
      return;
    }
    if (active && host.id === this.ownSessionId) {
      this.setSession(host);
      return;
    }
    this.foreignSession = active;
    this.markNotSharing();
    this.resetShare();
  }

  private setCapabilities(capabilities: Capabilities) {
    const becameReady = capabilities.nativeTransportReady && !this.s.capabilities.nativeTransportReady;
    this.update({ capabilities });
    if (!capabilities.nativeTransportReady || !capabilities.ownPickerRecommended) return;
    if (!this.warmedSources) {
      this.warmedSources = true;
      void this.loadSources({ preferCache: true, silent: true });
    }
    if (becameReady && this.s.pickerOpen) this.warmContext();
  }

  // ---- quality policy ----

  private policyWanted(): boolean {
    const c = this.context;
    return sessionActive(this.s.session) && !!c?.serverId && !!c?.channelId && !this.startRunning && !this.stopRunning;
  }

  private syncPolicy() {
    if (!this.policyWanted()) return this.stopPolicyTimer();
    if (this.policyTimer !== null) return;
    void this.policyPass();
    this.policyTimer = this.timers.setInterval(() => void this.policyPass(), POLICY_POLL_MS);
  }

  private restartPolicy() {
    this.stopPolicyTimer();
    this.syncPolicy();
  }

  private stopPolicyTimer() {
    if (this.policyTimer !== null) this.timers.clearInterval(this.policyTimer);
    this.policyTimer = null;
  }

  policyPass(): Promise<void> {
    if (this.policyRound || !this.policyWanted() || this.deps.pageHidden?.()) return this.policyRound ?? Promise.resolve();
    this.policyRound = this.policyRun().finally(() => {
      this.policyRound = null;
    });
    return this.policyRound;
  }

  private async policyRun() {
    const context = this.context!;
    const generation = this.generation;
    try {
      const answer = await this.deps.service("livekitPolicy", { query: { server_id: context.serverId, channel_id: context.channelId } });
      this.checkCurrent(generation);
      const wanted = policyProfile(this.profile(), screenTarget(answer), this.qualityScope().plan);
      const s = this.s.session;
      if (
        s.targetWidth === wanted.width &&
        s.targetHeight === wanted.height &&
        s.targetFrameRate === wanted.frameRate &&
        s.targetBitrateKbps === wanted.bitrateKbps &&
        s.contentHint === wanted.contentHint
      ) {
        return;
      }
      const session = readSession(
        await this.deps.host.capture.updateProfile({ sourceId: s.sourceId, includeAudio: s.includeAudio, ...wanted }),
      );
      this.checkCurrent(generation);
      this.setSession(session);
      try {
        const publisher = await this.deps.host.publisher.prepare();
        this.checkCurrent(generation);
        this.setPublisher(mergePublisher(this.s.publisher, publisher));
      } catch (err) {
        if (err instanceof Superseded) throw err;
      }
    } catch {
      // the next round tries again
    }
  }

  // ---- voice record mirror ----

  private setSession(session: Session) {
    this.update({ session });
    this.mirrorVoice();
  }

  private setPublisher(publisher: PublisherState) {
    this.update({ publisher });
    this.mirrorVoice();
  }

  private mirrorVoice() {
    const { session, publisher } = this.s;
    if (session.state === "idle" || !session.id) this.markNotSharing();
    else if (publisher.readyToPublish || session.nativeTransportReady) this.markSharing(session.includeAudio);
  }

  private markSharing(withAudio: boolean) {
    this.marked = true;
    writeShareMark(this.deps.local, this.deps.events, {
      screenEnabled: true,
      nativeScreenAudioEnabled: withAudio,
      transportLabel: shareTexts.transportLabel,
      screenPresetLabel: this.choiceLabel(),
    });
  }

  // Clears only the panel's own mark (written by it, or left by an earlier
  // page): another share's flags are left as they are.
  private markNotSharing() {
    if (!this.marked && !hasShareMark(this.deps.local)) return;
    this.marked = false;
    writeShareMark(this.deps.local, this.deps.events, {
      screenEnabled: false,
      nativeScreenAudioEnabled: false,
      transportLabel: undefined,
      screenPresetLabel: undefined,
    });
  }

  // ---- helpers ----

  private voice(): VoiceRoom {
    return readVoiceRoom(this.deps.local);
  }

  private blockReason(): string {
    return blockReason(this.deps.local, this.deps.session, this.voice().routePath);
  }

  private update(patch: Partial<PanelState>) {
    this.s = { ...this.s, ...patch };
    for (const listener of this.listeners) listener(this.s);
  }

  private raise(name: string, detail: unknown) {
    this.deps.events.dispatchEvent(new CustomEvent(name, { detail }));
  }

  private checkCurrent(generation: number) {
    if (generation !== this.generation) throw new Superseded();
  }

  private sleep(ms: number): Promise<void> {
    return new Promise((resolve) => this.timers.setTimeout(resolve, ms));
  }

  // A start waits for the panel's background rounds, so its own calls never
  // overlap theirs.
  private async settleBackground() {
    await Promise.allSettled([this.statusRound, this.policyRound, this.warmRound, this.sourceRound].filter(Boolean));
  }
}

function detailOf(event: Event): Record<string, unknown> {
  const detail = (event as CustomEvent).detail;
  return isObject(detail) ? detail : {};
}

function roomPresent(voice: VoiceRoom): boolean {
  return !!voice.roomName && !!voice.liveKitUrl && !!voice.liveKitToken;
}

function screenTarget(answer: unknown): string {
  const sources = isObject(answer) ? answer.sources : undefined;
  const screen = isObject(sources) ? sources.screen : undefined;
  const target = isObject(screen) ? screen.server_target : undefined;
  return typeof target === "string" && target ? target : "high";
}

function pageProtocolNow(): string {
  return typeof window === "undefined" ? "http:" : window.location.protocol;
}
