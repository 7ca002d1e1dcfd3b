// Protected mode: a poor connection that lasts 4 s lowers every local video
// layer; a better one that lasts 5 s returns to normal.

export type PriorityMode = "normal" | "protected";
export type ModeTimers = { setTimeout: (fn: () => void, ms: number) => unknown; clearTimeout: (h: unknown) => void };

export const PROTECT_AFTER_MS = 4000;
export const RECOVER_AFTER_MS = 5000;

export class ProtectedMode {
  mode: PriorityMode = "normal";
  private timer: unknown = null;
  private pendingFor: PriorityMode | null = null;

  constructor(
    private readonly timers: ModeTimers,
    private readonly onChange: (mode: PriorityMode) => void,
  ) {}

  // One local connection-quality report, and whether the room is
  // connecting or connected.
  report(quality: string, roomActive: boolean): void {
    if (!roomActive) {
      this.cancel();
      this.set("normal");
      return;
    }
    const target: PriorityMode = quality === "poor" || quality === "lost" ? "protected" : "normal";
    if (target === this.mode) {
      this.cancel();
      return;
    }
    if (this.pendingFor === target) return;
    this.cancel();
    this.pendingFor = target;
    this.timer = this.timers.setTimeout(() => {
      this.timer = null;
      this.pendingFor = null;
      this.set(target);
    }, target === "protected" ? PROTECT_AFTER_MS : RECOVER_AFTER_MS);
  }

  dispose(): void {
    this.cancel();
  }

  private cancel(): void {
    if (this.timer !== null) this.timers.clearTimeout(this.timer);
    this.timer = null;
    this.pendingFor = null;
  }

  private set(mode: PriorityMode): void {
    if (mode === this.mode) return;
    this.mode = mode;
    this.onChange(mode);
  }
}
