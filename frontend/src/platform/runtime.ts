// The page globals the rest of the interface reads: the runtime record and
// the adapters over the desktop bridge.
import { desktopBridge } from "./desktopBridge";
import type { BootstrapPayload, RuntimeRecord } from "./types";
import { persistWindowState } from "./windowState";

declare global {
  interface Window {
    __VL_DESKTOP_RUNTIME__?: RuntimeRecord;
    __VL_DESKTOP_ADAPTERS__?: DesktopAdapters;
    __VL_DESKTOP_STARTUP_COMPLETE__?: boolean;
    __VL_DESKTOP_GLOBAL_STARTUP_DIAGNOSTICS__?: boolean;
    __VL_DESKTOP_WINDOW_STATE_MONITOR__?: boolean;
    __VL_DESKTOP_NETWORK_GUARDS__?: boolean;
    __VL_DESKTOP_ASSET_URL_GUARDS__?: boolean;
  }
}

export function runtimeRecordFrom(record: BootstrapPayload): RuntimeRecord {
  return {
    platform: record.platform,
    environment: record.environment,
    network: { ...record.network },
    appVersion: record.appVersion,
    appCommit: record.appCommit,
    appBuildTime: record.appBuildTime,
    launchOnStartup: record.launchOnStartup,
    todo: record.todo,
  };
}

export function currentRuntime(): RuntimeRecord | undefined {
  return typeof window === "undefined" ? undefined : window.__VL_DESKTOP_RUNTIME__;
}

const NOTIFICATION_WINDOW_MS = 5000;
const recentNotifications = new Map<string, number>();

function preferredStatusIsDnd(): boolean {
  try {
    return (window.localStorage.getItem("vl:user:preferredStatus") ?? "").trim().toLowerCase() === "dnd";
  } catch {
    return false;
  }
}

// Shows a notification unless it is empty, the user asked not to be
// disturbed, or the same one was shown within the last 5 seconds.
export async function notify(title: string, body: string, category = "default", now = Date.now()): Promise<void> {
  const t = String(title ?? "").trim();
  const b = String(body ?? "").trim();
  const c = String(category ?? "").trim() || "default";
  if (!t && !b) return;
  if (preferredStatusIsDnd()) return;
  for (const [key, at] of recentNotifications) {
    if (now - at > NOTIFICATION_WINDOW_MS) recentNotifications.delete(key);
  }
  const key = `${c}::${t}::${b}`;
  const shownAt = recentNotifications.get(key);
  if (shownAt !== undefined && now - shownAt < NOTIFICATION_WINDOW_MS) return;
  recentNotifications.set(key, now);
  await desktopBridge.showNotification({ title: t, body: b, category: c });
}

export function resetNotificationMemory() {
  recentNotifications.clear();
}

function storageAdapter(storage: () => Storage) {
  return {
    get: (key: string) => storage().getItem(key),
    set: (key: string, value: string) => storage().setItem(key, value),
    remove: (key: string) => storage().removeItem(key),
    clear: () => storage().clear(),
  };
}

export function makeAdapters(runtime: RuntimeRecord) {
  const b = desktopBridge;
  return {
    storageAdapter: storageAdapter(() => window.localStorage),
    sessionAdapter: storageAdapter(() => window.sessionStorage),
    notificationsAdapter: { notify: (title: string, body: string, category = "default") => notify(title, body, category) },
    fileAdapter: {
      openFileDialog: b.openFileDialog,
      openDirectoryDialog: b.openDirectoryDialog,
      open: b.openPath,
      reveal: b.revealPath,
    },
    linksAdapter: { openExternal: b.openExternalURL, resolveAppLink: b.resolveAppLink },
    windowAdapter: {
      persistState: persistWindowState,
      minimiseToTray: b.minimiseToTray,
      showMainWindow: b.showMainWindow,
    },
    loggingAdapter: {
      debug: (_message: string, _context?: string) => {},
      info: (_message: string, _context?: string) => {},
      warn: (message: string, context = "desktop") => b.log({ level: "warn", message, context }).catch(() => {}),
      error: (message: string, context = "desktop") => b.log({ level: "error", message, context }).catch(() => {}),
    },
    runtimeAdapter: runtime,
    screenShareAdapter: {
      listSources: b.listScreenShareSources,
      getDisplayMedia: (constraints?: DisplayMediaStreamOptions) => navigator.mediaDevices.getDisplayMedia(constraints),
    },
    nativeScreenCaptureAdapter: {
      getCapabilities: b.getDesktopScreenCaptureCapabilities,
      listSources: b.listDesktopScreenCaptureSources,
      startCapture: b.startDesktopScreenCapture,
      updateProfile: b.updateDesktopScreenCaptureProfile,
      stopCapture: b.stopDesktopScreenCapture,
      getSession: b.getDesktopScreenCaptureSession,
    },
    nativeScreenPublishBridgeAdapter: {
      getCapabilities: b.getDesktopScreenCapturePublishBridgeCapabilities,
      prepare: b.prepareDesktopScreenCapturePublishBridge,
      getState: b.getDesktopScreenCapturePublishBridgeState,
      bindRoom: b.bindDesktopScreenCaptureRoom,
    },
    nativeScreenPublisherAdapter: {
      getCapabilities: b.getDesktopScreenCaptureNativePublisherCapabilities,
      setContext: b.setDesktopScreenCaptureNativePublishContext,
      prepare: b.prepareDesktopScreenCaptureNativePublisher,
      getState: b.getDesktopScreenCaptureNativePublisherState,
    },
    updaterAdapter: {
      getState: b.getUpdateState,
      check: b.checkForUpdates,
      download: b.downloadUpdate,
      restartAndUpdate: b.restartAndUpdate,
      setCommunicationActivity: b.setCommunicationActivity,
    },
  };
}

export type DesktopAdapters = ReturnType<typeof makeAdapters>;

export function publishRuntime(record: BootstrapPayload): RuntimeRecord {
  const runtime = runtimeRecordFrom(record);
  window.__VL_DESKTOP_RUNTIME__ = runtime;
  window.__VL_DESKTOP_ADAPTERS__ = makeAdapters(runtime);
  return runtime;
}

// The adapters, or ones made over the fallback's defaults before start-up.
export function adapters(): DesktopAdapters {
  return window.__VL_DESKTOP_ADAPTERS__ ?? makeAdapters(window.__VL_DESKTOP_RUNTIME__ as RuntimeRecord);
}
