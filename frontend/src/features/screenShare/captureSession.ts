// The panel's capture session from start to stop: the start that begins a
// native capture and waits until the host's publisher is ready, the status
// rounds that follow the host's session, and the stops, which end only the
// capture this panel started.
import { screenShareRaisedEvents as raised } from "./contractDraft";
import type { SourcePicker } from "./picker";
import type { PublishTarget } from "./publishTarget";
import type { QualityPolicy } from "./qualityPolicy";
import {
  errorMessage,
  initialBridge,
  initialPublisher,
  initialSession,
  mergePublisher,
  readBridge,
  readCapabilities,
  readSession,
  type Capabilities,
  type Session,
} from "./records";
import { noRoomReason } from "./roomFollow";
import { sessionActive, Superseded, type ShareCore, type TimerId } from "./shareCore";
import { friendlyText, notReadyText, shareTexts } from "./texts";
import type { VoiceMark } from "./voiceMark";
import { voiceRoute } from "./voiceRecord";

export const STATUS_POLL_MS = 3000;
export const PUBLISHER_ROUNDS = 36;
export const PUBLISHER_ROUND_MS = 500;
// How long a start waits for one a stop overtook: its last host call may
// wait on a helper that starts again (a handshake, then a prepare's own wait).
export const OVERTAKEN_START_WAIT_MS = 15000;

export class CaptureSession {
  // The running start: a start a stop overtook may still wait on a host call.
  private startRound: Promise<void> | null = null;
  private statusRound: Promise<void> | null = null;
  private statusTimer: TimerId | null = null;
  private warmedSources = false;

  constructor(
    private readonly core: ShareCore,
    private readonly picker: SourcePicker,
    private readonly policy: QualityPolicy,
    private readonly mark: VoiceMark,
    private readonly target: PublishTarget,
  ) {}

  startPolling() {
    void this.pollStatus();
    this.statusTimer = this.core.timers.setInterval(() => void this.pollStatus(), STATUS_POLL_MS);
  }

  stopPolling() {
    if (this.statusTimer !== null) this.core.timers.clearInterval(this.statusTimer);
    this.statusTimer = null;
  }

  // ---- start ----

  // A start while one runs is dropped; one a stop overtook (it may still
  // wait on the host, say for a helper that died) is waited for, so the next
  // share never overlaps its last calls.
  async start(): Promise<void> {
    const core = this.core;
    if (core.stopRunning || core.s.starting) return;
    if (this.startRound) {
      if (this.startLive()) return;
      // Shown as starting meanwhile; closing the picker cancels it, and a
      // host call that never answers ends it with the start's error.
      const overtaken = this.startRound;
      core.update({ starting: true, error: "" });
      const ended = await Promise.race([
        overtaken.then(() => true, () => true),
        core.sleep(OVERTAKEN_START_WAIT_MS).then(() => false),
      ]);
      core.update({ starting: false });
      if (!ended) {
        core.update({ error: shareTexts.startFailed });
        return;
      }
      // Another press may have started meanwhile (the field changes under the await).
      if (core.stopRunning || (this.startRound as Promise<void> | null) !== null || !core.s.pickerOpen) return;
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
  startLive(): boolean {
    return this.core.startRunning && this.core.startGeneration === this.core.generation;
  }

  private async runStart(): Promise<void> {
    const core = this.core;
    const host = core.deps.host;
    core.startRunning = true;
    let generation = core.generation;
    core.startGeneration = generation;
    let started = false;
    try {
      await this.settleBackground();
      core.checkCurrent(generation);
      let hostSession = core.s.session;
      try {
        hostSession = readSession(await host.capture.getSession());
      } catch {
        // keep the panel's own
      }
      core.checkCurrent(generation);
      if (hostSession.state === "idle") {
        const s = core.s;
        if (s.session.id || s.session.state !== "idle" || s.bridge.state !== "idle" || s.publisher.state !== "idle") {
          this.resetShare();
          generation = core.generation;
          core.startGeneration = generation;
        }
      } else if (sessionActive(hostSession)) {
        if (hostSession.id !== core.ownSessionId) core.foreignSession = true;
        return;
      }
      const source = this.picker.selectedSource();
      if (!source) return;
      const reason = core.blockReason() || noRoomReason(core.voice());
      if (reason) {
        core.update({ error: reason, pickerOpen: false });
        return;
      }
      const route = voiceRoute(core.voice().routePath);
      core.update({ starting: true, error: "" });
      const includeAudio = this.picker.audioIncluded();
      if (includeAudio) this.mark.markSharing(true);
      const profile = this.policy.profile();
      const session = readSession(await host.capture.startCapture({ sourceId: source.id, includeAudio, ...profile }));
      if (generation !== core.generation) {
        // A stop came while the host was starting: the capture it brought
        // back is the one that stop was meant for.
        await this.stopOwnCapture(session.id).catch(() => {});
        throw new Superseded();
      }
      started = true;
      core.ownSessionId = session.id;
      core.shareRoute = route;
      core.foreignSession = false;
      this.mark.setSession(session);
      core.raise(raised.start, { session, source });

      const bridge = readBridge(await host.bridge.prepare());
      core.checkCurrent(generation);
      core.update({ bridge });
      core.raise(raised.publishBridge, { session, publishBridge: bridge, source });

      const context = await this.target.preparePublishContext();
      core.checkCurrent(generation);
      if (!core.s.bridge.roomName && context?.roomName) await this.target.bindRoom({ connected: true }, context);

      await this.preparePublisher(generation);
      for (let round = 0; round < PUBLISHER_ROUNDS && !core.s.publisher.readyToPublish; round += 1) {
        await core.sleep(PUBLISHER_ROUND_MS);
        core.checkCurrent(generation);
        await this.preparePublisher(generation);
        if (this.needsRebind()) await this.target.bindRoom({ connected: true }, core.context ?? context);
      }
      const publisher = core.s.publisher;
      core.raise(raised.publisher, { session: core.s.session, publishBridge: core.s.bridge, publisher, source });
      if (publisher.readyToPublish) {
        this.mark.markSharing(core.s.session.includeAudio);
        this.picker.close();
      } else {
        this.stopAfterFailure(notReadyText(publisher));
      }
    } catch (err) {
      if (err instanceof Superseded) return;
      this.mark.markNotSharing();
      const message = friendlyText(errorMessage(err)) || friendlyText(shareTexts.startFailed);
      if (started) this.stopAfterFailure(message);
      else core.update({ error: message });
      core.raise(raised.error, { message });
    } finally {
      core.startRunning = false;
      if (core.generation === generation || !core.stopRunning) core.update({ starting: false });
      this.policy.sync();
    }
  }

  private async preparePublisher(generation: number) {
    const core = this.core;
    let answer: unknown;
    try {
      answer = await core.deps.host.publisher.prepare();
    } catch {
      answer = await core.deps.host.publisher.getState();
    }
    core.checkCurrent(generation);
    this.mark.setPublisher(mergePublisher(core.s.publisher, answer));
  }

  private needsRebind(): boolean {
    const { publisher: p, bridge } = this.core.s;
    if (p.readyToPublish || !p.contextBound || p.roomBound) return false;
    return (
      !bridge.roomName ||
      p.transportState === "waiting-room-binding" ||
      p.state === "waiting-room-binding" ||
      p.lastError.toLowerCase().includes("room binding")
    );
  }

  // A start waits for the panel's background rounds, so its own calls never
  // overlap theirs.
  private async settleBackground() {
    await Promise.allSettled(
      [this.statusRound, this.policy.round, this.target.warmRound, this.picker.round].filter(Boolean),
    );
  }

  // ---- stop ----

  // The voice room's stop command.
  async stopByCommand(): Promise<void> {
    if (this.core.stopRunning) return;
    await this.stopShare("", shareTexts.stopFailed);
  }

  // A stop the page asks for: leaving the call, a blocked account or server,
  // a lost room. Without a session only the reason is shown.
  async stopForReason(reason: string): Promise<void> {
    const core = this.core;
    if (core.stopRunning) return;
    if (!sessionActive(core.s.session) && !this.startLive()) {
      core.context = null;
      this.mark.markNotSharing();
      this.picker.stopRefresh();
      core.update({ error: reason, pickerOpen: false, settingsOpen: false, selectedSourceId: "" });
      return;
    }
    await this.stopShare(reason, shareTexts.stopOnLeaveFailed);
  }

  private async stopShare(reason: string, failureText: string) {
    const core = this.core;
    core.stopRunning = true;
    const sessionId = core.s.session.id;
    core.update({ starting: true, error: reason });
    this.mark.markNotSharing();
    this.resetShare();
    this.picker.close();
    core.update({ selectedSourceId: "" });
    core.raise(raised.stop, { sessionId });
    try {
      await this.stopOwnCapture(sessionId);
    } catch (err) {
      core.update({ error: errorMessage(err) || failureText });
    } finally {
      core.stopRunning = false;
      core.update({ starting: false });
    }
  }

  // A start that failed after the capture began: the message stays in the
  // open picker.
  private stopAfterFailure(message: string) {
    const core = this.core;
    const sessionId = core.s.session.id;
    core.update({ error: message });
    this.mark.markNotSharing();
    this.resetShare();
    core.raise(raised.stop, { sessionId });
    this.stopOwnCapture(sessionId).catch(() => {});
  }

  // The host stops whatever capture runs, so the stop is sent only while the
  // host's session is still the one this panel started (or cannot be read).
  private async stopOwnCapture(sessionId: string): Promise<void> {
    if (!sessionId) return;
    const capture = this.core.deps.host.capture;
    try {
      const host = readSession(await capture.getSession());
      if (host.id !== sessionId || !sessionActive(host)) return;
    } catch {
      // unknown: stop, rather than leave the panel's own capture running
    }
    await capture.stopCapture();
  }

  private resetShare() {
    const core = this.core;
    core.generation += 1;
    core.context = null;
    core.ownSessionId = "";
    core.shareRoute = null;
    core.update({ session: initialSession(), bridge: initialBridge(), publisher: initialPublisher() });
    this.policy.sync();
  }

  // ---- status polling ----

  pollStatus(): Promise<void> {
    const core = this.core;
    if (this.statusRound || core.startRunning || core.stopRunning) return this.statusRound ?? Promise.resolve();
    this.statusRound = this.statusPass().finally(() => {
      this.statusRound = null;
    });
    return this.statusRound;
  }

  private async statusPass() {
    const core = this.core;
    const host = core.deps.host;
    const generation = core.generation;
    const current = () => generation === core.generation && !core.startRunning;
    // Until the host recommends its own picker the panel asks it nothing else.
    const recommended = core.s.capabilities.ownPickerRecommended;
    const [capabilities, polled] = await Promise.allSettled([
      host.capture.getCapabilities(),
      recommended ? host.capture.getSession() : Promise.resolve(undefined),
    ]);
    if (!current()) return;
    if (capabilities.status === "fulfilled") this.setCapabilities(readCapabilities(capabilities.value));
    if (!core.s.capabilities.ownPickerRecommended) return;
    let session = polled.status === "fulfilled" ? polled.value : undefined;
    if (!recommended) {
      try {
        session = await host.capture.getSession();
      } catch {
        // next round
      }
      if (!current()) return;
    }
    if (session !== undefined) this.adoptHostSession(readSession(session));
    if (!current()) return;
    if (!core.ownSessionId) {
      core.raise(raised.session, core.s.session);
      return;
    }
    try {
      const bridge = readBridge(await host.bridge.getState());
      if (!current()) return;
      core.update({ bridge });
    } catch {
      // next round
    }
    try {
      const answer = await host.publisher.getState();
      if (!current()) return;
      this.mark.setPublisher(mergePublisher(core.s.publisher, answer));
    } catch {
      // next round
    }
    if (!current()) return;
    if (core.s.publisher.readyToPublish) this.mark.markSharing(core.s.session.includeAudio);
    if (core.s.session.state === "idle" || !core.s.session.id) this.mark.markNotSharing();
    core.raise(raised.session, core.s.session);
    this.policy.sync();
  }

  // The host's session as the status round sees it: the panel's own share
  // is followed; a capture someone else started is only noted, and one that
  // replaced or ended the panel's share ends the panel's records of it.
  private adoptHostSession(host: Session) {
    const core = this.core;
    const active = sessionActive(host);
    if (!core.ownSessionId) {
      core.foreignSession = active;
      // A mark left from an earlier page while nothing shares any more.
      if (!active) this.mark.markNotSharing();
      return;
    }
    if (active && host.id === core.ownSessionId) {
      this.mark.setSession(host);
      return;
    }
    core.foreignSession = active;
    this.mark.markNotSharing();
    this.resetShare();
  }

  private setCapabilities(capabilities: Capabilities) {
    const core = this.core;
    const becameReady = capabilities.nativeTransportReady && !core.s.capabilities.nativeTransportReady;
    core.update({ capabilities });
    if (!capabilities.nativeTransportReady || !capabilities.ownPickerRecommended) return;
    if (!this.warmedSources) {
      this.warmedSources = true;
      void this.picker.load({ preferCache: true, silent: true });
    }
    if (becameReady && core.s.pickerOpen) this.target.warmContext();
  }
}
