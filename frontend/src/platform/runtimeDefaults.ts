// The web build's own runtime values: what the page uses when no host gives
// it a start-up record. They match the desktop program's build values; a
// build may override each through its VITE_* variable (an empty value
// clears it, so a test build can point the page at its own origin).
import type { NetworkConfig, UpdateState } from "./types";

const env = import.meta.env;

function buildValue(value: string | undefined, shipped: string): string {
  return value === undefined ? shipped : value.trim();
}

export const DEFAULT_APP_VERSION = buildValue(env.VITE_APP_VERSION, "1.0.3");
export const DEFAULT_APP_COMMIT = buildValue(env.VITE_APP_COMMIT, "production");
export const DEFAULT_APP_BUILD_TIME = buildValue(env.VITE_APP_BUILD_TIME, "");
export const DEFAULT_ENVIRONMENT = buildValue(env.VITE_APP_ENV, "production");

export function defaultNetwork(): NetworkConfig {
  return {
    apiBaseUrl: buildValue(env.VITE_API_BASE_URL, "https://api.velmora.app"),
    wsBaseUrl: buildValue(env.VITE_WS_BASE_URL, "wss://api.velmora.app/ws"),
    mediaBaseUrl: buildValue(env.VITE_MEDIA_BASE_URL, "https://api.velmora.app"),
    liveKitUrl: buildValue(env.VITE_LIVEKIT_URL, "wss://rtc.velmora.app"),
    publicOrigin: buildValue(env.VITE_PUBLIC_ORIGIN, "https://velmora.app"),
    updaterFeedURL: buildValue(env.VITE_UPDATER_FEED_URL, "https://download.velmora.app/desktop/windows/manifest.json"),
    smartCaptchaSiteKey: buildValue(env.VITE_SMARTCAPTCHA_SITE_KEY, "ysc1_Vl7mQz2rK9pXa4TbN8cW3eYd6Hf1Jg5Ls0Uo2Ri8Pk4Mn7"),
    smartCaptchaScriptURL: buildValue(
      env.VITE_SMARTCAPTCHA_SCRIPT_URL,
      "https://smartcaptcha.yandexcloud.net/captcha.js?render=onload",
    ),
    turnHost: "",
    turnUsername: "",
    turnCredential: "",
    turnTLS: false,
    liveKitCustomICE: true,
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
