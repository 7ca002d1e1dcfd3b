// Server mute, deafen and disconnect of other voice participants by members
// who hold the rights. Mute and deafen show at once and roll back when the
// service refuses.
import type { RouteCaller } from "../../../service/api/client";
import type { PresenceEntry } from "../../../service/voice/presenceEntry";
import { emitPageEvent, type PageEventAnnounce } from "../../../service/pageEvents";

export const MUTE_MEMBERS = 12n;
export const DEAFEN_MEMBERS = 13n;
export const MOVE_MEMBERS = 14n;
export const ACTION_FAILED = "Не удалось применить действие. Попробуйте ещё раз.";
const ALL_BITS = (1n << 63n) - 1n;

// A permission mask as the service sends it: decimal text, a number or
// nothing.
export function readMask(value: unknown): bigint {
  if (typeof value === "number") {
    if (!Number.isFinite(value) || !Number.isInteger(value) || value < 0) return 0n;
    return Number.isSafeInteger(value) ? BigInt(value) : ALL_BITS;
  }
  if (typeof value === "string" && /^\d+$/.test(value.trim())) return BigInt(value.trim());
  return 0n;
}

export function baseMaskOf(answer: unknown): bigint {
  const r = typeof answer === "object" && answer !== null ? (answer as Record<string, unknown>) : {};
  return readMask(r.base_permissions ?? r.basePerms ?? r.base_permissions_mask);
}

export function hasBit(mask: bigint, bit: bigint): boolean {
  return (mask & (1n << bit)) !== 0n;
}

export type ModerationKind = "mute" | "deafen" | "disconnect";

export type ModerationDeps = {
  call: RouteCaller;
  serverId: string;
  selfId: string;
  mask: bigint;
  getList: () => PresenceEntry[];
  setList: (list: PresenceEntry[]) => void;
  announce?: PageEventAnnounce;
  logError?: (message: string, err: unknown) => void;
  // Called when the participant's panel should close after a disconnect.
  onRemoved?: (userId: string) => void;
  onChange?: () => void;
};

export class VoiceModeration {
  readonly pending = new Set<string>();
  error: string | null = null;
  // The participant the last failed action was for; its text is his.
  failedFor: string | null = null;

  constructor(private readonly deps: ModerationDeps) {}

  allowed(kind: ModerationKind, userId: string): boolean {
    if (userId === this.deps.selfId) return false;
    const bit = kind === "mute" ? MUTE_MEMBERS : kind === "deafen" ? DEAFEN_MEMBERS : MOVE_MEMBERS;
    return hasBit(this.deps.mask, bit);
  }

  async toggle(kind: "mute" | "deafen", userId: string): Promise<void> {
    const key = `${kind}:${userId}`;
    const entry = this.deps.getList().find((e) => e.user_id === userId);
    if (!entry || !this.allowed(kind, userId) || this.pending.has(key)) return;
    const field = kind === "mute" ? "server_muted" : "server_deafened";
    const previous = { server_muted: entry.server_muted, server_deafened: entry.server_deafened };
    const value = !entry[field];
    this.begin(key);
    this.patch(userId, { [field]: value });
    // The entry as this action showed it; a list that replaced it meanwhile
    // (a fetch, an event) is newer than the flags to roll back to.
    const shown = this.deps.getList().find((e) => e.user_id === userId);
    try {
      const answer = await this.deps.call("voiceMemberUpdate", { params: { serverId: this.deps.serverId, userId }, body: { [field]: value } });
      const r = typeof answer === "object" && answer !== null ? (answer as Record<string, unknown>) : {};
      const applied: Partial<PresenceEntry> = {};
      if (typeof r.server_muted === "boolean") applied.server_muted = r.server_muted;
      if (typeof r.server_deafened === "boolean") applied.server_deafened = r.server_deafened;
      this.patch(userId, applied);
      this.sync();
    } catch (err) {
      const current = this.deps.getList().find((e) => e.user_id === userId);
      if (current && current === shown) this.patch(userId, previous);
      this.fail(userId, err);
    } finally {
      this.end(key);
    }
  }

  async disconnect(userId: string): Promise<void> {
    const key = `disconnect:${userId}`;
    if (!this.allowed("disconnect", userId) || this.pending.has(key)) return;
    this.begin(key);
    try {
      await this.deps.call("voiceMemberDisconnect", { params: { serverId: this.deps.serverId, userId } });
      this.deps.setList(this.deps.getList().filter((e) => e.user_id !== userId));
      this.deps.onRemoved?.(userId);
      this.sync();
    } catch (err) {
      this.fail(userId, err);
    } finally {
      this.end(key);
    }
  }

  private patch(userId: string, change: Partial<PresenceEntry>): void {
    this.deps.setList(this.deps.getList().map((e) => (e.user_id === userId ? { ...e, ...change } : e)));
  }

  private begin(key: string): void {
    this.pending.add(key);
    this.error = null;
    this.failedFor = null;
    this.deps.onChange?.();
  }

  private end(key: string): void {
    this.pending.delete(key);
    this.deps.onChange?.();
  }

  private fail(userId: string, err: unknown): void {
    (this.deps.logError ?? ((m, e) => console.error(m, e)))("voice participant action failed", err);
    this.error = ACTION_FAILED;
    this.failedFor = userId;
  }

  // The failure text for one participant's panel or row, if his action failed.
  errorFor(userId: string): string | null {
    return this.failedFor === userId ? this.error : null;
  }

  private sync(): void {
    const detail = { serverId: this.deps.serverId };
    if (this.deps.announce) this.deps.announce("voicePresenceSync", detail);
    else emitPageEvent("voicePresenceSync", detail);
  }
}
