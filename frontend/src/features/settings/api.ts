// The settings window's calls of the service: the callers its forms and
// stores take, each request going out as a named route of the contract.
import { callRoute } from "../../service/api/client";
import { ROUTES, type HttpMethod, type RouteName } from "../../service/contract";
import type { SettingsCaller } from "./flows";
import type { SessionsCaller, TwoFactorCaller } from "./security";
import type { StaffCaller } from "./settingsWindow";

const SETTINGS_ROUTES: RouteName[] = [
  "usersMeUpdate",
  "usersMeEmailConfirm",
  "usersMeEmailResend",
  "usersMeAvatar",
  "usersMePassword",
  "twoFactorSetup",
  "twoFactorEnable",
  "twoFactorDisable",
  "twoFactorBackupCodesRegenerate",
  "authSessions",
  "authSessionsEndOthers",
  "authSessionEnd",
  "feedbackAdminAccess",
  "feedbackSend",
  "feedbackAdminInbox",
  "health",
];

const escape = (text: string) => text.replace(/[.*+?^$()|[\]\\]/g, "\\$&");
const matchers = SETTINGS_ROUTES.map((name) => {
  const { method, path } = ROUTES[name];
  const keys: string[] = [];
  const pattern = new RegExp(
    `^${escape(path).replace(/\\?\{([A-Za-z]+)\\?\}/g, (_, key: string) => {
      keys.push(key);
      return "([^/]+)";
    })}$`,
  );
  return { name, method, pattern, keys };
});

// The contract route of a settings path (as the forms hold them), with its
// parameters and query.
export function settingsRouteOf(method: HttpMethod, path: string) {
  const [pathname, search = ""] = path.split("?");
  for (const route of matchers) {
    if (route.method !== method) continue;
    const match = route.pattern.exec(pathname);
    if (!match) continue;
    const params = Object.fromEntries(route.keys.map((key, i) => [key, decodeURIComponent(match[i + 1])]));
    const query = Object.fromEntries(new URLSearchParams(search));
    return { name: route.name, params, query };
  }
  throw new Error(`${method} ${pathname} is not a settings route`);
}

function call(method: HttpMethod, path: string, body?: unknown, antiAbuse?: { captchaToken?: string; captchaMode?: string }) {
  const { name, params, query } = settingsRouteOf(method, path);
  return callRoute(name, { params, query, body, antiAbuse });
}

export function settingsCaller(refreshMe: () => Promise<unknown>): SettingsCaller & TwoFactorCaller & SessionsCaller & StaffCaller {
  return {
    get: (path) => call("GET", path),
    patch: (path, body) => call("PATCH", path, body),
    post: (path: string, body?: unknown, antiAbuse?: { captchaToken?: string; captchaMode?: string }) => call("POST", path, body, antiAbuse),
    delete: (path) => call("DELETE", path),
    upload: (path, field, file) => {
      const form = new FormData();
      form.append(field, file, file.name);
      return call("POST", path, form);
    },
    refreshMe,
  };
}
