// The sidebar's speaking mark: on as soon as the user speaks, off only
// after he has been quiet for the hold time, so short pauses do not flicker.
import type { VoiceRealtimeStore, SpeakingRecord } from "./realtimeStore";

export const SPEAKING_HOLD_MS = 240;

export type HoldTimers = { setTimeout: (fn: () => void, ms: number) => unknown; clearTimeout: (h: unknown) => void };

export class HeldSpeakingFlag {
  private timer: unknown = null;
  private record: SpeakingRecord;

  constructor(
    private readonly userId: string,
    private readonly store: VoiceRealtimeStore,
    private readonly now: () => number,
    private readonly timers: HoldTimers = { setTimeout: (fn, ms) => setTimeout(fn, ms), clearTimeout: (h) => clearTimeout(h as ReturnType<typeof setTimeout>) },
    holdMs = SPEAKING_HOLD_MS,
  ) {
    this.record = {
      sourceSpeaking: false, displayedSpeaking: false, heldByPolicy: false, enabled: true, holdMs, holdUntilAt: null,
      lastSourceOnAt: null, lastSourceOffAt: null, lastDisplayOnAt: null, lastDisplayOffAt: null, lastActivationLatencyMs: null,
    };
  }

  get displayed(): boolean {
    return this.record.displayedSpeaking;
  }

  // Called with the user's presence in the speaking list and whether the
  // flag is enabled for this row.
  update(speaking: boolean, enabled: boolean): void {
    const at = this.now();
    const r = { ...this.record, enabled };
    if (speaking !== r.sourceSpeaking) {
      r.sourceSpeaking = speaking;
      if (speaking) r.lastSourceOnAt = at;
      else r.lastSourceOffAt = at;
    }
    if (!enabled) {
      this.cancel();
      this.commit(this.displayOff(r, at));
      return;
    }
    if (speaking) {
      this.cancel();
      if (!r.displayedSpeaking) {
        r.displayedSpeaking = true;
        r.lastDisplayOnAt = at;
        r.lastActivationLatencyMs = r.lastSourceOnAt === null ? null : at - r.lastSourceOnAt;
      }
      r.heldByPolicy = false;
      r.holdUntilAt = null;
      this.commit(r);
      return;
    }
    if (r.displayedSpeaking && this.timer === null) {
      r.heldByPolicy = true;
      r.holdUntilAt = at + r.holdMs;
      this.timer = this.timers.setTimeout(() => {
        this.timer = null;
        this.commit(this.displayOff({ ...this.record }, this.now()));
      }, r.holdMs);
    }
    this.commit(r);
  }

  dispose(): void {
    this.cancel();
  }

  private displayOff(r: SpeakingRecord, at: number): SpeakingRecord {
    if (r.displayedSpeaking) r.lastDisplayOffAt = at;
    return { ...r, displayedSpeaking: false, heldByPolicy: false, holdUntilAt: null };
  }

  private cancel(): void {
    if (this.timer !== null) this.timers.clearTimeout(this.timer);
    this.timer = null;
  }

  private commit(r: SpeakingRecord): void {
    this.record = r;
    this.store.updateSpeakingRecord(this.userId, r);
  }
}
