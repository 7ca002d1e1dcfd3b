// Background-tab policy of the microphone graph: the pre-roll of the heard
// path and the gate's mode follow the page's visibility and focus, with a
// short recovery after returning to the foreground.

export type PolicyMode = "foreground" | "background-active" | "resume-recovery";
export type BackgroundState = "foreground" | "hidden-tab" | "unfocused-window";

export const PRE_ROLL_MS: Record<PolicyMode, number> = { foreground: 16, "background-active": 30, "resume-recovery": 22 };
export const RECOVERY_MS = 1200;

type DelayParam = Pick<AudioParam, "value" | "cancelScheduledValues" | "setTargetAtTime">;

export type BackgroundPolicyDeps = {
  delayTime: DelayParam;
  context: Pick<BaseAudioContext, "currentTime"> & { resume?: () => Promise<void> };
  postToGate: (message: { type: "policy"; mode: PolicyMode; backgroundStateType: BackgroundState }) => void;
  doc?: Document;
  win?: Window;
};

export class BackgroundPolicy {
  mode: PolicyMode = "foreground";
  backgroundState: BackgroundState = "foreground";
  preRollMs = PRE_ROLL_MS.foreground;
  private recoveryTimer: ReturnType<typeof setTimeout> | null = null;
  private readonly doc: Document;
  private readonly win: Window;
  private installed = false;

  constructor(private readonly deps: BackgroundPolicyDeps) {
    this.doc = deps.doc ?? document;
    this.win = deps.win ?? window;
  }

  currentState(): BackgroundState {
    if (this.doc.hidden) return "hidden-tab";
    if (typeof this.doc.hasFocus === "function" && !this.doc.hasFocus()) return "unfocused-window";
    return "foreground";
  }

  install() {
    if (this.installed) return;
    this.installed = true;
    this.doc.addEventListener("visibilitychange", this.onVisibility);
    this.win.addEventListener("focus", this.onFocus);
    this.win.addEventListener("blur", this.onBlur);
    // A page that starts hidden gets no event telling it so.
    const state = this.currentState();
    this.apply(state === "hidden-tab" ? "background-active" : "foreground", state);
  }

  dispose() {
    this.cancelRecovery();
    if (!this.installed) return;
    this.installed = false;
    this.doc.removeEventListener("visibilitychange", this.onVisibility);
    this.win.removeEventListener("focus", this.onFocus);
    this.win.removeEventListener("blur", this.onBlur);
  }

  apply(mode: PolicyMode, state: BackgroundState) {
    this.mode = mode;
    this.backgroundState = state;
    this.preRollMs = PRE_ROLL_MS[mode];
    const { delayTime, context } = this.deps;
    const seconds = this.preRollMs / 1000;
    try {
      delayTime.cancelScheduledValues(context.currentTime);
      delayTime.setTargetAtTime(seconds, context.currentTime, 0.02);
    } catch {
      delayTime.value = seconds;
    }
    this.deps.postToGate({ type: "policy", mode, backgroundStateType: state });
  }

  private resumeContext() {
    try {
      this.deps.context.resume?.().catch(() => {});
    } catch {
      // resuming is best effort
    }
  }

  private cancelRecovery() {
    if (this.recoveryTimer !== null) clearTimeout(this.recoveryTimer);
    this.recoveryTimer = null;
  }

  private startRecovery() {
    this.cancelRecovery();
    this.apply("resume-recovery", "foreground");
    this.recoveryTimer = setTimeout(() => {
      this.recoveryTimer = null;
      // Recovery always ends: a page that came back visible but unfocused
      // goes on with the background policy.
      const state = this.currentState();
      this.apply(state === "foreground" ? "foreground" : "background-active", state);
    }, RECOVERY_MS);
  }

  private readonly onVisibility = () => {
    if (this.doc.hidden) {
      this.cancelRecovery();
      this.apply("background-active", "hidden-tab");
    } else {
      this.resumeContext();
      this.startRecovery();
    }
  };

  private readonly onFocus = () => {
    if (this.currentState() !== "foreground") return;
    this.resumeContext();
    this.startRecovery();
  };

  private readonly onBlur = () => {
    const state = this.currentState();
    if (state !== "foreground") this.apply("background-active", state);
  };
}
