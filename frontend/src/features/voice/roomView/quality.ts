// Video quality of a voice room: the viewer's preference, the service's
// policy for the room, protected mode, and what is asked of each remote and
// local video publication.
import type { RouteCaller } from "../../../service/api/client";
import { VIDEO_QUALITY, type RoomParticipant, type RoomPublication } from "../room/roomSurface";

export type Level = "low" | "medium" | "high";
export type PrefLevel = Level | "auto";
export type QualityPref = { camera: PrefLevel; screen: PrefLevel };
export type SourcePolicy = { server_target?: Level; published_max?: Level };
export type QualityPolicy = { camera: SourcePolicy; screen: SourcePolicy };

const RANK: Record<Level, number> = { low: 0, medium: 1, high: 2 };
export const LEVEL_LABELS: Record<PrefLevel, string> = { high: "Высокое", medium: "Среднее", low: "Низкое", auto: "Авто" };

function level(value: unknown): Level | undefined {
  return value === "low" || value === "medium" || value === "high" ? value : undefined;
}

export function prefLevel(value: unknown): PrefLevel {
  return level(value) ?? "auto";
}

export function lower(a: Level, b: Level): Level {
  return RANK[a] <= RANK[b] ? a : b;
}

export function qualityPrefKey(scope: { serverId: string; channelId: string } | "dm"): string {
  return scope === "dm" ? "vl:dm:voiceQuality" : `vl:voiceQuality:${scope.serverId}:${scope.channelId}`;
}

export function readQualityPref(raw: unknown): QualityPref {
  const r = typeof raw === "object" && raw !== null ? (raw as Record<string, unknown>) : {};
  return { camera: prefLevel(r.camera), screen: prefLevel(r.screen) };
}

export function typedPolicy(raw: unknown): QualityPolicy {
  const r = typeof raw === "object" && raw !== null ? (raw as Record<string, unknown>) : {};
  const sources = typeof r.sources === "object" && r.sources !== null ? (r.sources as Record<string, unknown>) : {};
  const source = (value: unknown): SourcePolicy => {
    const s = typeof value === "object" && value !== null ? (value as Record<string, unknown>) : {};
    const out: SourcePolicy = {};
    const target = level(s.server_target);
    const max = level(s.published_max);
    if (target) out.server_target = target;
    if (max) out.published_max = max;
    return out;
  };
  return { camera: source(sources.camera), screen: source(sources.screen) };
}

export function kindOf(publication: Pick<RoomPublication, "source">): "camera" | "screen" {
  return publication.source === "screen_share" ? "screen" : "camera";
}

// What a remote video publication is asked to deliver.
export function remoteLevel(pref: PrefLevel, policy: SourcePolicy | undefined, protectedMode: boolean): Level {
  const target = policy?.server_target ?? "high";
  const chosen = pref === "auto" ? target : lower(pref, target);
  return protectedMode ? lower("low", chosen) : chosen;
}

export function shownLevel(pref: PrefLevel, policy: SourcePolicy | undefined): Level {
  const cap = lower(policy?.server_target ?? "high", policy?.published_max ?? "high");
  return pref === "auto" ? cap : lower(pref, cap);
}

export function applyRoomQuality(local: RoomParticipant, remotes: RoomParticipant[], pref: QualityPref, policy: QualityPolicy, protectedMode: boolean): void {
  for (const p of remotes) {
    for (const pub of p.trackPublications.values()) {
      if (pub.kind !== "video") continue;
      const kind = kindOf(pub);
      pub.setVideoQuality?.(VIDEO_QUALITY[remoteLevel(pref[kind], policy[kind], protectedMode)]);
    }
  }
  for (const pub of local.trackPublications.values()) {
    if (pub.kind !== "video") continue;
    const target = policy[kindOf(pub)].server_target;
    if (!target) continue;
    pub.track?.setPublishingQuality?.(VIDEO_QUALITY[protectedMode ? lower("low", target) : target]);
  }
}

// A call has no policy: the preference applies, "auto" as high.
export function applyCallQuality(remotes: RoomParticipant[], pref: QualityPref): void {
  for (const p of remotes) {
    for (const pub of p.trackPublications.values()) {
      if (pub.kind !== "video") continue;
      const chosen = pref[kindOf(pub)];
      pub.setVideoQuality?.(VIDEO_QUALITY[chosen === "auto" ? "high" : chosen]);
    }
  }
}

export function streamQualityLabel(hasScreen: boolean, hasCamera: boolean, pref: QualityPref, policy: QualityPolicy): string {
  const label = (kind: "camera" | "screen") => {
    const p = pref[kind];
    return LEVEL_LABELS[p === "auto" ? policy[kind].server_target ?? "high" : shownLevel(p, policy[kind])];
  };
  if (hasScreen) return `Экран · ${label("screen")}`;
  if (hasCamera) return `Камера · ${label("camera")}`;
  return "";
}

export const POLICY_POLL_MS = 15000;

export type LoopConditions = { connected: () => boolean; visible: () => boolean; hasVideo: () => boolean };

// Polls the room's policy at once and every 15 s; a policy is adopted only
// when it differs from the last one.
export class PolicyPoller {
  private inFlight = false;
  private last = "";
  private handle: unknown = null;
  private running = false;

  constructor(
    private readonly call: RouteCaller,
    private readonly room: { serverId: string; channelId: string },
    private readonly when: LoopConditions,
    private readonly onPolicy: (policy: QualityPolicy) => void,
    private readonly timers: { setInterval: (fn: () => void, ms: number) => unknown; clearInterval: (h: unknown) => void },
  ) {}

  start(): void {
    this.running = true;
    void this.poll();
    this.handle = this.timers.setInterval(() => void this.poll(), POLICY_POLL_MS);
  }

  stop(): void {
    this.running = false;
    if (this.handle !== null) this.timers.clearInterval(this.handle);
    this.handle = null;
  }

  async poll(): Promise<void> {
    if (this.inFlight || !this.when.connected() || !this.when.visible() || !this.when.hasVideo()) return;
    this.inFlight = true;
    try {
      const policy = typedPolicy(await this.call("livekitPolicy", { query: { server_id: this.room.serverId, channel_id: this.room.channelId } }));
      const json = JSON.stringify(policy);
      if (json !== this.last && this.running) {
        this.last = json;
        this.onPolicy(policy);
      }
    } catch {
      // the last policy stays
    } finally {
      this.inFlight = false;
    }
  }
}
