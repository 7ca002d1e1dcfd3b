// The page's one door to the desktop program: every bound method wrapped
// under its lower-camel name, served by the host when one is bound and by the
// browser fallback otherwise (also for a method this host does not offer).
import { browserFallbackHost, fallbackBootstrapRecord } from "./browserFallbackHost";
import type {
  DesktopScreenCaptureCapabilities,
  DesktopScreenCaptureNativePublishContext,
  DesktopScreenCaptureNativePublisherCapabilities,
  DesktopScreenCaptureNativePublisherState,
  DesktopScreenCapturePublishBridgeCapabilities,
  DesktopScreenCapturePublishBridgeState,
  DesktopScreenCaptureRoomBinding,
  DesktopScreenCaptureSession,
  DesktopScreenCaptureStartRequest,
  ScreenShareSource,
} from "./captureRecords";
import { BROWSER_MODE, SHELL_MODE, knownHostObject, lookUpHostNow, waitForHost } from "./hostLookup";
import type {
  BootstrapPayload,
  FileDialogOptions,
  HostMethodName,
  LogEntry,
  NativeHTTPRequest,
  NativeHTTPResponse,
  NotificationRequest,
  UpdateState,
  WindowStateInput,
} from "./types";

let lookupDone = false;

function callHost(method: HostMethodName, args: unknown[]): Promise<any> {
  const host = knownHostObject() ?? lookUpHostNow();
  const fn = host?.[method];
  if (typeof fn === "function") return fn.apply(host, args);
  const fallback = browserFallbackHost[method];
  if (typeof fallback === "function") return fallback.apply(browserFallbackHost, args);
  return Promise.reject(new Error(`host method ${method} is unavailable`));
}

function wrap<Args extends unknown[], Result = unknown>(method: HostMethodName) {
  return (...args: Args): Promise<Result> => callHost(method, args);
}

type ShellRuntime = Partial<Record<string, (...args: unknown[]) => Promise<unknown>>>;

export function shellRuntime(): ShellRuntime | null {
  if (typeof window === "undefined") return null;
  const runtime = (window as { vlruntime?: ShellRuntime }).vlruntime;
  return runtime && typeof runtime === "object" ? runtime : null;
}

function isEmptyRecord(value: unknown): boolean {
  return value === null || value === undefined || (typeof value === "object" && Object.keys(value).length === 0);
}

export const desktopBridge = {
  get mode(): string {
    return knownHostObject() ? SHELL_MODE : BROWSER_MODE;
  },
  get hasBindings(): boolean {
    return this.mode === SHELL_MODE;
  },

  async bootstrap(): Promise<BootstrapPayload> {
    if (!lookupDone) {
      await waitForHost();
      lookupDone = true;
    }
    const record = (await callHost("Bootstrap", [])) as BootstrapPayload | null;
    return isEmptyRecord(record) ? fallbackBootstrapRecord() : (record as BootstrapPayload);
  },

  doHTTPRequest: wrap<[NativeHTTPRequest], NativeHTTPResponse>("DoHTTPRequest"),
  persistentSetItem: wrap<[string, string], void>("PersistentSetItem"),
  persistentRemoveItem: wrap<[string], void>("PersistentRemoveItem"),
  persistentClear: wrap<[], void>("PersistentClear"),
  sessionSetItem: wrap<[string, string], void>("SessionSetItem"),
  sessionRemoveItem: wrap<[string], void>("SessionRemoveItem"),
  sessionClear: wrap<[], void>("SessionClear"),
  openExternalURL: wrap<[string], void>("OpenExternalURL"),
  openPath: wrap<[string], void>("OpenPath"),
  revealPath: wrap<[string], void>("RevealPath"),
  openFileDialog: wrap<[FileDialogOptions], string>("OpenFileDialog"),
  openDirectoryDialog: wrap<[string], string>("OpenDirectoryDialog"),
  showNotification: wrap<[NotificationRequest], void>("ShowNotification"),
  log: wrap<[LogEntry], void>("Log"),
  persistWindowState: wrap<[WindowStateInput], void>("PersistWindowState"),
  minimiseToTray: wrap<[], void>("MinimiseToTray"),
  minimiseWindow: wrap<[], void>("MinimiseWindow"),
  toggleMaximiseWindow: wrap<[], void>("ToggleMaximiseWindow"),
  showMainWindow: wrap<[], void>("ShowMainWindow"),
  quitApp: wrap<[], void>("QuitApp"),
  setLaunchOnStartup: wrap<[boolean], void>("SetLaunchOnStartup"),
  getLaunchOnStartup: wrap<[], boolean>("GetLaunchOnStartup"),
  resolveAppLink: wrap<[string], string>("ResolveAppLink"),
  listScreenShareSources: wrap<[], ScreenShareSource[]>("ListScreenShareSources"),
  getDesktopScreenCaptureCapabilities: wrap<[], DesktopScreenCaptureCapabilities>("GetDesktopScreenCaptureCapabilities"),
  listDesktopScreenCaptureSources: wrap<[], ScreenShareSource[]>("ListDesktopScreenCaptureSources"),
  startDesktopScreenCapture: wrap<[DesktopScreenCaptureStartRequest], DesktopScreenCaptureSession>(
    "StartDesktopScreenCapture",
  ),
  updateDesktopScreenCaptureProfile: wrap<[DesktopScreenCaptureStartRequest], DesktopScreenCaptureSession>(
    "UpdateDesktopScreenCaptureProfile",
  ),
  stopDesktopScreenCapture: wrap<[], void>("StopDesktopScreenCapture"),
  getDesktopScreenCaptureSession: wrap<[], DesktopScreenCaptureSession>("GetDesktopScreenCaptureSession"),
  getDesktopScreenCapturePublishBridgeCapabilities: wrap<[], DesktopScreenCapturePublishBridgeCapabilities>(
    "GetDesktopScreenCapturePublishBridgeCapabilities",
  ),
  prepareDesktopScreenCapturePublishBridge: wrap<[], DesktopScreenCapturePublishBridgeState>(
    "PrepareDesktopScreenCapturePublishBridge",
  ),
  getDesktopScreenCapturePublishBridgeState: wrap<[], DesktopScreenCapturePublishBridgeState>(
    "GetDesktopScreenCapturePublishBridgeState",
  ),
  bindDesktopScreenCaptureRoom: wrap<[DesktopScreenCaptureRoomBinding], DesktopScreenCapturePublishBridgeState>(
    "BindDesktopScreenCaptureRoom",
  ),
  getDesktopScreenCaptureNativePublisherCapabilities: wrap<[], DesktopScreenCaptureNativePublisherCapabilities>(
    "GetDesktopScreenCaptureNativePublisherCapabilities",
  ),
  setDesktopScreenCaptureNativePublishContext: wrap<
    [DesktopScreenCaptureNativePublishContext],
    DesktopScreenCaptureNativePublisherState
  >("SetDesktopScreenCaptureNativePublishContext"),
  prepareDesktopScreenCaptureNativePublisher: wrap<[], DesktopScreenCaptureNativePublisherState>(
    "PrepareDesktopScreenCaptureNativePublisher",
  ),
  getDesktopScreenCaptureNativePublisherState: wrap<[], DesktopScreenCaptureNativePublisherState>(
    "GetDesktopScreenCaptureNativePublisherState",
  ),
  getUpdateState: wrap<[], UpdateState>("GetUpdateState"),
  checkForUpdates: wrap<[], UpdateState>("CheckForUpdates"),
  downloadUpdate: wrap<[], UpdateState>("DownloadUpdate"),
  restartAndUpdate: wrap<[], UpdateState>("RestartAndUpdate"),
  setCommunicationActivity: wrap<[boolean], void>("SetCommunicationActivity"),

  // The shell's title bar: "dark", "light", anything else the system's.
  async setWindowTheme(theme: string): Promise<void> {
    if (!this.hasBindings) return;
    const runtime = shellRuntime();
    const name =
      theme === "dark" ? "WindowSetDarkTheme" : theme === "light" ? "WindowSetLightTheme" : "WindowSetSystemDefaultTheme";
    try {
      await runtime?.[name]?.();
    } catch {
      // a title bar that keeps its theme is harmless
    }
  },
};

export type DesktopBridge = typeof desktopBridge;

// Forgets the finished lookup (tests).
export function resetDesktopBridge() {
  lookupDone = false;
}
