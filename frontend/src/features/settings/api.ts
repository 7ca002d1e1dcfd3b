// The settings window's calls of the service: the callers its forms and
// stores take, each request going out as a named route of the contract.
import { callRoute } from "../../service/api/client";
import type { HttpMethod, RouteName } from "../../service/contract";
import { routeOfPath } from "../../service/routes";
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

// The contract route of a settings path (as the forms hold them), with its
// parameters and query.
export function settingsRouteOf(method: HttpMethod, path: string) {
  const route = routeOfPath(method, path, SETTINGS_ROUTES);
  if (!route) throw new Error(`${method} ${path.split("?")[0]} is not a settings route`);
  return route;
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
