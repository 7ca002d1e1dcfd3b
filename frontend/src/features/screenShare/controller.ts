// The native screen-share panel's logic: it takes the voice room's share
// commands while the host offers its own picker, starts a native capture,
// hands the room credentials to the host's publisher and waits until it
// publishes, keeps the profile within the server's policy, and stops the
// capture when the room is left, lost or blocked. The rendered panel reads
// its state and calls its actions; the work itself is done by the parts
// composed here.
import { CaptureSession } from "./captureSession";
import { screenShareHeardEvents as heard } from "./contractDraft";
import { SourcePicker } from "./picker";
import type { PresetId, QualityScope, ScreenClass } from "./presets";
import { PublishTarget, type RoomBindingRequest } from "./publishTarget";
import { QualityPolicy } from "./qualityPolicy";
import type { BridgeState, CaptureProfile, PublishContext, Source } from "./records";
import { noRoomReason, RoomFollow } from "./roomFollow";
import { detailOf, sessionActive, ShareCore, type PanelDeps, type PanelState } from "./shareCore";
import type { SourceTab } from "./sources";
import { VoiceMark } from "./voiceMark";
import type { VoiceRoom } from "./voiceRecord";
import { onPageEvent, type PageEvent } from "../../service/pageEvents";

export { pageTimers, sessionActive, type PanelDeps, type PanelState, type Timers } from "./shareCore";
export { OVERTAKEN_START_WAIT_MS, PUBLISHER_ROUND_MS, PUBLISHER_ROUNDS, STATUS_POLL_MS } from "./captureSession";
export { SOURCE_REFRESH_MS } from "./picker";
export { POLICY_POLL_MS } from "./qualityPolicy";
export { ROOM_LOSS_GRACE_MS } from "./roomFollow";
export type { RoomBindingRequest } from "./publishTarget";

export class NativeScreenShareController {
  private readonly core: ShareCore;
  private readonly picker: SourcePicker;
  private readonly policy: QualityPolicy;
  private readonly mark: VoiceMark;
  private readonly target: PublishTarget;
  private readonly capture: CaptureSession;
  private readonly follow: RoomFollow;
  private unlisten: Array<() => void> = [];

  constructor(deps: PanelDeps) {
    const core = new ShareCore(deps);
    this.core = core;
    this.picker = new SourcePicker(core);
    this.mark = new VoiceMark(core, () => this.policy.choiceLabel());
    this.policy = new QualityPolicy(core, this.mark, () => this.picker.selectedSource());
    this.target = new PublishTarget(core, this.mark, () => this.policy.sync());
    this.capture = new CaptureSession(core, this.picker, this.policy, this.mark, this.target);
    this.follow = new RoomFollow(core, (reason) => this.capture.stopForReason(reason));
  }

  // ---- state for the rendered panel ----

  get state(): PanelState {
    return this.core.s;
  }

  subscribe(listener: (state: PanelState) => void): () => void {
    return this.core.subscribe(listener);
  }

  get screenClass(): ScreenClass {
    return this.policy.screenClass;
  }

  hasContext(): boolean {
    return this.core.context !== null;
  }

  get ownSession(): string {
    return this.core.ownSessionId;
  }

  qualityScope(voice?: VoiceRoom): QualityScope {
    return this.policy.scope(voice);
  }

  shownSources(): Source[] {
    return this.picker.shownSources();
  }

  selectedSource(): Source | null {
    return this.picker.selectedSource();
  }

  profile(): CaptureProfile {
    return this.policy.profile();
  }

  choiceLabel(): string {
    return this.policy.choiceLabel();
  }

  audioIncluded(): boolean {
    return this.picker.audioIncluded();
  }

  // ---- mounting ----

  mount(): () => void {
    const events = this.core.deps.events;
    const on = (name: string, handler: (event: Event) => void, capture = false) => {
      events.addEventListener(name, handler, capture);
      this.unlisten.push(() => events.removeEventListener(name, handler, capture));
    };
    const onPage = <K extends PageEvent>(name: K, handler: (detail: unknown, event: Event) => void, capture = false) => {
      this.unlisten.push(onPageEvent(name, handler, { target: events, capture }));
    };
    const follow = this.follow;
    onPage("voiceScreenOpen", (_, event) => this.onScreenOpen(event), true);
    onPage("voiceScreen", (_, event) => this.onScreenToggle(event), true);
    on(heard.nativeOpen, () => {
      if (this.core.s.capabilities.ownPickerRecommended) this.openPicker();
    });
    on(heard.publishRoom, (event) => void this.target.onPublishRoom(detailOf(event)));
    on(heard.publishContext, (event) => void this.target.onPublishContext(detailOf(event)));
    onPage("voiceLeave", () => follow.onVoiceLeave());
    onPage("voicePresenceLocal", (_, event) => follow.onPresenceLocal(detailOf(event)));
    onPage("sessionBlocked", (_, event) => follow.onSessionBlocked(detailOf(event)));
    onPage("serverUnavailable", (_, event) => follow.onServerUnavailable(detailOf(event)));
    onPage("voiceUi", () => {
      this.policy.relimitChoice();
      follow.checkRoom();
    });
    on(heard.storage, () => follow.checkRoom());
    onPage("hubBanLayout", () => follow.onLayoutFlag());
    onPage("hubEmptyLayout", () => follow.onLayoutFlag());
    this.capture.startPolling();
    return () => this.unmount();
  }

  unmount() {
    for (const off of this.unlisten.splice(0)) off();
    this.capture.stopPolling();
    this.picker.stopRefresh();
    this.follow.cancelRoomLoss();
    this.policy.stopTimer();
  }

  // ---- picker actions ----

  openPicker() {
    const core = this.core;
    const reason = core.blockReason() || noRoomReason(core.voice());
    if (reason) {
      core.update({ error: reason, pickerOpen: false });
      return;
    }
    core.update({ error: "", audioSwitch: core.s.capabilities.supportsSystemAudio, pickerOpen: true });
    void this.picker.load({ preferCache: true });
    this.picker.startRefresh();
    if (core.s.capabilities.nativeTransportReady) this.target.warmContext();
  }

  closePicker() {
    this.picker.close();
  }

  setTab(tab: SourceTab) {
    this.picker.setTab(tab);
  }

  selectSource(id: string) {
    this.picker.selectSource(id);
  }

  setAudioSwitch(on: boolean) {
    this.core.update({ audioSwitch: on });
  }

  setSettingsOpen(open: boolean) {
    this.core.update({ settingsOpen: open });
  }

  setPreset(preset: PresetId) {
    this.policy.setPreset(preset);
  }

  setCustomHeight(height: number) {
    this.policy.setCustomHeight(height);
  }

  setCustomFrameRate(frameRate: number) {
    this.policy.setCustomFrameRate(frameRate);
  }

  loadSources(options: { preferCache?: boolean; silent?: boolean } = {}): Promise<void> {
    return this.picker.load(options);
  }

  // ---- publish context and room ----

  preparePublishContext(): Promise<PublishContext | null> {
    return this.target.preparePublishContext();
  }

  bindRoom(request?: RoomBindingRequest, context?: PublishContext | null): Promise<BridgeState | null> {
    return this.target.bindRoom(request, context);
  }

  // ---- start and stop ----

  start(): Promise<void> {
    return this.capture.start();
  }

  stopByCommand(): Promise<void> {
    return this.capture.stopByCommand();
  }

  stopForReason(reason: string): Promise<void> {
    return this.capture.stopForReason(reason);
  }

  pollStatus(): Promise<void> {
    return this.capture.pollStatus();
  }

  policyPass(): Promise<void> {
    return this.policy.pass();
  }

  // ---- the voice room's share commands ----

  private onScreenOpen(event: Event) {
    if (!this.core.takesOver()) return;
    event.stopImmediatePropagation();
    this.openPicker();
  }

  // A start still running counts as a share: its stop ends the start. A
  // start a stop already overtook does not: the control bar offers the share
  // again, and its press is the voice room's, which opens the picker.
  private onScreenToggle(event: Event) {
    if (!this.core.takesOver() || (!sessionActive(this.core.s.session) && !this.capture.startLive())) return;
    event.stopImmediatePropagation();
    void this.capture.stopByCommand();
  }
}
