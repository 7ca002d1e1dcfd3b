// The web build's own runtime values: what the page uses when no host gives
// it a start-up record. They match the desktop program's build values; a
// build may override each through its VITE_* variable (an empty value
// clears it, so a test build can point the page at its own origin).
import type { NetworkConfig, UpdateState } from "./types";

const env = import.meta.env;

function buildValue(value: string | undefined, shipped: string): string {
  return value === undefined ? shipped : value.trim();
}

// The values this web build ships with, the same as the desktop program's
// build values.
export const SHIPPED_RUNTIME = {
  appVersion: "1.0.3",
  appCommit: "production",
  appBuildTime: "",
  environment: "production",
  network: {
    apiBaseUrl: "https://api.velmora.app",
    wsBaseUrl: "wss://api.velmora.app/ws",
    mediaBaseUrl: "https://api.velmora.app",
    liveKitUrl: "wss://rtc.velmora.app",
    publicOrigin: "https://velmora.app",
    updaterFeedURL: "https://download.velmora.app/desktop/windows/manifest.json",
    smartCaptchaSiteKey: "ysc1_Vl7mQz2rK9pXa4TbN8cW3eYd6Hf1Jg5Ls0Uo2Ri8Pk4Mn7Qe",
    smartCaptchaScriptURL: "https://smartcaptcha.yandexcloud.net/captcha.js?render=onload",
    liveKitCustomICE: true,
  },
} as const;

const shipped = SHIPPED_RUNTIME.network;

export const DEFAULT_APP_VERSION = buildValue(env.VITE_APP_VERSION, SHIPPED_RUNTIME.appVersion);
export const DEFAULT_APP_COMMIT = buildValue(env.VITE_APP_COMMIT, SHIPPED_RUNTIME.appCommit);
export const DEFAULT_APP_BUILD_TIME = buildValue(env.VITE_APP_BUILD_TIME, SHIPPED_RUNTIME.appBuildTime);
export const DEFAULT_ENVIRONMENT = buildValue(env.VITE_APP_ENV, SHIPPED_RUNTIME.environment);

export function defaultNetwork(): NetworkConfig {
  return {
    apiBaseUrl: buildValue(env.VITE_API_BASE_URL, shipped.apiBaseUrl),
    wsBaseUrl: buildValue(env.VITE_WS_BASE_URL, shipped.wsBaseUrl),
    mediaBaseUrl: buildValue(env.VITE_MEDIA_BASE_URL, shipped.mediaBaseUrl),
    liveKitUrl: buildValue(env.VITE_LIVEKIT_URL, shipped.liveKitUrl),
    publicOrigin: buildValue(env.VITE_PUBLIC_ORIGIN, shipped.publicOrigin),
    updaterFeedURL: buildValue(env.VITE_UPDATER_FEED_URL, shipped.updaterFeedURL),
    smartCaptchaSiteKey: buildValue(env.VITE_SMARTCAPTCHA_SITE_KEY, shipped.smartCaptchaSiteKey),
    smartCaptchaScriptURL: buildValue(env.VITE_SMARTCAPTCHA_SCRIPT_URL, shipped.smartCaptchaScriptURL),
    turnHost: "",
    turnUsername: "",
    turnCredential: "",
    turnTLS: false,
    liveKitCustomICE: shipped.liveKitCustomICE,
  };
}

// The captcha site key and script URL of the web build itself, used when the
// runtime record gives none (empty in the shipped page).
export const WEB_BUILD_CAPTCHA_SITE_KEY = "";
export const WEB_BUILD_API_BASE = "";

export function emptyUpdateState(): UpdateState {
  return {
    enabled: false,
    checking: false,
    feedURL: "",
    updateAvailable: false,
    downloading: false,
    downloaded: false,
    restartPending: false,
    communicationBusy: false,
    adapter: "",
    currentVersion: "",
    latestVersion: "",
    notes: "",
    packageURL: "",
    packagePath: "",
    lastCheckedAt: "",
    lastDownloadedAt: "",
    lastAction: "",
    lastError: "",
    todo: [],
  };
}
