// The room media controller: keeps the LiveKit room in line with the voice
// preferences and the server's orders (microphone through its publication
// controller, remote audio, camera, screen, push-to-talk), reports the own
// presence, watches the connection for protected mode and the transport
// label, plays the join tone, and writes the voice interface record.
import type { RouteCaller } from "../../../service/api/client";
import { isTypingTarget } from "../devices/playback";
import type { VoiceState } from "../connection/voiceConnection";
import { MEDIA_DEVICE_CHANGE, MicPublicationController, type ReconcileInput } from "../publication/micPublication";
import { readParticipantPrefsMap, type ParticipantPrefs } from "../records/participantPrefs";
import { playbackGain, readVoicePrefs, updateVoicePrefs, type VoicePrefs, type VoicePrefsPatch } from "../../../service/voice/voicePrefs";
import { clearVoiceUi, publishVoiceUi, readVoiceUi, type VoiceUiLive, type VoiceUiRecord } from "../../../service/voice/voiceUi";
import { debugDuration, debugIncrement, debugNow } from "../../../service/voice/debugCounters";
import { isNativeScreenSender, participantUserId } from "./identity";
import { OwnPresenceReporter } from "./ownPresence";
import { ProtectedMode, type PriorityMode } from "./protectedMode";
import { planRemoteAudio, type AudioPlan } from "./remoteAudio";
import { VIDEO_QUALITY, type ControllerRoom, type RoomParticipant, type RoomPublication } from "./roomSurface";
import { announcePageEvent, type PageEvent, type PageEventAnnounce, type PageEventMap } from "../../../service/pageEvents";

export const JOIN_TONE_ARM_MS = 1400;
export const TRANSPORT_REFRESH_MS = 15000;
const RECORD_GATHER_MS = 90;
const SYNC_GATHER_MS = 80;
const TOGGLE_RELEASE_MS = 200;

export type EffectiveFlags = { serverMuted: boolean; serverDeafened: boolean; micMuted: boolean; deafened: boolean; camEnabled: boolean };

export type ControllerTimers = {
  setTimeout: (fn: () => void, ms: number) => unknown;
  clearTimeout: (h: unknown) => void;
  setInterval: (fn: () => void, ms: number) => unknown;
  clearInterval: (h: unknown) => void;
};

type Mic = { reconcile(input: ReconcileInput): Promise<void>; cleanup(): Promise<void> };

// Plays a remote track above 100 % through the page's playback context.
export type AudioRouter = { route(track: unknown, gain: number, speakerId: string): void; unroute(track: unknown): void; close(): void };

export type MediaControllerDeps = {
  room: ControllerRoom;
  connection: () => VoiceState;
  call: RouteCaller;
  selfUserId: string;
  mic?: Mic;
  readPrefs?: () => VoicePrefs;
  updatePrefs?: (patch: VoicePrefsPatch) => VoicePrefs;
  readParticipantPrefs?: () => Record<string, ParticipantPrefs>;
  readRecord?: () => VoiceUiRecord;
  publishRecord?: (record: VoiceUiRecord & VoiceUiLive) => void;
  clearRecord?: () => void;
  announce?: PageEventAnnounce;
  playJoinTone?: () => void;
  measureTransport?: () => Promise<string | null>;
  router?: AudioRouter;
  // The echo canceller's playback reference: told of every remote audio element and its gain.
  tapElement?: (element: HTMLMediaElement, options: { active: boolean; gain: number }) => void;
  outputSelectable?: () => boolean;
  timers?: ControllerTimers;
  frame?: (fn: () => void) => void;
  // Where the voice media elements are looked up; the page's document by default.
  mediaRoot?: ParentNode | null;
  // The clock of the debug durations.
  now?: () => number;
};

const browserTimers: ControllerTimers = {
  setTimeout: (fn, ms) => setTimeout(fn, ms),
  clearTimeout: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
  setInterval: (fn, ms) => setInterval(fn, ms),
  clearInterval: (h) => clearInterval(h as ReturnType<typeof setInterval>),
};

function publicationsOf(p: RoomParticipant): RoomPublication[] {
  return [...p.trackPublications.values()];
}

export class VoiceRoomController {
  private serverMutedOrder = false;
  private serverDeafenedOrder = false;
  private pttActive = false;
  private pttMutedAtStart = false;
  private screenSharing = false;
  private participantCount = 0;
  private speakingUserIds: string[] = [];
  private participantStates: Record<string, { selfMuted?: boolean; selfDeafened?: boolean }> = {};
  private transportLabel = "";
  private joinToneArmed = false;
  private busy = new Set<string>();
  private lastRecordSignature = "";
  private recordTimer: unknown = null;
  private syncTimer: unknown = null;
  private transportTimer: unknown = null;
  private readonly timeouts = new Set<unknown>();
  private prefsSignature = "";
  private disposed = false;
  // The room name of the record this controller last published.
  private publishedRoomName: string | null = null;
  private readonly mic: Mic;
  private readonly timers: ControllerTimers;
  private readonly frame: (fn: () => void) => void;
  private readonly reporter: OwnPresenceReporter;
  private readonly protection: ProtectedMode;
  // The output each remote track was last sent to: a track that subscribes
  // later gets the chosen speaker too.
  private sinkOf = new WeakMap<object, string>();
  private lastNative: boolean | null = null;

  constructor(private readonly deps: MediaControllerDeps) {
    this.timers = deps.timers ?? browserTimers;
    this.frame = deps.frame ?? ((fn) => void requestAnimationFrame(() => fn()));
    this.mic = deps.mic ?? new MicPublicationController(deps.room as never);
    this.reporter = new OwnPresenceReporter(deps.call, this.timers);
    this.protection = new ProtectedMode(this.timers, (mode) => this.onPriorityMode(mode));
  }

  start(): void {
    this.lastNative = this.nativeScreenAudio();
    this.later(JOIN_TONE_ARM_MS, () => (this.joinToneArmed = true));
    this.syncRoomState(true);
    this.later(140, () => this.syncRoomState(false));
    void this.prefsPass(true);
    this.applyRemoteAudio();
    this.refreshTransport();
    this.transportTimer = this.timers.setInterval(() => this.refreshTransport(), TRANSPORT_REFRESH_MS);
  }

  async dispose(): Promise<void> {
    this.disposed = true;
    // The connection turns idle only after its room (and this controller) is
    // gone, so the record this room wrote goes with it here; a record another
    // room wrote meanwhile stays.
    if (this.publishedRoomName !== null && (this.record().roomName ?? "") === this.publishedRoomName) {
      (this.deps.clearRecord ?? clearVoiceUi)();
    }
    this.publishedRoomName = null;
    for (const h of this.timeouts) this.timers.clearTimeout(h);
    this.timeouts.clear();
    if (this.recordTimer !== null) this.timers.clearTimeout(this.recordTimer);
    if (this.syncTimer !== null) this.timers.clearTimeout(this.syncTimer);
    if (this.transportTimer !== null) this.timers.clearInterval(this.transportTimer);
    this.reporter.dispose();
    this.protection.dispose();
    this.deps.router?.close();
    await this.mic.cleanup().catch(() => {});
  }

  get priorityMode(): PriorityMode {
    return this.protection.mode;
  }

  get pushToTalkActive(): boolean {
    return this.pttActive;
  }

  // --- flags ---------------------------------------------------------------

  private prefs(): VoicePrefs {
    return (this.deps.readPrefs ?? readVoicePrefs)();
  }

  private storePrefs(patch: VoicePrefsPatch): void {
    (this.deps.updatePrefs ?? updateVoicePrefs)(patch);
  }

  private record(): VoiceUiRecord {
    return (this.deps.readRecord ?? readVoiceUi)();
  }

  private nativeScreenAudio(): boolean {
    return this.record().nativeScreenAudioEnabled === true;
  }

  effective(): EffectiveFlags {
    const prefs = this.prefs();
    const permissions = this.deps.room.localParticipant.permissions;
    const serverMuted = permissions?.canPublish === false || this.serverMutedOrder;
    const serverDeafened = permissions?.canSubscribe === false || this.serverDeafenedOrder;
    const camera = this.deps.room.localParticipant.getTrackPublication("camera" as never) as RoomPublication | undefined;
    return {
      serverMuted,
      serverDeafened,
      micMuted: prefs.deafened || serverMuted || (prefs.micMuted && !this.pttActive),
      deafened: prefs.deafened || serverDeafened,
      camEnabled: camera ? !camera.isMuted : prefs.camEnabled,
    };
  }

  private playbackAllowed(): boolean {
    return !this.prefs().deafened && !this.effective().serverDeafened && !this.nativeScreenAudio();
  }

  private reconcile(reason: string): Promise<void> {
    const connection = this.deps.room.state;
    return this.mic.reconcile({ prefs: this.prefs(), connectionState: connection, serverMuted: this.effective().serverMuted, pttActive: this.pttActive, reason });
  }

  // --- toggles -------------------------------------------------------------

  private async guarded(name: string, releaseMs: number, run: () => Promise<void>): Promise<void> {
    if (this.busy.has(name)) return;
    this.busy.add(name);
    try {
      await run();
    } finally {
      if (releaseMs > 0) this.later(releaseMs, () => this.busy.delete(name));
      else this.busy.delete(name);
    }
  }

  toggleMic(): Promise<void> {
    return this.guarded("mic", 0, async () => {
      const flags = this.effective();
      if (flags.serverMuted) {
        this.publish({ immediate: true });
        return;
      }
      const previous = this.prefs().micMuted;
      const next = !flags.micMuted;
      this.storePrefs({ micMuted: next });
      this.show({ micMuted: next });
      try {
        await this.reconcile("user-mic-toggle");
      } catch {
        this.storePrefs({ micMuted: previous });
      }
      this.show({});
    });
  }

  toggleDeafen(): Promise<void> {
    return this.guarded("deafen", 0, async () => {
      const flags = this.effective();
      if (flags.serverDeafened) {
        this.publish({ immediate: true });
        return;
      }
      const deafen = !this.prefs().deafened;
      if (deafen) this.storePrefs({ deafened: true, micMuted: true });
      else this.storePrefs({ deafened: false, micMuted: flags.micMuted });
      this.applyRemoteAudio();
      this.show({ micMuted: deafen ? true : flags.micMuted, deafened: deafen });
      await this.reconcile(deafen ? "user-deafen-on" : "user-deafen-off").catch(() => {});
      this.show({});
    });
  }

  toggleCamera(): Promise<void> {
    return this.guarded("camera", TOGGLE_RELEASE_MS, async () => {
      const camera = this.deps.room.localParticipant.getTrackPublication("camera" as never) as RoomPublication | undefined;
      const enable = camera ? camera.isMuted : true;
      try {
        await this.deps.room.localParticipant.setCameraEnabled(enable);
        this.storePrefs({ camEnabled: enable });
      } catch {
        // a camera the browser refuses leaves the room as it was
      }
      this.show({});
    });
  }

  toggleScreen(): Promise<void> {
    return this.guarded("screen", TOGGLE_RELEASE_MS, async () => {
      const live = this.localScreenLive();
      const shared = live || this.screenSharing || this.record().screenEnabled === true;
      if (shared) await this.deps.room.localParticipant.setScreenShareEnabled(false).catch(() => {});
      this.screenSharing = false;
      this.transportLabel = "";
      (this.deps.publishRecord ?? publishVoiceUi)({ screenEnabled: false, nativeScreenAudioEnabled: false, screenPresetLabel: "", transportLabel: "" });
      if (!shared) this.announce("voiceScreenOpen", {});
      this.publish({ immediate: true });
    });
  }

  // --- push-to-talk --------------------------------------------------------

  onKeyDown(event: KeyboardEvent): void {
    if (event.code !== "KeyV" || event.repeat || isTypingTarget(event.target) || this.pttActive) return;
    if (this.deps.connection().status !== "connected") return;
    const flags = this.effective();
    if (flags.deafened || !flags.micMuted) return;
    this.pttActive = true;
    this.pttMutedAtStart = true;
    this.show({ micMuted: false });
    this.reconcile("ptt-start").catch(() => {
      this.endPtt();
    });
  }

  onKeyUp(event: KeyboardEvent): void {
    if (event.code !== "KeyV" || !this.pttActive) return;
    this.endPtt();
  }

  // The window lost the keyboard (focus elsewhere, page hidden): the key's
  // release will never arrive here, so push-to-talk ends now.
  releasePushToTalk(): void {
    this.endPtt();
  }

  private endPtt(): void {
    if (!this.pttActive) return;
    this.pttActive = false;
    if (this.pttMutedAtStart) {
      void this.reconcile("ptt-stop").catch(() => {});
      this.show({ micMuted: true });
    } else {
      this.show({});
    }
    this.pttMutedAtStart = false;
  }

  // --- server orders and preferences ---------------------------------------

  // An order the room already follows changes nothing (unless the room just
  // connected); an order is shown, never announced as the user's own change.
  onServerModeration(detail: { serverMuted?: unknown; serverDeafened?: unknown }, force = false): void {
    const muted = detail.serverMuted === true;
    const deafened = detail.serverDeafened === true;
    if (!force && muted === this.serverMutedOrder && deafened === this.serverDeafenedOrder) return;
    this.serverMutedOrder = muted;
    this.serverDeafenedOrder = deafened;
    this.applyOrders();
  }

  // The voice interface record changed (here or, through storage, in another
  // tab): native screen audio turning on or off silences or restores the
  // remote audio at once.
  onRecordChanged(): void {
    const native = this.nativeScreenAudio();
    if (native === this.lastNative) return;
    this.lastNative = native;
    this.applyOrders();
  }

  private applyOrders(): void {
    void this.reconcile("server-moderation").catch(() => {});
    this.applyRemoteAudio();
    this.publish({ immediate: true, overrides: { micMuted: this.effective().micMuted, deafened: !this.playbackAllowed() } });
  }

  // A device plugged in or out: the microphone is captured anew.
  onMediaDeviceChange(): void {
    if (this.disposed) return;
    this.prefsSignature = "";
    void this.reconcile(MEDIA_DEVICE_CHANGE).catch(() => {});
  }

  private prefsSignatureOf(prefs: VoicePrefs): string {
    const { profiles, ...rest } = prefs;
    return JSON.stringify({ rest, profile: profiles[prefs.selectedProfile], orders: [this.serverMutedOrder, this.serverDeafenedOrder], ptt: this.pttActive, native: this.nativeScreenAudio(), state: this.deps.room.state });
  }

  // On start, on every preferences change and on every room state change.
  async prefsPass(force = false, previous?: VoicePrefs): Promise<void> {
    const prefs = this.prefs();
    const signature = this.prefsSignatureOf(prefs);
    if (!force && signature === this.prefsSignature) return;
    this.prefsSignature = signature;
    const room = this.deps.room;
    const connected = room.state === "connected";
    if (previous && previous.speakerId !== prefs.speakerId && (this.deps.outputSelectable?.() ?? false)) {
      await room.switchActiveDevice?.("audiooutput", prefs.speakerId, prefs.speakerId !== "default")?.catch(() => {});
    }
    if (previous && previous.cameraId !== prefs.cameraId && connected) {
      await room.switchActiveDevice?.("videoinput", prefs.cameraId, prefs.cameraId !== "default")?.catch(() => {});
    }
    await this.reconcile("prefs-or-connection-sync").catch(() => {});
    this.applyRemoteAudio();
    if (connected && this.effective().camEnabled !== prefs.camEnabled) await room.localParticipant.setCameraEnabled(prefs.camEnabled).catch(() => {});
    // Shown in the record only: the sidebar hears of the user's own changes
    // from his toggles, and of the rest through the service.
    this.publish({ immediate: true });
  }

  // --- remote audio --------------------------------------------------------

  audioPlan(): AudioPlan[] {
    const prefs = this.prefs();
    return planRemoteAudio({
      participants: [...this.deps.room.remoteParticipants.values()],
      deafened: prefs.deafened || this.effective().serverDeafened,
      nativeScreenAudio: this.nativeScreenAudio(),
      selfUserId: this.deps.selfUserId,
      speakerFactor: playbackGain(prefs),
      participantPrefs: (this.deps.readParticipantPrefs ?? readParticipantPrefsMap)(),
    });
  }

  applyRemoteAudio(): void {
    const startedAt = this.now();
    const plans = this.audioPlan();
    const speakerId = this.prefs().speakerId || "default";
    const allowed = this.playbackAllowed();
    const bySid = new Map<string, RoomParticipant>([...this.deps.room.remoteParticipants.values()].map((p) => [p.sid, p]));
    for (const plan of plans) {
      const pub = bySid.get(plan.participantSid)?.trackPublications.get(plan.trackSid);
      if (!pub) continue;
      try {
        pub.setSubscribed?.(plan.subscribed);
        const track = pub.track;
        if (!track?.setVolume) continue;
        if (plan.routed) this.deps.router?.route(track, plan.gain, speakerId);
        else this.deps.router?.unroute(track);
        if (this.deps.outputSelectable?.() && this.sinkOf.get(track) !== speakerId && track.setSinkId) {
          this.sinkOf.set(track, speakerId);
          void track.setSinkId(speakerId)?.catch(() => {});
        }
        track.setVolume(!allowed || plan.muted ? 0 : plan.routed ? plan.gain : Math.min(1, plan.gain));
        for (const el of track.attachedElements ?? []) {
          el.dataset.vlVoiceMedia = "1";
          el.dataset.vlVoiceUser = plan.userId;
          el.dataset.vlVoiceTrack = plan.trackSid;
          el.dataset.vlVoiceTrackVolume = "1";
          el.muted = !allowed || plan.muted || plan.routed;
          el.volume = el.muted ? 0 : Math.min(1, plan.gain);
          // A routed element is muted but still heard (through the playback context) at the plan's gain.
          this.deps.tapElement?.(el, { active: allowed && !plan.muted, gain: plan.gain });
        }
      } catch {
        // a track that refuses a setting keeps its previous one
      }
    }
    this.applyPlayback(plans, allowed);
    debugDuration("applyParticipantAudioPrefsLastDuration", startedAt, this.now());
  }

  // Every voice media element of the page gets the playback: the ones of
  // the tracks above as they were set, and any other one (an element whose
  // participant has no plan yet) is silenced while playback is not allowed
  // and otherwise plays at the speaker factor and its participant's gain.
  // Only marked audio elements are touched: the page's other players (a
  // chat's voice message, a stream room) are none of the room's business,
  // and a tile's video carries no sound (unmuting it would only let the
  // browser's autoplay rule pause it).
  private applyPlayback(plans: AudioPlan[], allowed: boolean): void {
    const root = this.deps.mediaRoot === undefined ? (typeof document === "undefined" ? null : document) : this.deps.mediaRoot;
    if (!root) return;
    const startedAt = this.now();
    const byTrack = new Map(plans.map((plan) => [plan.trackSid, plan]));
    const factor = playbackGain(this.prefs());
    const participants = (this.deps.readParticipantPrefs ?? readParticipantPrefsMap)();
    for (const el of root.querySelectorAll<HTMLMediaElement>("audio[data-vl-voice-media]")) {
      try {
        const plan = el.dataset.vlVoiceTrackVolume === "1" ? byTrack.get(el.dataset.vlVoiceTrack ?? "") : undefined;
        if (plan) {
          el.muted = !allowed || plan.gain === 0 || plan.routed;
          el.volume = el.muted ? 0 : Math.min(1, plan.gain);
          continue;
        }
        const prefs = participants[el.dataset.vlVoiceUser ?? ""];
        const gain = prefs?.muted === true ? 0 : ((prefs?.volume ?? 100) / 100) * factor;
        el.muted = !allowed || gain === 0;
        el.volume = allowed ? Math.min(1, Math.max(0, gain)) : 0;
      } catch {
        // an element that refuses a setting keeps its previous one
      }
    }
    debugIncrement("domMediaScanCount");
    debugDuration("domMediaScanLastDuration", startedAt, this.now());
  }

  // --- room state ----------------------------------------------------------

  private localScreenLive(): boolean {
    return publicationsOf(this.deps.room.localParticipant).some((p) => (p.source === "screen_share" || p.source === "screen_share_audio") && !p.isMuted && !!p.track);
  }

  scheduleSync(immediate = false): void {
    debugIncrement("scheduleSyncRoomStateCount");
    if (immediate) {
      this.frame(() => this.syncRoomState(false));
      return;
    }
    if (this.syncTimer !== null) return;
    this.syncTimer = this.timers.setTimeout(() => {
      this.syncTimer = null;
      this.frame(() => this.syncRoomState(false));
    }, SYNC_GATHER_MS);
  }

  syncRoomState(publishNow: boolean): void {
    if (this.disposed) return;
    const startedAt = this.now();
    debugIncrement("roomStateSyncCount");
    const room = this.deps.room;
    const connected = room.state === "connected";
    const remotes = [...room.remoteParticipants.values()].filter((p) => !isNativeScreenSender(p));
    this.screenSharing = this.localScreenLive();
    this.participantCount = connected ? remotes.length + 1 : 0;
    const speaking = room.activeSpeakers.filter((p) => !isNativeScreenSender(p)).map((p) => participantUserId(p)).sort();
    const flags = this.effective();
    const states: Record<string, { selfMuted?: boolean; selfDeafened?: boolean }> = { [this.deps.selfUserId]: { selfMuted: flags.micMuted, selfDeafened: flags.deafened } };
    for (const p of remotes) {
      const micPub = publicationsOf(p).find((pub) => pub.source === "microphone");
      states[participantUserId(p)] = micPub ? { selfMuted: micPub.isMuted, selfDeafened: false } : { selfDeafened: false };
    }
    const speakersChanged = speaking.join("|") !== this.speakingUserIds.join("|");
    this.speakingUserIds = speaking;
    this.participantStates = states;
    this.publish({ immediate: publishNow || speakersChanged });
    debugDuration("syncRoomStateLastDuration", startedAt, this.now());
  }

  // A participant started or stopped speaking: he joins or leaves the
  // speakers at once; the sync that follows reads the room's own list.
  onSpeakingChanged(p: RoomParticipant, speaking: boolean): void {
    debugIncrement("isSpeakingChangedCount");
    if (this.disposed || isNativeScreenSender(p)) return;
    const id = participantUserId(p);
    const has = this.speakingUserIds.includes(id);
    if (speaking !== has) {
      this.speakingUserIds = speaking ? [...this.speakingUserIds, id].sort() : this.speakingUserIds.filter((u) => u !== id);
      this.publish({ immediate: true });
    }
    this.scheduleSync(false);
  }

  onActiveSpeakersChanged(): void {
    debugIncrement("activeSpeakersChangedCount");
    this.scheduleSync(false);
  }

  onParticipantConnected(p: RoomParticipant): void {
    const prefs = this.prefs();
    if (this.joinToneArmed && !isNativeScreenSender(p) && participantUserId(p) !== this.deps.selfUserId && prefs.voiceJoinSoundEnabled) this.deps.playJoinTone?.();
    this.applyRemoteAudio();
    this.scheduleSync(true);
    this.later(140, () => this.scheduleSync(true));
  }

  onConnectionStateChanged(): void {
    void this.prefsPass(true);
    if (this.deps.room.state === "connected") this.onServerModeration({ serverMuted: this.serverMutedOrder, serverDeafened: this.serverDeafenedOrder }, true);
    this.refreshTransport();
    this.scheduleSync(true);
  }

  onLocalQuality(quality: string): void {
    const state = this.deps.room.state;
    this.protection.report(quality, state === "connected" || state === "connecting" || state === "reconnecting");
  }

  private onPriorityMode(mode: PriorityMode): void {
    if (mode === "protected") {
      for (const pub of publicationsOf(this.deps.room.localParticipant)) {
        if (pub.kind === "video") pub.track?.setPublishingQuality?.(VIDEO_QUALITY.low);
      }
    }
    this.publish({ immediate: true });
  }

  private refreshTransport(): void {
    const c = this.deps.connection();
    if (this.deps.room.state !== "connected" || c.status === "idle" || !this.deps.measureTransport) return;
    void this.deps.measureTransport().then(
      (label) => {
        if (this.disposed || (label ?? "") === this.transportLabel) return;
        this.transportLabel = label ?? "";
        this.publish({});
      },
      () => {},
    );
  }

  // --- the voice interface record ------------------------------------------

  private show(overrides: Partial<Pick<EffectiveFlags, "micMuted" | "deafened" | "camEnabled">>): void {
    this.publish({ immediate: true, overrides });
    this.announceLocal(overrides);
  }

  private announceLocal(overrides: Partial<EffectiveFlags>): void {
    const c = this.deps.connection();
    if (c.kind !== "server" || !c.serverId || !c.channelId) return;
    const flags = { ...this.effective(), ...overrides };
    this.announce("voicePresenceLocal", { action: "update", serverId: c.serverId, channelId: c.channelId, selfMuted: flags.micMuted, selfDeafened: flags.deafened });
  }

  buildRecord(overrides: Partial<EffectiveFlags> = {}, status?: VoiceUiRecord["status"]): (VoiceUiRecord & VoiceUiLive) | null {
    const c = this.deps.connection();
    if (!c.kind || (c.kind === "server" && (!c.serverId || !c.channelId)) || (c.kind === "dm" && !c.threadId)) return null;
    if (this.deps.room.state === "disconnected" && c.status === "idle") return null;
    // While native screen audio plays, the room is silent: the record shows
    // the user as not hearing it, whichever publish comes next.
    const effective = this.effective();
    const flags = { ...effective, deafened: effective.deafened || this.nativeScreenAudio(), ...overrides };
    const stored = this.record();
    const screenEnabled = this.screenSharing || stored.screenEnabled === true;
    const roomState = this.deps.room.state;
    return {
      active: true,
      status: status ?? (roomState === "connected" ? "connected" : roomState === "connecting" || c.status === "connecting" ? "connecting" : "disconnected"),
      serverName: c.serverName || "Сервер",
      channelName: c.channelName || (c.kind === "dm" ? "Личный звонок" : "Голосовой канал"),
      roomName: c.roomName ?? "",
      liveKitUrl: c.url ?? "",
      liveKitToken: c.token ?? "",
      scope: c.kind,
      routePath: c.kind === "dm" ? `/dm/${c.peerId ?? ""}` : `/hub/${c.serverId}/channel/${c.channelId}`,
      micMuted: flags.micMuted,
      deafened: flags.deafened,
      camEnabled: flags.camEnabled,
      serverMuted: flags.serverMuted,
      serverDeafened: flags.serverDeafened,
      screenEnabled,
      nativeScreenAudioEnabled: stored.nativeScreenAudioEnabled === true,
      screenPresetLabel: screenEnabled ? stored.screenPresetLabel ?? "" : "",
      participantCount: this.participantCount,
      speakingUserIds: this.speakingUserIds,
      participantStates: { ...this.participantStates, [this.deps.selfUserId]: { selfMuted: flags.micMuted, selfDeafened: flags.deafened } },
      transportLabel: this.transportLabel,
      voicePriorityMode: this.protection.mode,
      pttActive: this.pttActive,
    };
  }

  publish(options: { immediate?: boolean; overrides?: Partial<EffectiveFlags>; status?: VoiceUiRecord["status"] }): void {
    const run = () => {
      if (this.disposed) return;
      const startedAt = this.now();
      debugIncrement("publishVoiceUiCount");
      const record = this.buildRecord(options.overrides, options.status);
      if (!record) {
        this.lastRecordSignature = "";
        this.publishedRoomName = null;
        (this.deps.clearRecord ?? clearVoiceUi)();
      } else {
        const signature = JSON.stringify(record);
        if (signature !== this.lastRecordSignature) {
          this.lastRecordSignature = signature;
          this.publishedRoomName = record.roomName ?? "";
          (this.deps.publishRecord ?? publishVoiceUi)(record);
        }
        this.reportOwnPresence();
      }
      debugDuration("publishVoiceUiLastDuration", startedAt, this.now());
    };
    if (options.immediate || options.overrides || options.status) {
      this.frame(run);
      return;
    }
    if (this.recordTimer !== null) return;
    this.recordTimer = this.timers.setTimeout(() => {
      this.recordTimer = null;
      this.frame(run);
    }, RECORD_GATHER_MS);
  }

  // The service hears the user's own flags: what a native share with audio
  // silences in this page is not his choice.
  private reportOwnPresence(): void {
    const c = this.deps.connection();
    if (c.kind !== "server" || !c.serverId || !c.channelId || this.deps.room.state !== "connected") return;
    const flags = this.effective();
    this.reporter.report({ serverId: c.serverId, channelId: c.channelId, selfMuted: flags.micMuted, selfDeafened: flags.deafened });
  }

  private now(): number {
    return (this.deps.now ?? debugNow)();
  }

  private announce<K extends PageEvent>(event: K, detail: PageEventMap[K]): void {
    if (this.deps.announce) this.deps.announce(event, detail);
    else announcePageEvent(event, detail);
  }

  private later(ms: number, fn: () => void): void {
    const h = this.timers.setTimeout(() => {
      this.timeouts.delete(h);
      fn();
    }, ms);
    this.timeouts.add(h);
  }
}
