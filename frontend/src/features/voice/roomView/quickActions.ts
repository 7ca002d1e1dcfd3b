// The focused view's quick actions: shown on pointer movement, hidden once
// the pointer has rested for 2000 ms. The timers are handed in so tests can
// drive the clock.
export const QUICK_ACTIONS_IDLE_MS = 2000;

export type IdleTimers = {
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
};

export const pageIdleTimers: IdleTimers = {
  setTimeout: (fn, ms) => setTimeout(fn, ms),
  clearTimeout: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
};

export class QuickActionsVisibility {
  private visible = false;
  private timer: unknown = null;

  constructor(
    private readonly onChange: (visible: boolean) => void,
    private readonly timers: IdleTimers = pageIdleTimers,
  ) {}

  get shown(): boolean {
    return this.visible;
  }

  // Pointer movement: show, and hide again after the rest period.
  poke(): void {
    this.cancel();
    this.set(true);
    this.timer = this.timers.setTimeout(() => {
      this.timer = null;
      this.set(false);
    }, QUICK_ACTIONS_IDLE_MS);
  }

  stop(): void {
    this.cancel();
    this.set(false);
  }

  private cancel() {
    if (this.timer !== null) this.timers.clearTimeout(this.timer);
    this.timer = null;
  }

  private set(visible: boolean) {
    if (visible === this.visible) return;
    this.visible = visible;
    this.onChange(visible);
  }
}

// Closes a popup on a pointer press outside every element it counts as its
// own (the popup and the button that opened it). Returns the unsubscribe.
export function closeOnOutsidePress(doc: Document, inside: () => Array<Element | null | undefined>, close: () => void): () => void {
  const onPress = (event: Event) => {
    const target = event.target as Node | null;
    if (target && inside().some((el) => el?.contains(target))) return;
    close();
  };
  doc.addEventListener("pointerdown", onPress, true);
  return () => doc.removeEventListener("pointerdown", onPress, true);
}
