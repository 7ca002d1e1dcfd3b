// The captcha vendor's script, loaded once per page, and its invisible run.
import { diagnostic } from "../../platform/diagnostics";
import { currentRuntime } from "../../platform/runtime";
import { SHIPPED_RUNTIME, WEB_BUILD_CAPTCHA_SITE_KEY } from "../../platform/runtimeDefaults";

export const CAPTCHA_SCRIPT_FAILED = "SMARTCAPTCHA_SCRIPT_FAILED";
export const CAPTCHA_MISSING_GLOBAL = "SMARTCAPTCHA_MISSING_GLOBAL";
export const CAPTCHA_FAILED = "SMARTCAPTCHA_FAILED";
export const CAPTCHA_EXPIRED = "SMARTCAPTCHA_EXPIRED";
export const CAPTCHA_LOAD_FAILED_TEXT = "Не удалось загрузить SmartCaptcha.";
export const CAPTCHA_EXPIRED_TEXT = "Срок действия проверки истёк. Пройдите её ещё раз.";

// The invisible run fails with the codes above; what a user reads of them is
// Russian, as the widget's own texts. Null for any other error.
export function captchaErrorText(error: unknown): string | null {
  const code = error instanceof Error ? error.message : "";
  if (code === CAPTCHA_SCRIPT_FAILED || code === CAPTCHA_MISSING_GLOBAL) return CAPTCHA_LOAD_FAILED_TEXT;
  if (code === CAPTCHA_FAILED) return "Не удалось пройти проверку SmartCaptcha.";
  if (code === CAPTCHA_EXPIRED) return CAPTCHA_EXPIRED_TEXT;
  return null;
}

const DEFAULT_SCRIPT_URL = SHIPPED_RUNTIME.network.smartCaptchaScriptURL;

// A script element can have fired its load before the page listens to it,
// and a widget may never call back: neither wait is left open for ever.
export const CAPTCHA_SCRIPT_WAIT_MS = 15000;
export const CAPTCHA_RUN_WAIT_MS = 120000;

// The vendor's global object, as far as the page uses it.
export type SmartCaptchaApi = {
  render: (
    container: HTMLElement,
    params: { sitekey: string; invisible?: boolean; hl?: string; callback?: (token: string) => void },
  ) => number;
  execute: (widgetId?: number) => void;
  destroy: (widgetId?: number) => void;
  subscribe?: (widgetId: number, event: string, callback: () => void) => (() => void) | void;
};

declare global {
  interface Window {
    smartCaptcha?: SmartCaptchaApi;
  }
}

export function captchaSiteKey(): string {
  return String(currentRuntime()?.network?.smartCaptchaSiteKey ?? "").trim() || WEB_BUILD_CAPTCHA_SITE_KEY;
}

export function isCaptchaConfigured(): boolean {
  return captchaSiteKey() !== "";
}

export function captchaScriptUrl(): string {
  return String(currentRuntime()?.network?.smartCaptchaScriptURL ?? "").trim() || DEFAULT_SCRIPT_URL;
}

// Script code runs with the page's full rights, so outside development it is
// only taken from an https address.
function scriptUrlAllowed(url: string): boolean {
  try {
    const parsed = new URL(url, window.location.href);
    if (parsed.protocol === "https:") return true;
    return currentRuntime()?.environment === "development" && parsed.protocol === "http:";
  } catch {
    return false;
  }
}

let loading: Promise<SmartCaptchaApi> | null = null;

function waitForScript(script: HTMLScriptElement): Promise<SmartCaptchaApi> {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      if (window.smartCaptcha) {
        resolve(window.smartCaptcha);
        return;
      }
      diagnostic("warn", "captcha", "captcha script gave no global in time", { waitedMs: CAPTCHA_SCRIPT_WAIT_MS });
      reject(new Error(CAPTCHA_MISSING_GLOBAL));
    }, CAPTCHA_SCRIPT_WAIT_MS);
    script.addEventListener("load", () => {
      clearTimeout(timer);
      if (window.smartCaptcha) resolve(window.smartCaptcha);
      else reject(new Error(CAPTCHA_MISSING_GLOBAL));
    });
    script.addEventListener("error", () => {
      clearTimeout(timer);
      reject(new Error(CAPTCHA_SCRIPT_FAILED));
    });
  });
}

// One load for the page's life; a failed load stays failed until a reload.
export function loadSmartCaptcha(): Promise<SmartCaptchaApi> {
  if (window.smartCaptcha) return Promise.resolve(window.smartCaptcha);
  if (loading) return loading;
  const present = document.querySelector<HTMLScriptElement>('script[data-smartcaptcha="true"]');
  if (present) {
    loading = waitForScript(present);
    return loading;
  }
  const url = captchaScriptUrl();
  if (!scriptUrlAllowed(url)) {
    diagnostic("warn", "captcha", "captcha script refused: only https is loaded outside development", { url });
    loading = Promise.reject(new Error(CAPTCHA_SCRIPT_FAILED));
    return loading;
  }
  const script = document.createElement("script");
  script.src = url;
  script.async = true;
  script.defer = true;
  script.dataset.smartcaptcha = "true";
  loading = waitForScript(script);
  document.head.appendChild(script);
  return loading;
}

export async function runInvisibleCaptcha(mode: string): Promise<string> {
  if (!isCaptchaConfigured()) return `dev-smartcaptcha-${mode}-${Date.now()}`;
  const api = await loadSmartCaptcha();
  const container = document.createElement("div");
  container.style.position = "fixed";
  container.style.left = "-9999px";
  container.style.top = "0";
  document.body.appendChild(container);
  return new Promise<string>((resolve, reject) => {
    let widgetId: number | undefined;
    let settled = false;
    const timer = setTimeout(() => {
      diagnostic("warn", "captcha", "invisible captcha gave no answer in time", { waitedMs: CAPTCHA_RUN_WAIT_MS });
      finish(() => reject(new Error(CAPTCHA_FAILED)));
    }, CAPTCHA_RUN_WAIT_MS);
    const finish = (settle: () => void) => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      try {
        if (widgetId !== undefined) api.destroy(widgetId);
      } catch {
        // the widget is gone already
      }
      container.remove();
      settle();
    };
    try {
      widgetId = api.render(container, {
        sitekey: captchaSiteKey(),
        invisible: mode === "invisible",
        hl: "ru",
        callback: (token) => finish(() => resolve(token)),
      });
      api.subscribe?.(widgetId, "network-error", () => finish(() => reject(new Error(CAPTCHA_FAILED))));
      api.subscribe?.(widgetId, "javascript-error", () => finish(() => reject(new Error(CAPTCHA_FAILED))));
      api.subscribe?.(widgetId, "token-expired", () => finish(() => reject(new Error(CAPTCHA_EXPIRED))));
      api.execute(widgetId);
    } catch {
      finish(() => reject(new Error(CAPTCHA_FAILED)));
    }
  });
}

// Forgets the load (tests).
export function resetSmartCaptchaLoad() {
  loading = null;
}
