// The built-in host the page uses when it runs without the desktop program
// (a plain browser or a development server). It never calls the host; every
// native feature reports itself unsupported.
import {
  initialCapabilities,
  initialPublisher,
  type DesktopScreenCaptureNativePublishContext,
  type DesktopScreenCaptureRoomBinding,
  type DesktopScreenCaptureStartRequest,
} from "./captureRecords";
import {
  DEFAULT_APP_BUILD_TIME,
  DEFAULT_APP_COMMIT,
  DEFAULT_APP_VERSION,
  DEFAULT_ENVIRONMENT,
  defaultNetwork,
  emptyUpdateState,
} from "./runtimeDefaults";
import type { BootstrapPayload, HostObject, LogEntry, NotificationRequest, UpdateState, WindowState } from "./types";

// The web view's own storage, captured before the page replaces it, so the
// fallback can write through to it and a reload keeps what the page stored.
function nativeStorage(kind: "localStorage" | "sessionStorage"): Storage | null {
  try {
    return typeof window === "undefined" ? null : window[kind];
  } catch {
    return null;
  }
}

function snapshot(storage: Storage | null): Record<string, string> {
  const out: Record<string, string> = {};
  if (!storage) return out;
  try {
    for (let i = 0; i < storage.length; i++) {
      const key = storage.key(i);
      if (key === null) continue;
      const value = storage.getItem(key);
      if (typeof value === "string") out[key] = value;
    }
  } catch {
    // unreadable storage: start empty
  }
  return out;
}

function writeThrough(storage: Storage | null, change: (s: Storage) => void) {
  if (!storage) return;
  try {
    change(storage);
  } catch {
    // full or refused storage: the page's own copy still holds the value
  }
}

const NATIVE_FEATURES_TODO = "Native desktop features need the Velmora desktop shell.";

type FallbackState = {
  persistent: Record<string, string>;
  session: Record<string, string>;
  launchOnStartup: boolean;
  communicationBusy: boolean;
  update: UpdateState;
};

let nativeLocal: Storage | null = null;
let nativeSession: Storage | null = null;
let state: FallbackState;

function freshUpdateState(): UpdateState {
  return {
    ...emptyUpdateState(),
    adapter: "browser-fallback",
    currentVersion: "1.0.3",
    notes: "The page runs in the browser fallback: the desktop host bindings are unavailable.",
    lastAction: "idle",
    todo: [NATIVE_FEATURES_TODO],
  };
}

// The browser's own local storage as it was before the page replaced it.
export function browserLocalStorage(): Storage | null {
  return nativeLocal;
}

// Reads the web view's storage again; the module does this once when it loads.
export function resetBrowserFallbackState() {
  nativeLocal = nativeStorage("localStorage");
  nativeSession = nativeStorage("sessionStorage");
  state = {
    persistent: snapshot(nativeLocal),
    session: snapshot(nativeSession),
    launchOnStartup: false,
    communicationBusy: false,
    update: freshUpdateState(),
  };
}
resetBrowserFallbackState();

export function browserWindowState(): WindowState {
  const w = typeof window === "undefined" ? undefined : window;
  return {
    x: w?.screenX ?? 0,
    y: w?.screenY ?? 0,
    width: w?.outerWidth ?? 0,
    height: w?.outerHeight ?? 0,
    maximised: false,
    fullscreen: typeof document !== "undefined" && !!document.fullscreenElement,
  };
}

function pageOrigin(): string {
  try {
    const origin = window.location.origin;
    return origin && origin !== "null" ? origin : "";
  } catch {
    return "";
  }
}

function updateWithBusy(): UpdateState {
  return { ...state.update, communicationBusy: state.communicationBusy, todo: [...state.update.todo] };
}

export function fallbackBootstrapRecord(): BootstrapPayload {
  const network = defaultNetwork();
  if (!network.publicOrigin.trim()) network.publicOrigin = pageOrigin();
  return {
    appVersion: DEFAULT_APP_VERSION,
    appCommit: DEFAULT_APP_COMMIT,
    appBuildTime: DEFAULT_APP_BUILD_TIME,
    platform: "browser",
    environment: DEFAULT_ENVIRONMENT || "development",
    network,
    appDataDir: "",
    logFile: "",
    persistent: { ...state.persistent },
    session: { ...state.session },
    window: browserWindowState(),
    launchOnStartup: state.launchOnStartup,
    pendingDeepLinks: [],
    updateState: updateWithBusy(),
    todo: {
      environment: ["Browser fallback uses desktop env-backed runtime config when available."],
      updater: [...state.update.todo],
      runtime: ["Native features become available inside the Velmora desktop shell."],
    },
  };
}

// Opens http and https links only: anything else could run script in the
// page's own context or hand a local file to the browser.
function openInNewContext(target: unknown) {
  const text = String(target ?? "").trim();
  if (!text) return;
  let url: URL;
  try {
    url = new URL(text, window.location.href);
  } catch {
    throw new Error(`unsupported link: ${text}`);
  }
  if (url.protocol !== "http:" && url.protocol !== "https:") {
    throw new Error(`unsupported link scheme: ${url.protocol.replace(/:$/, "")}`);
  }
  window.open(url.toString(), "_blank", "noopener,noreferrer");
}

async function showBrowserNotification(request: NotificationRequest) {
  if (typeof Notification === "undefined") return;
  const show = () => new Notification(request?.title || "Velmora", { body: request?.body ?? "" });
  if (Notification.permission === "granted") {
    show();
    return;
  }
  if (Notification.permission !== "denied") {
    const answer = await Notification.requestPermission();
    if (answer === "granted") show();
  }
}

const UNAVAILABLE_CAPTURE = "Native desktop capture is unavailable in browser fallback mode.";
const UNAVAILABLE_BRIDGE = "Desktop native publish bridge is unavailable in browser fallback mode.";
const UNAVAILABLE_PUBLISHER = "Desktop native publisher is unavailable in browser fallback mode.";
const SHELL_TODO = "Run the page inside the Velmora desktop shell for native screen capture.";

function captureSession(request: DesktopScreenCaptureStartRequest | null, idle: boolean) {
  return {
    id: "",
    sourceId: idle ? "" : String(request?.sourceId ?? ""),
    sourceLabel: "",
    sourceKind: "",
    state: idle ? "idle" : "unsupported",
    mode: "browser-system-picker",
    adapter: "browser-fallback",
    includeAudio: idle ? false : !!request?.includeAudio,
    startedAt: "",
    targetWidth: idle ? 0 : Number(request?.width ?? 0),
    targetHeight: idle ? 0 : Number(request?.height ?? 0),
    targetFrameRate: idle ? 0 : Number(request?.frameRate ?? 0),
    targetBitrateKbps: idle ? 0 : Number(request?.bitrateKbps ?? 0),
    contentHint: idle ? "" : String(request?.contentHint ?? ""),
    bootstrapStage: idle ? "idle" : "browser-fallback",
    publisherState: idle ? "idle" : "not-started",
    lastError: idle ? "" : UNAVAILABLE_CAPTURE,
    nativeTransportReady: false,
    requiresBrowserFallback: true,
  };
}

function bridgeState(binding: DesktopScreenCaptureRoomBinding | null, idle: boolean, connected: boolean) {
  return {
    sessionId: "",
    state: idle ? "idle" : "unsupported",
    transport: "browser-fallback",
    roomBinding: "none",
    roomName: String(binding?.roomName ?? ""),
    serverName: String(binding?.serverName ?? ""),
    channelName: String(binding?.channelName ?? ""),
    connected,
    lastError: idle ? "" : UNAVAILABLE_BRIDGE,
    requiresWebFlow: true,
  };
}

function publisherState(context: DesktopScreenCaptureNativePublishContext | null, idle: boolean) {
  const word = idle ? "idle" : "unsupported";
  return {
    ...initialPublisher(),
    state: word,
    adapter: "browser-fallback-native-publisher",
    transportState: word,
    roomName: String(context?.roomName ?? ""),
    liveKitUrl: String(context?.liveKitUrl ?? ""),
    lastError: idle ? "" : UNAVAILABLE_PUBLISHER,
    // Fields only the fallback answers with.
    lastVideoWidth: 0,
    lastVideoHeight: 0,
    lastVideoStride: 0,
    debugVideoGeometry: "",
    debugAudioPath: "",
  };
}

function browserPickerSource(id: string, label: string, kind: string, displayName: string) {
  return {
    id,
    label,
    kind,
    thumbnailDataUrl: "",
    appName: "Browser/System Picker",
    displayName,
    supportsSystemAudio: true,
    requiresSystemPicker: true,
    available: true,
    unavailableReason: "",
  };
}

function resolveAppLink(link: unknown): string {
  const text = String(link ?? "");
  try {
    const url = new URL(text);
    if (url.protocol === "velmora:") {
      return "/" + url.pathname.replace(/^\/+/, "");
    }
  } catch {
    // not a URL: handed back unchanged
  }
  return text;
}

export const browserFallbackHost: HostObject = {
  async Bootstrap() {
    return fallbackBootstrapRecord();
  },
  async DoHTTPRequest() {
    throw new Error("Native HTTP bridge is unavailable in browser fallback mode");
  },
  async PersistentSetItem(key: unknown, value: unknown) {
    state.persistent[String(key)] = String(value);
    writeThrough(nativeLocal, (s) => s.setItem(String(key), String(value)));
  },
  async PersistentRemoveItem(key: unknown) {
    delete state.persistent[String(key)];
    writeThrough(nativeLocal, (s) => s.removeItem(String(key)));
  },
  async PersistentClear() {
    state.persistent = {};
    writeThrough(nativeLocal, (s) => s.clear());
  },
  async SessionSetItem(key: unknown, value: unknown) {
    state.session[String(key)] = String(value);
    writeThrough(nativeSession, (s) => s.setItem(String(key), String(value)));
  },
  async SessionRemoveItem(key: unknown) {
    delete state.session[String(key)];
    writeThrough(nativeSession, (s) => s.removeItem(String(key)));
  },
  async SessionClear() {
    state.session = {};
    writeThrough(nativeSession, (s) => s.clear());
  },
  async OpenExternalURL(url: unknown) {
    openInNewContext(url);
  },
  async OpenPath(path: unknown) {
    openInNewContext(path);
  },
  async RevealPath(path: unknown) {
    openInNewContext(path);
  },
  async OpenFileDialog() {
    return "";
  },
  async OpenDirectoryDialog() {
    return "";
  },
  async ShowNotification(request: NotificationRequest) {
    await showBrowserNotification(request);
  },
  async Log(entry: LogEntry) {
    const level = String(entry?.level ?? "").trim().toLowerCase();
    const prefix = `[desktop:${entry?.context || "runtime"}]`;
    if (level === "error") console.error(prefix, entry?.message);
    else if (level === "warn") console.warn(prefix, entry?.message);
  },
  async PersistWindowState() {},
  async MinimiseToTray() {},
  async MinimiseWindow() {},
  async ToggleMaximiseWindow() {},
  async ShowMainWindow() {
    window.focus();
  },
  async QuitApp() {
    window.close();
  },
  async SetLaunchOnStartup(enabled: unknown) {
    state.launchOnStartup = !!enabled;
  },
  async GetLaunchOnStartup() {
    return state.launchOnStartup;
  },
  async ResolveAppLink(link: unknown) {
    return resolveAppLink(link);
  },
  async ListScreenShareSources() {
    return [
      browserPickerSource(
        "browser-native:applications",
        "Окна и приложения",
        "application",
        "Системный выбор окон и приложений",
      ),
      browserPickerSource("browser-native:screen", "Весь экран", "screen", "Системный выбор экрана и мониторов"),
    ];
  },
  async GetDesktopScreenCaptureCapabilities() {
    return {
      ...initialCapabilities(),
      adapter: "browser-fallback",
      sourceCatalogState: "unsupported",
      notes: ["Native desktop screen capture is unavailable in browser fallback mode."],
      todo: [SHELL_TODO],
    };
  },
  async ListDesktopScreenCaptureSources() {
    return [];
  },
  async StartDesktopScreenCapture(request: DesktopScreenCaptureStartRequest) {
    return captureSession(request, false);
  },
  async UpdateDesktopScreenCaptureProfile(request: DesktopScreenCaptureStartRequest) {
    return captureSession(request, false);
  },
  async StopDesktopScreenCapture() {},
  async GetDesktopScreenCaptureSession() {
    return captureSession(null, true);
  },
  async GetDesktopScreenCapturePublishBridgeCapabilities() {
    return {
      adapter: "browser-fallback-publish-bridge",
      ready: false,
      requiresRoomBridge: true,
      notes: ["Publish bridge is unavailable in browser fallback mode."],
      todo: [SHELL_TODO],
    };
  },
  async PrepareDesktopScreenCapturePublishBridge() {
    return bridgeState(null, false, false);
  },
  async GetDesktopScreenCapturePublishBridgeState() {
    return bridgeState(null, true, false);
  },
  async BindDesktopScreenCaptureRoom(binding: DesktopScreenCaptureRoomBinding) {
    return bridgeState(binding, false, !!binding?.connected);
  },
  async GetDesktopScreenCaptureNativePublisherCapabilities() {
    return {
      adapter: "browser-fallback-native-publisher",
      ready: false,
      acceptsLiveKitTokens: false,
      requiresNativeFrameFeed: true,
      requiresAudioBridge: true,
      notes: ["Desktop native publisher is unavailable in browser fallback mode."],
      todo: [SHELL_TODO],
    };
  },
  async SetDesktopScreenCaptureNativePublishContext(context: DesktopScreenCaptureNativePublishContext) {
    return publisherState(context, false);
  },
  async PrepareDesktopScreenCaptureNativePublisher() {
    return publisherState(null, false);
  },
  async GetDesktopScreenCaptureNativePublisherState() {
    return publisherState(null, true);
  },
  async GetUpdateState() {
    return updateWithBusy();
  },
  async CheckForUpdates() {
    return { ...updateWithBusy(), checking: false };
  },
  async DownloadUpdate() {
    return updateWithBusy();
  },
  async RestartAndUpdate() {
    return { ...updateWithBusy(), restartPending: false };
  },
  async SetCommunicationActivity(busy: unknown) {
    state.communicationBusy = !!busy;
    state.update.communicationBusy = !!busy;
  },
};
