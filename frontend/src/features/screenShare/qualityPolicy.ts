// The capture profile: the user's choice held within the server's plan, and
// the rounds that keep a running capture in line with the service's policy
// for the voice channel it publishes into.
import {
  captureProfile,
  choiceLabel,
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
import { readSession, mergePublisher, type CaptureProfile, type Source } from "./records";
import { isRecord } from "../../lib/decode";
import { sessionActive, Superseded, type ShareCore, type TimerId } from "./shareCore";
import type { VoiceMark } from "./voiceMark";
import type { VoiceRoom } from "./voiceRecord";

export const POLICY_POLL_MS = 15000;

export class QualityPolicy {
  readonly screenClass: ScreenClass;
  private policyTimer: TimerId | null = null;
  // The policy round that runs, for a start to wait on.
  round: Promise<void> | null = null;

  constructor(
    private readonly core: ShareCore,
    private readonly mark: VoiceMark,
    private readonly selectedSource: () => Source | null,
  ) {
    const heights = core.deps.screenHeights?.() ?? { available: 0, inner: 0 };
    this.screenClass = screenClassFrom(heights.available, heights.inner);
  }

  scope(voice: VoiceRoom = this.core.voice()): QualityScope {
    return { plan: readPlan(voice.serverPlan), directCall: isDirectCall(voice.scope), screenClass: this.screenClass };
  }

  profile(): CaptureProfile {
    const { preset, customHeight, customFrameRate } = this.core.s;
    return captureProfile({ preset, customHeight, customFrameRate }, this.scope(), this.selectedSource());
  }

  choiceLabel(): string {
    return choiceLabel(this.core.s.preset, this.profile());
  }

  // ---- the user's choice ----

  setPreset(preset: PresetId) {
    this.core.update({ preset });
    this.restart();
  }

  setCustomHeight(height: number) {
    this.core.update({ customHeight: planLimitHeight(height, this.scope()) });
    this.restart();
  }

  setCustomFrameRate(frameRate: number) {
    this.core.update({ customFrameRate: planLimitFrameRate(frameRate, this.scope()) });
    this.restart();
  }

  // A changed plan narrows the custom choice to what it allows.
  relimitChoice() {
    const core = this.core;
    const scope = this.scope();
    const customHeight = planLimitHeight(core.s.customHeight, scope);
    const customFrameRate = planLimitFrameRate(core.s.customFrameRate, scope);
    if (customHeight !== core.s.customHeight || customFrameRate !== core.s.customFrameRate) {
      core.update({ customHeight, customFrameRate });
    }
  }

  // ---- policy rounds ----

  private wanted(): boolean {
    const core = this.core;
    const c = core.context;
    return sessionActive(core.s.session) && !!c?.serverId && !!c?.channelId && !core.startRunning && !core.stopRunning;
  }

  sync() {
    if (!this.wanted()) return this.stopTimer();
    if (this.policyTimer !== null) return;
    void this.pass();
    this.policyTimer = this.core.timers.setInterval(() => void this.pass(), POLICY_POLL_MS);
  }

  private restart() {
    this.stopTimer();
    this.sync();
  }

  stopTimer() {
    if (this.policyTimer !== null) this.core.timers.clearInterval(this.policyTimer);
    this.policyTimer = null;
  }

  pass(): Promise<void> {
    if (this.round || !this.wanted() || this.core.deps.pageHidden?.()) return this.round ?? Promise.resolve();
    this.round = this.run().finally(() => {
      this.round = null;
    });
    return this.round;
  }

  private async run() {
    const core = this.core;
    const context = core.context!;
    const generation = core.generation;
    try {
      const answer = await core.deps.service("livekitPolicy", { query: { server_id: context.serverId, channel_id: context.channelId } });
      core.checkCurrent(generation);
      const wanted = policyProfile(this.profile(), screenTarget(answer), this.scope().plan);
      const s = core.s.session;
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
        await core.deps.host.capture.updateProfile({ sourceId: s.sourceId, includeAudio: s.includeAudio, ...wanted }),
      );
      core.checkCurrent(generation);
      this.mark.setSession(session);
      try {
        const publisher = await core.deps.host.publisher.prepare();
        core.checkCurrent(generation);
        this.mark.setPublisher(mergePublisher(core.s.publisher, publisher));
      } catch (err) {
        if (err instanceof Superseded) throw err;
      }
    } catch {
      // the next round tries again
    }
  }
}

function screenTarget(answer: unknown): string {
  const sources = isRecord(answer) ? answer.sources : undefined;
  const screen = isRecord(sources) ? sources.screen : undefined;
  const target = isRecord(screen) ? screen.server_target : undefined;
  return typeof target === "string" && target ? target : "high";
}
