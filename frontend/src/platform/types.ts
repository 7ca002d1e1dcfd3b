// Records that cross between the page and the desktop program's bound host.

export type NetworkConfig = {
  apiBaseUrl: string;
  wsBaseUrl: string;
  mediaBaseUrl: string;
  liveKitUrl: string;
  publicOrigin: string;
  updaterFeedURL: string;
  smartCaptchaSiteKey: string;
  smartCaptchaScriptURL: string;
  turnHost: string;
  turnUsername: string;
  turnCredential: string;
  turnTLS: boolean;
  liveKitCustomICE: boolean;
};

export type WindowState = {
  x: number;
  y: number;
  width: number;
  height: number;
  maximised: boolean;
  fullscreen: boolean;
  updatedAt?: string;
};

export type UpdateState = {
  enabled: boolean;
  checking: boolean;
  feedURL: string;
  updateAvailable: boolean;
  downloading: boolean;
  downloaded: boolean;
  restartPending: boolean;
  communicationBusy: boolean;
  adapter: string;
  currentVersion: string;
  latestVersion: string;
  notes: string;
  packageURL: string;
  packagePath: string;
  lastCheckedAt: string;
  lastDownloadedAt: string;
  lastAction: string;
  lastError: string;
  todo: string[];
  [key: string]: unknown;
};

export type BootstrapPayload = {
  appVersion: string;
  appCommit: string;
  appBuildTime: string;
  platform: string;
  environment: string;
  network: NetworkConfig;
  appDataDir: string;
  logFile: string;
  persistent: Record<string, string>;
  session: Record<string, string>;
  window: WindowState;
  launchOnStartup: boolean;
  pendingDeepLinks: string[] | null;
  updateState: UpdateState;
  todo: Record<string, string[]>;
};

export type RuntimeRecord = {
  platform: string;
  environment: string;
  network: NetworkConfig;
  appVersion: string;
  appCommit: string;
  appBuildTime: string;
  launchOnStartup: boolean;
  todo: Record<string, string[]>;
};

export type LogLevel = "debug" | "info" | "warn" | "error";

export type LogEntry = { level: string; message: string; context: string };
export type NotificationRequest = { title: string; body: string; category: string };
export type WindowStateInput = Omit<WindowState, "updatedAt">;
export type FileDialogOptions = {
  title: string;
  defaultFilename: string;
  defaultDirectory: string;
  filters: string[];
};

export type NativeHTTPRequest = {
  url: string;
  method: string;
  headers: Record<string, string>;
  bodyBase64: string;
  timeoutMs: number;
};
export type NativeHTTPResponse = {
  url: string;
  status: number;
  headers: Record<string, string[]>;
  bodyBase64: string;
};

// The bound methods, by the host's own names. Every method answers with a
// promise; a missing method means the host does not offer it. hostMethods.json
// lists them with their record keys; tests hold the bridge, the fallback and
// the desktop program to that list.
export type HostMethodName =
  | "Bootstrap"
  | "DoHTTPRequest"
  | "PersistentSetItem"
  | "PersistentRemoveItem"
  | "PersistentClear"
  | "SessionSetItem"
  | "SessionRemoveItem"
  | "SessionClear"
  | "OpenExternalURL"
  | "OpenPath"
  | "RevealPath"
  | "OpenFileDialog"
  | "OpenDirectoryDialog"
  | "ShowNotification"
  | "Log"
  | "PersistWindowState"
  | "MinimiseToTray"
  | "MinimiseWindow"
  | "ToggleMaximiseWindow"
  | "ShowMainWindow"
  | "QuitApp"
  | "SetLaunchOnStartup"
  | "GetLaunchOnStartup"
  | "ResolveAppLink"
  | "ListScreenShareSources"
  | "GetDesktopScreenCaptureCapabilities"
  | "ListDesktopScreenCaptureSources"
  | "StartDesktopScreenCapture"
  | "UpdateDesktopScreenCaptureProfile"
  | "StopDesktopScreenCapture"
  | "GetDesktopScreenCaptureSession"
  | "GetDesktopScreenCapturePublishBridgeCapabilities"
  | "PrepareDesktopScreenCapturePublishBridge"
  | "GetDesktopScreenCapturePublishBridgeState"
  | "BindDesktopScreenCaptureRoom"
  | "GetDesktopScreenCaptureNativePublisherCapabilities"
  | "SetDesktopScreenCaptureNativePublishContext"
  | "PrepareDesktopScreenCaptureNativePublisher"
  | "GetDesktopScreenCaptureNativePublisherState"
  | "GetUpdateState"
  | "CheckForUpdates"
  | "DownloadUpdate"
  | "RestartAndUpdate"
  | "SetCommunicationActivity";

export type HostFunction = (...args: any[]) => Promise<any>;
export type HostObject = Partial<Record<HostMethodName, HostFunction>> & Record<string, unknown>;
