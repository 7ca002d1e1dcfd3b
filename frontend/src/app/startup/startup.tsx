// The page's start-up, in order: error handlers, start screen, the host's
// start-up record, storage, globals, guards, window watch, and then the
// application itself.
import { StrictMode } from "react";
import { createRoot, type Root } from "react-dom/client";

import { getAccessToken } from "../../service/api/client";
import { getDeviceId } from "../../service/api/deviceId";
import { browserLocalStorage, fallbackBootstrapRecord } from "../../platform/browserFallbackHost";
import { desktopBridge } from "../../platform/desktopBridge";
import { installHostStorage } from "../../platform/hostStorage";
import { installDesktopNetworkGuards } from "../../platform/networkGuards";
import { startLiveStreamCounter } from "../../platform/liveStreams";
import { publishRuntime } from "../../platform/runtime";
import type { BootstrapPayload, RuntimeRecord } from "../../platform/types";
import { persistWindowState, startWindowMonitor } from "../../platform/windowState";
import { repairDevelopmentNetwork } from "./developmentNetwork";
import { primeMediaDevices } from "./mediaPermissions";
import { mergeBootstrap } from "./mergeBootstrap";
import { StartupErrorBoundary } from "./StartupErrorBoundary";
import { ErrorScreen, StartScreen } from "./StartupScreens";

let root: Root | null = null;

function describe(error: unknown, fallback: string): string {
  if (error instanceof Error) return error.stack || error.message || fallback;
  if (error === undefined || error === null || error === "") return fallback;
  return String(error);
}

function sendLog(level: "error" | "warn", message: string, context: string) {
  desktopBridge.log({ level, message, context }).catch(() => {});
}

function showError(error: unknown) {
  root?.render(<ErrorScreen error={error} />);
}

function startupComplete(): boolean {
  return window.__VL_DESKTOP_STARTUP_COMPLETE__ === true;
}

// A notice the engine raises as a window error without any fault of the
// page: resize observers whose callbacks changed the layout again within one
// frame get the rest of their notifications in the next one. It carries no
// error object.
export function isBenignEngineNotice(event: Pick<ErrorEvent, "error" | "message">): boolean {
  return !event.error && /^ResizeObserver loop (limit exceeded|completed with undelivered notifications)/.test(event.message ?? "");
}

function installGlobalErrorHandlers() {
  if (window.__VL_DESKTOP_GLOBAL_STARTUP_DIAGNOSTICS__) return;
  window.__VL_DESKTOP_GLOBAL_STARTUP_DIAGNOSTICS__ = true;
  window.addEventListener("error", (event: ErrorEvent) => {
    if (isBenignEngineNotice(event)) return;
    const error = event.error ?? event.message;
    console.error("Глобальная ошибка desktop-приложения", error);
    const text =
      event.error instanceof Error
        ? event.error.stack || event.error.message
        : event.message || "unknown window error";
    sendLog("error", `window error: ${text}`, "startup");
    if (!startupComplete()) showError(event.error ?? new Error(text));
  });
  window.addEventListener("unhandledrejection", (event: PromiseRejectionEvent) => {
    console.error("Необработанное отклонение desktop-приложения", event.reason);
    sendLog("error", `unhandled rejection: ${describe(event.reason, "unknown unhandled rejection")}`, "startup");
    if (!startupComplete()) showError(event.reason);
  });
}

// Rewrites the page's API, media and realtime addresses to the configured
// bases and, inside the desktop program, hands API and media requests to the
// host's native HTTP method.
function installNetworkAndMediaGuards(runtime: RuntimeRecord) {
  installDesktopNetworkGuards({
    network: () => window.__VL_DESKTOP_RUNTIME__?.network ?? runtime.network,
    hasBindings: () => desktopBridge.hasBindings,
    doHTTPRequest: (request) => desktopBridge.doHTTPRequest(request),
    log: (level, message, context) => desktopBridge.log({ level, message, context }).catch(() => {}),
    getAccessToken,
  });
}

async function bootstrapRecord(): Promise<BootstrapPayload> {
  const record = mergeBootstrap(await desktopBridge.bootstrap(), fallbackBootstrapRecord());
  const withHost = record.platform !== "browser" || desktopBridge.hasBindings;
  if (record.environment === "development" && withHost) record.network = repairDevelopmentNetwork(record.network);
  return record;
}

async function renderApplication(record: BootstrapPayload) {
  const [{ default: App }, { AuthProvider }, theme, { DesktopFrame }, { TitleBarThemeFollower }, { BrowserRouter }] =
    await Promise.all([
      import("../App"),
      import("../../features/auth/AuthProvider"),
      import("../../ui/theme/appTheme"),
      import("../desktop/DesktopFrame"),
      import("../../ui/theme/TitleBarThemeFollower"),
      import("react-router-dom"),
    ]);
  theme.initializeAppTheme();
  const onRenderError = (error: unknown) => {
    console.error("Не удалось смонтировать desktop-приложение", error);
    sendLog("error", `render failed: ${describe(error, "unknown render error")}`, "startup");
  };
  root!.render(
    <StrictMode>
      <StartupErrorBoundary onError={onRenderError}>
        <theme.AppThemeProvider>
          <DesktopFrame initialUpdateState={record.updateState}>
            <AuthProvider>
              <TitleBarThemeFollower />
              <BrowserRouter>
                <App />
              </BrowserRouter>
            </AuthProvider>
          </DesktopFrame>
        </theme.AppThemeProvider>
      </StartupErrorBoundary>
    </StrictMode>,
  );
}

export async function startDesktopPage(container: HTMLElement | null = document.getElementById("root")) {
  if (!container) throw new Error("Root element #root was not found");
  installGlobalErrorHandlers();
  window.__VL_DESKTOP_STARTUP_COMPLETE__ = false;
  root = createRoot(container);
  root.render(<StartScreen />);
  try {
    const record = await bootstrapRecord();
    installHostStorage(desktopBridge, record.persistent, record.session, browserLocalStorage());
    const runtime = publishRuntime(record);
    getDeviceId();
    installNetworkAndMediaGuards(runtime);
    const n = runtime.network;
    console.info("[desktop runtime.network]", {
      apiBaseUrl: n.apiBaseUrl,
      wsBaseUrl: n.wsBaseUrl,
      mediaBaseUrl: n.mediaBaseUrl,
      liveKitUrl: n.liveKitUrl,
      publicOrigin: n.publicOrigin,
    });
    startWindowMonitor();
    if (desktopBridge.hasBindings) primeMediaDevices();
    window.addEventListener("beforeunload", () => void persistWindowState().catch(() => {}));
    startLiveStreamCounter();
    for (const link of record.pendingDeepLinks ?? []) {
      window.dispatchEvent(new CustomEvent("desktop:deep-link", { detail: link }));
    }
    await renderApplication(record);
    window.__VL_DESKTOP_STARTUP_COMPLETE__ = true;
  } catch (error) {
    console.error("Не удалось загрузить приложение", error);
    sendLog("error", `startup failed: ${describe(error, "unknown startup error")}`, "startup");
    showError(error);
  }
}
