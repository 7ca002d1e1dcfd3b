// Media-quality reports of a server voice room: one row per local camera or
// screen publication and per kind of remote video, sent at once and every
// 12 s, but unchanged rows at most every 30 s.
import type { RouteCaller } from "../../../service/api/client";
import type { RoomParticipant, RoomPublication } from "../room/roomSurface";
import { isNativeScreenSender } from "../room/identity";
import type { LoopConditions, PrefLevel, QualityPref } from "./quality";
import { finiteNumber, isFiniteNumber } from "../../../lib/decode";

export type TelemetryRow = {
  source: "camera" | "screen";
  role: "publisher" | "viewer";
  connection_quality: string;
  stream_state: "active" | "paused";
  published_max_quality?: string;
  preferred_quality?: PrefLevel;
  viewport_visible: boolean;
  participant_count: number;
  is_speaking: boolean;
  packet_loss_pct?: number;
  jitter_ms?: number;
  rtt_ms?: number;
};

export const TELEMETRY_MS = 12000;
export const RESEND_AFTER_MS = 30000;

const QUALITIES = new Set(["excellent", "good", "poor", "lost", "unknown"]);

function quality(value: unknown): string {
  return typeof value === "string" && QUALITIES.has(value) ? value : "unknown";
}

function heightLevel(height: number | undefined): string {
  if (height === undefined) return "high";
  return height <= 240 ? "low" : height <= 360 ? "medium" : "high";
}

function maxOf(values: (number | undefined)[]): number | undefined {
  const present = values.filter((v): v is number => v !== undefined);
  return present.length ? Math.max(...present) : undefined;
}

async function senderStats(pub: RoomPublication): Promise<Pick<TelemetryRow, "packet_loss_pct" | "jitter_ms" | "rtt_ms">> {
  try {
    const stats = ((await pub.track?.getSenderStats?.()) ?? []) as Record<string, unknown>[];
    const out: Pick<TelemetryRow, "packet_loss_pct" | "jitter_ms" | "rtt_ms"> = {};
    const loss = maxOf(stats.map((s) => {
      const lost = finiteNumber(s.packetsLost);
      const sent = finiteNumber(s.packetsSent);
      return lost + sent > 0 ? (lost / (lost + sent)) * 100 : undefined;
    }));
    const jitter = maxOf(stats.map((s) => (isFiniteNumber(s.jitter) ? s.jitter * 1000 : undefined)));
    const rtt = maxOf(stats.map((s) => (isFiniteNumber(s.roundTripTime) ? s.roundTripTime * 1000 : undefined)));
    if (loss !== undefined) out.packet_loss_pct = loss;
    if (jitter !== undefined) out.jitter_ms = jitter;
    if (rtt !== undefined) out.rtt_ms = rtt;
    return out;
  } catch {
    return {};
  }
}

async function receiverStats(pubs: RoomPublication[]): Promise<Pick<TelemetryRow, "packet_loss_pct" | "jitter_ms">> {
  const losses: (number | undefined)[] = [];
  const jitters: (number | undefined)[] = [];
  for (const pub of pubs) {
    try {
      const s = ((await pub.track?.getReceiverStats?.()) ?? {}) as Record<string, unknown>;
      const lost = finiteNumber(s.packetsLost);
      const received = finiteNumber(s.packetsReceived);
      losses.push(lost + received > 0 ? (lost / (lost + received)) * 100 : undefined);
      jitters.push(isFiniteNumber(s.jitter) ? s.jitter * 1000 : undefined);
    } catch {
      // missing statistics leave their fields out
    }
  }
  const out: Pick<TelemetryRow, "packet_loss_pct" | "jitter_ms"> = {};
  const loss = maxOf(losses);
  const jitter = maxOf(jitters);
  if (loss !== undefined) out.packet_loss_pct = loss;
  if (jitter !== undefined) out.jitter_ms = jitter;
  return out;
}

export async function telemetryRows(local: RoomParticipant, remotes: RoomParticipant[], pref: QualityPref, visible: boolean): Promise<TelemetryRow[]> {
  const counted = remotes.filter((p) => !isNativeScreenSender(p));
  const participantCount = counted.length + 1;
  const localQuality = quality(local.connectionQuality);
  const rows: TelemetryRow[] = [];
  for (const pub of local.trackPublications.values()) {
    if (pub.kind !== "video" || (pub.source !== "camera" && pub.source !== "screen_share")) continue;
    const source = pub.source === "camera" ? "camera" : "screen";
    rows.push({
      source,
      role: "publisher",
      connection_quality: localQuality,
      stream_state: pub.isMuted ? "paused" : "active",
      published_max_quality: heightLevel(pub.track?.dimensions?.height),
      viewport_visible: true,
      participant_count: participantCount,
      is_speaking: source === "camera" && local.isSpeaking === true,
      ...(await senderStats(pub)),
    });
  }
  for (const source of ["camera", "screen"] as const) {
    const owners: RoomParticipant[] = [];
    const pubs: RoomPublication[] = [];
    for (const p of remotes) {
      for (const pub of p.trackPublications.values()) {
        if (pub.kind !== "video" || (source === "screen") !== (pub.source === "screen_share")) continue;
        pubs.push(pub);
        owners.push(p);
      }
    }
    if (pubs.length === 0) continue;
    const poor = owners.some((p) => p.connectionQuality === "poor" || p.connectionQuality === "lost");
    rows.push({
      source,
      role: "viewer",
      connection_quality: poor ? "poor" : localQuality,
      stream_state: pubs.some((pub) => pub.track?.streamState === "paused") ? "paused" : "active",
      preferred_quality: pref[source],
      viewport_visible: visible,
      participant_count: participantCount,
      is_speaking: false,
      ...(await receiverStats(pubs)),
    });
  }
  return rows;
}

export class TelemetryLoop {
  private sending = false;
  private lastJson = "";
  private lastSentAt = -Infinity;
  private handle: unknown = null;

  constructor(
    private readonly call: RouteCaller,
    private readonly room: { serverId: string; channelId: string },
    private readonly when: LoopConditions,
    private readonly rows: () => Promise<TelemetryRow[]>,
    private readonly now: () => number,
    private readonly timers: { setInterval: (fn: () => void, ms: number) => unknown; clearInterval: (h: unknown) => void },
  ) {}

  start(): void {
    void this.round();
    this.handle = this.timers.setInterval(() => void this.round(), TELEMETRY_MS);
  }

  stop(): void {
    if (this.handle !== null) this.timers.clearInterval(this.handle);
    this.handle = null;
  }

  async round(): Promise<void> {
    if (this.sending || !this.when.connected() || !this.when.visible() || !this.when.hasVideo()) return;
    this.sending = true;
    try {
      const rows = await this.rows();
      if (rows.length === 0) return;
      const json = JSON.stringify(rows);
      if (json === this.lastJson && this.now() - this.lastSentAt < RESEND_AFTER_MS) return;
      this.lastJson = json;
      this.lastSentAt = this.now();
      for (const row of rows) {
        await this.call("livekitTelemetry", { body: { server_id: this.room.serverId, channel_id: this.room.channelId, ...row } }).catch(() => {});
      }
    } catch {
      // a round that cannot gather its rows is skipped
    } finally {
      this.sending = false;
    }
  }
}
