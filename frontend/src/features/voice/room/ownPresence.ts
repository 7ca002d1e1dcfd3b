// Reports the user's own microphone and sound flags in a server voice room
// whenever they change. A failed report is tried again with a growing delay
// so that an unreachable service is not called every half second.
import type { RouteCaller } from "../../../service/api/client";

export type OwnPresence = { serverId: string; channelId: string; selfMuted: boolean; selfDeafened: boolean };
export type ReportTimers = { setTimeout: (fn: () => void, ms: number) => unknown; clearTimeout: (h: unknown) => void };

export const REPORT_RETRY_START_MS = 500;
export const REPORT_RETRY_MAX_MS = 30000;

export class OwnPresenceReporter {
  private lastSent: string | null = null;
  private wanted: OwnPresence | null = null;
  private inFlight = false;
  private timer: unknown = null;
  private delay = REPORT_RETRY_START_MS;
  private disposed = false;

  constructor(
    private readonly call: RouteCaller,
    private readonly timers: ReportTimers,
  ) {}

  report(presence: OwnPresence): void {
    this.wanted = presence;
    if (this.timer === null) void this.send();
  }

  dispose(): void {
    this.disposed = true;
    if (this.timer !== null) this.timers.clearTimeout(this.timer);
    this.timer = null;
  }

  private async send(): Promise<void> {
    const presence = this.wanted;
    if (!presence || this.inFlight || this.disposed) return;
    const key = JSON.stringify(presence);
    if (key === this.lastSent) return;
    this.inFlight = true;
    this.lastSent = key;
    try {
      await this.call("voicePresenceSelf", {
        params: { serverId: presence.serverId },
        body: { channel_id: presence.channelId, self_muted: presence.selfMuted, self_deafened: presence.selfDeafened },
      });
      this.delay = REPORT_RETRY_START_MS;
      this.inFlight = false;
      void this.send();
    } catch {
      this.inFlight = false;
      this.lastSent = null;
      if (this.disposed) return;
      const delay = this.delay;
      this.delay = Math.min(REPORT_RETRY_MAX_MS, this.delay * 2);
      this.timer = this.timers.setTimeout(() => {
        this.timer = null;
        void this.send();
      }, delay);
    }
  }
}
