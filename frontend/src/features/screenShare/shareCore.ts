// What the screen-share panel's parts share: the panel state and its
// listeners, the page's dependencies, and the marks that tie a capture to
// this panel (its session, its voice channel, the generation that drops
// work an older share began).
import type { RouteCaller } from "../../service/api/client";
import type { CapturePort } from "./capturePort";
import type { PresetId } from "./presets";
import {
  initialBridge,
  initialCapabilities,
  initialPublisher,
  initialSession,
  type BridgeState,
  type Capabilities,
  type PublishContext,
  type PublisherState,
  type Session,
  type Source,
} from "./records";
import { isRecord } from "../../lib/decode";
import type { SourceCache, SourceTab } from "./sources";
import { blockReason, readVoiceRoom, type VoiceRoom, type VoiceRoute } from "./voiceRecord";

export type TimerId = ReturnType<typeof setTimeout>;

export type Timers = {
  now(): number;
  setTimeout(fn: () => void, ms: number): TimerId;
  clearTimeout(id: TimerId): void;
  setInterval(fn: () => void, ms: number): TimerId;
  clearInterval(id: TimerId): void;
};

// Looked up at each call, so test clocks that replace the globals apply.
export const pageTimers: Timers = {
  now: () => Date.now(),
  setTimeout: (fn, ms) => setTimeout(fn, ms),
  clearTimeout: (id) => clearTimeout(id),
  setInterval: (fn, ms) => setInterval(fn, ms),
  clearInterval: (id) => clearInterval(id),
};

export type PanelDeps = {
  host: CapturePort;
  // Calls the online service and resolves with the parsed answer; rejects
  // with an error carrying the service's message.
  service: RouteCaller;
  local: Pick<Storage, "getItem" | "setItem">;
  session: Pick<Storage, "getItem">;
  events: EventTarget;
  timers?: Timers;
  pageHidden?: () => boolean;
  pageProtocol?: () => string;
  runtimeLiveKitUrl?: () => string;
  screenHeights?: () => { available: number; inner: number };
  sourceCache?: SourceCache;
};

export type PanelState = {
  capabilities: Capabilities;
  session: Session;
  bridge: BridgeState;
  publisher: PublisherState;
  pickerOpen: boolean;
  loading: boolean;
  // Also set while a stop runs.
  starting: boolean;
  error: string;
  tab: SourceTab;
  sources: Source[];
  selectedSourceId: string;
  audioSwitch: boolean;
  preset: PresetId;
  customHeight: number;
  customFrameRate: number;
  settingsOpen: boolean;
};

// The panel before the host has said anything.
export function initialPanelState(): PanelState {
  return {
    capabilities: initialCapabilities(),
    session: initialSession(),
    bridge: initialBridge(),
    publisher: initialPublisher(),
    pickerOpen: false,
    loading: false,
    starting: false,
    error: "",
    tab: "applications",
    sources: [],
    selectedSourceId: "",
    audioSwitch: false,
    preset: "demo",
    customHeight: 720,
    customFrameRate: 30,
    settingsOpen: false,
  };
}

export function sessionActive(session: Session): boolean {
  return session.id !== "" && session.state !== "idle";
}

// Raised inside a start that a stop has overtaken; it ends the start quietly.
export class Superseded extends Error {}

export const first = (...values: Array<string | undefined>) => values.find((value) => !!value) ?? "";

export function detailOf(event: Event): Record<string, unknown> {
  const detail = (event as CustomEvent).detail;
  return isRecord(detail) ? detail : {};
}

export class ShareCore {
  s: PanelState;
  readonly timers: Timers;
  private readonly listeners = new Set<(state: PanelState) => void>();
  context: PublishContext | null = null;
  // The id of the capture session this panel started; empty while it runs
  // none. Only that session is polled, mirrored, re-profiled and stopped: a
  // capture someone else started on the host is left alone.
  ownSessionId = "";
  // The voice channel the panel's share publishes into, taken when it
  // starts; the voice record naming another room means the user moved on.
  shareRoute: VoiceRoute | null = null;
  // Whether the host reported a running capture that is not the panel's.
  foreignSession = false;
  // Bumped by every reset; work begun under an older value is dropped.
  generation = 0;
  startRunning = false;
  // The generation the running start works under: a stop bumps the
  // generation, and a start it overtook may still wait on a host call.
  startGeneration = -1;
  stopRunning = false;

  constructor(readonly deps: PanelDeps) {
    this.timers = deps.timers ?? pageTimers;
    this.s = initialPanelState();
  }

  subscribe(listener: (state: PanelState) => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  update(patch: Partial<PanelState>) {
    this.s = { ...this.s, ...patch };
    for (const listener of this.listeners) listener(this.s);
  }

  raise(name: string, detail: unknown) {
    this.deps.events.dispatchEvent(new CustomEvent(name, { detail }));
  }

  checkCurrent(generation: number) {
    if (generation !== this.generation) throw new Superseded();
  }

  sleep(ms: number): Promise<void> {
    return new Promise((resolve) => this.timers.setTimeout(resolve, ms));
  }

  voice(): VoiceRoom {
    return readVoiceRoom(this.deps.local);
  }

  blockReason(): string {
    return blockReason(this.deps.local, this.deps.session, this.voice().routePath);
  }

  // The host's own picker and transport are both ready: the panel takes the
  // voice room's share commands over.
  takesOver(): boolean {
    const c = this.s.capabilities;
    return c.nativeTransportReady && c.ownPickerRecommended;
  }
}
