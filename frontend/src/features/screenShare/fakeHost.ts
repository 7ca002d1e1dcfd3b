// A stand-in for the desktop program's bound host in unit tests: start-up,
// the screen-capture methods and the storage mirror. Each method answers
// from a small model of the capture service unless a test queued answers
// for it; queued answers replay in order and the last one repeats.
import type { HostObject } from "../../platform/types";
import {
  initialBridge,
  initialCapabilities,
  initialPublisher,
  initialSession,
  type BridgeState,
  type Capabilities,
  type PublisherState,
  type Session,
  type Source,
} from "./records";

// The host's own error texts while the publisher or bridge cannot go on yet.
export const HOST_NOT_READY = {
  publisher: "desktop native publisher is not ready",
  bridge: "desktop native publish bridge is not ready",
  noSession: "no active native desktop capture session",
} as const;

export type Step =
  | { answer: unknown }
  | { reject: string }
  | { run: (...args: any[]) => unknown };

export const answer = (value: unknown): Step => ({ answer: value });
export const reject = (message: string): Step => ({ reject: message });
export const run = (fn: (...args: any[]) => unknown): Step => ({ run: fn });

export function publisherRecord(patch: Partial<PublisherState> = {}): PublisherState {
  return { ...initialPublisher(), ...patch };
}

export const READY_PUBLISHER: Partial<PublisherState> = {
  state: "publishing",
  transportState: "connected",
  adapter: "windows-native-publisher",
  contextBound: true,
  roomBound: true,
  sessionBound: true,
  runtimeReady: true,
  videoEncodedReady: true,
  audioEncodedReady: true,
  readyToPublish: true,
};

// "not ready ×N, then ready": N rejections with the host's not-ready text
// (the panel then reads the state), then a ready publisher.
export function notReadyThenReady(times: number): Step[] {
  return [
    ...Array.from({ length: times }, () => reject(HOST_NOT_READY.publisher)),
    run((host: FakeHost) => host.setPublisherState(READY_PUBLISHER)),
  ];
}

export type FakeCall = { method: string; args: unknown[] };

export class FakeHost {
  readonly calls: FakeCall[] = [];
  readonly persistent = new Map<string, string>();
  readonly sessionStore = new Map<string, string>();
  inFlight = 0;
  maxInFlight = 0;
  // Every answer settles this many milliseconds later (0: without a timer).
  latencyMs = 0;
  liveKitUrl = "ws://127.0.0.1:7880";

  capabilities: Capabilities = {
    ...initialCapabilities(),
    adapter: "windows-native-desktop",
    ownPickerRecommended: true,
    nativeTransportReady: true,
    supportsSystemAudio: true,
    supportsWindowCapture: true,
    supportsDisplayCapture: true,
    supportsSourceThumbnails: true,
    sourceCatalogState: "ready",
    sourceCatalogCount: 2,
  };
  sources: Source[] = [
    fakeSource({ id: "window:1", label: "Редактор", kind: "window", appName: "editor" }),
    fakeSource({ id: "display:1", label: "Экран 1", kind: "display", displayName: "Монитор" }),
  ];
  session: Session = initialSession();
  bridge: BridgeState = initialBridge();
  publisher: PublisherState = initialPublisher();
  private readonly scripts = new Map<string, Step[]>();
  private readonly holds = new Map<string, Promise<void>>();
  private sessionCount = 0;
  readonly object: HostObject;

  constructor() {
    const methods: Record<string, (...args: any[]) => unknown> = {
      Bootstrap: () => ({
        platform: "windows",
        environment: "production",
        network: { liveKitUrl: this.liveKitUrl },
        persistent: Object.fromEntries(this.persistent),
        session: Object.fromEntries(this.sessionStore),
        pendingDeepLinks: [],
      }),
      PersistentSetItem: (key: string, value: string) => void this.persistent.set(key, value),
      PersistentRemoveItem: (key: string) => void this.persistent.delete(key),
      PersistentClear: () => this.persistent.clear(),
      SessionSetItem: (key: string, value: string) => void this.sessionStore.set(key, value),
      SessionRemoveItem: (key: string) => void this.sessionStore.delete(key),
      SessionClear: () => this.sessionStore.clear(),
      Log: () => undefined,
      GetDesktopScreenCaptureCapabilities: () => ({ ...this.capabilities }),
      ListDesktopScreenCaptureSources: () => this.sources.map((source) => ({ ...source })),
      ListScreenShareSources: () => this.sources.map((source) => ({ ...source })),
      StartDesktopScreenCapture: (request: Record<string, any>) => this.startCapture(request),
      UpdateDesktopScreenCaptureProfile: (request: Record<string, any>) => {
        this.session = {
          ...this.session,
          targetWidth: request.width,
          targetHeight: request.height,
          targetFrameRate: request.frameRate,
          targetBitrateKbps: request.bitrateKbps,
          contentHint: request.contentHint,
        };
        return { ...this.session };
      },
      StopDesktopScreenCapture: () => {
        this.session = { ...initialSession(), bootstrapStage: "stopped", publisherState: "stopped" };
        this.bridge = initialBridge();
        this.publisher = initialPublisher();
        return undefined;
      },
      GetDesktopScreenCaptureSession: () => ({ ...this.session }),
      PrepareDesktopScreenCapturePublishBridge: () => {
        if (!this.session.id) throw new Error(HOST_NOT_READY.noSession);
        this.bridge = { ...this.bridge, sessionId: this.session.id, state: "bridge-ready", roomBinding: "ready" };
        return { ...this.bridge };
      },
      GetDesktopScreenCapturePublishBridgeState: () => ({ ...this.bridge }),
      BindDesktopScreenCaptureRoom: (binding: Record<string, any>) => {
        this.bridge = {
          ...this.bridge,
          state: "room-bound-pending-publisher",
          roomBinding: "room-binding-ready",
          roomName: binding.roomName,
          serverName: binding.serverName,
          channelName: binding.channelName,
          connected: binding.connected,
        };
        return { ...this.bridge };
      },
      SetDesktopScreenCaptureNativePublishContext: (context: Record<string, any>) =>
        this.setPublisherState({ contextBound: true, liveKitUrl: context.liveKitUrl, roomName: context.roomName }),
      PrepareDesktopScreenCaptureNativePublisher: () => this.setPublisherState(READY_PUBLISHER),
      GetDesktopScreenCaptureNativePublisherState: () => ({ ...this.publisher }),
    };
    const object: Record<string, unknown> = {};
    for (const [method, fallback] of Object.entries(methods)) {
      object[method] = (...args: unknown[]) => this.call(method, args, fallback);
    }
    this.object = object as HostObject;
  }

  // Queues answers for a method; the last one repeats.
  replay(method: string, ...steps: Step[]) {
    this.scripts.set(method, [...steps]);
    return this;
  }

  // Holds the next call of a method until the returned function is called;
  // it then answers as it would have.
  hold(method: string): () => void {
    let release = () => {};
    this.holds.set(method, new Promise<void>((resolve) => (release = resolve)));
    return release;
  }

  // Records a call made elsewhere (the service) in the same order log.
  note(method: string, ...args: unknown[]) {
    this.calls.push({ method, args });
  }

  methods(): string[] {
    return this.calls.map((call) => call.method);
  }

  callsOf(method: string): FakeCall[] {
    return this.calls.filter((call) => call.method === method);
  }

  setPublisherState(patch: Partial<PublisherState>): PublisherState {
    this.publisher = { ...this.publisher, ...patch, sessionId: this.session.id };
    return { ...this.publisher };
  }

  // Makes this the host the page finds.
  install(target: Window = window) {
    (target as unknown as { vlhost: unknown }).vlhost = { app: { App: this.object } };
  }

  private startCapture(request: Record<string, any>): Session {
    const source = this.sources.find((entry) => entry.id === request.sourceId);
    if (!source) throw new Error("desktop capture source was not found in native source catalog");
    this.sessionCount += 1;
    this.session = {
      ...initialSession(),
      id: `desktop-capture:${this.sessionCount}`,
      sourceId: source.id,
      sourceLabel: source.label,
      sourceKind: source.kind,
      state: "bootstrapped",
      adapter: this.capabilities.adapter,
      includeAudio: !!request.includeAudio && source.supportsSystemAudio,
      startedAt: "2026-01-01T00:00:00Z",
      targetWidth: request.width,
      targetHeight: request.height,
      targetFrameRate: request.frameRate,
      targetBitrateKbps: request.bitrateKbps,
      contentHint: request.contentHint,
      bootstrapStage: "native-session-started",
      publisherState: "pending-bridge",
      nativeTransportReady: true,
    };
    this.bridge = { ...initialBridge(), sessionId: this.session.id, state: "capture-bootstrapped", roomBinding: "pending-room-binding" };
    this.publisher = { ...initialPublisher(), sessionId: this.session.id, sessionBound: true, state: "session-bound" };
    return { ...this.session };
  }

  private async call(method: string, args: unknown[], fallback: (...args: any[]) => unknown): Promise<unknown> {
    this.calls.push({ method, args });
    this.inFlight += 1;
    this.maxInFlight = Math.max(this.maxInFlight, this.inFlight);
    try {
      if (this.latencyMs > 0) await new Promise((resolve) => setTimeout(resolve, this.latencyMs));
      else await Promise.resolve();
      const held = this.holds.get(method);
      if (held) {
        this.holds.delete(method);
        await held;
      }
      const steps = this.scripts.get(method);
      const step = steps && steps.length > 0 ? (steps.length > 1 ? steps.shift()! : steps[0]) : null;
      if (!step) return fallback(...args);
      if ("reject" in step) throw new Error(step.reject);
      if ("run" in step) return step.run(this, ...args);
      return step.answer;
    } finally {
      this.inFlight -= 1;
    }
  }
}

export function fakeSource(patch: Partial<Source>): Source {
  return {
    id: "",
    label: "",
    kind: "window",
    thumbnailDataUrl: "",
    appName: "",
    displayName: "",
    supportsSystemAudio: true,
    requiresSystemPicker: false,
    available: true,
    unavailableReason: "",
    ...patch,
  };
}
