/// <reference types="vite/client" />

interface ImportMetaEnv {
  // The web build's own runtime values; unset ones take the shipped defaults.
  readonly VITE_APP_ENV?: string;
  readonly VITE_APP_VERSION?: string;
  readonly VITE_APP_COMMIT?: string;
  readonly VITE_APP_BUILD_TIME?: string;
  readonly VITE_API_BASE_URL?: string;
  readonly VITE_WS_BASE_URL?: string;
  readonly VITE_MEDIA_BASE_URL?: string;
  readonly VITE_LIVEKIT_URL?: string;
  readonly VITE_PUBLIC_ORIGIN?: string;
  readonly VITE_PUBLIC_SITE_URL?: string;
  readonly VITE_UPDATER_FEED_URL?: string;
  readonly VITE_SMARTCAPTCHA_SITE_KEY?: string;
  readonly VITE_SMARTCAPTCHA_SCRIPT_URL?: string;
}
