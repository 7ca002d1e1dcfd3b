// A caller over the service contract for the administration features: their
// flows hold paths built from the contract (see paths.ts), and each request
// goes out as the named route that path belongs to.
import { callRoute, type AntiAbuseHeaders } from "../../service/api/client";
import { ROUTES, type HttpMethod, type RouteName } from "../../service/contract";
import type { PathParams, QueryParams } from "../../service/routes";

const escape = (text: string) => text.replace(/[.*+?^$()|[\]\\]/g, "\\$&");

// Routes with fewer parameters first, so "/servers/public" wins over "/servers/{serverId}".
const matchers = (Object.keys(ROUTES) as RouteName[])
  .map((name) => {
    const { method, path } = ROUTES[name];
    const keys: string[] = [];
    const pattern = new RegExp(
      `^${escape(path).replace(/\\?\{([A-Za-z]+)\\?\}/g, (_, key: string) => {
        keys.push(key);
        return "([^/]+)";
      })}$`,
    );
    return { name, method, pattern, keys };
  })
  .sort((a, b) => a.keys.length - b.keys.length);

export type RouteOf = { name: RouteName; params: PathParams; query: QueryParams };

// The contract route of a method and path (with its query), or null.
export function routeOf(method: HttpMethod, path: string): RouteOf | null {
  const [pathname, search = ""] = path.split("?");
  for (const route of matchers) {
    if (route.method !== method) continue;
    const match = route.pattern.exec(pathname);
    if (!match) continue;
    try {
      const params = Object.fromEntries(route.keys.map((key, i) => [key, decodeURIComponent(match[i + 1])]));
      return { name: route.name, params, query: Object.fromEntries(new URLSearchParams(search)) };
    } catch {
      return null;
    }
  }
  return null;
}

function call(method: HttpMethod, path: string, body?: unknown, antiAbuse?: AntiAbuseHeaders): Promise<unknown> {
  const route = routeOf(method, path);
  if (!route) return Promise.reject(new Error(`no service route for ${method} ${path.split("?")[0]}`));
  return callRoute(route.name, { params: route.params, query: route.query, body, antiAbuse });
}

export interface RouteCaller {
  get(path: string): Promise<unknown>;
  post(path: string, body?: unknown, antiAbuse?: AntiAbuseHeaders): Promise<unknown>;
  put(path: string, body: unknown): Promise<unknown>;
  patch(path: string, body: unknown): Promise<unknown>;
  delete(path: string): Promise<unknown>;
  upload(path: string, field: string, file: Blob, fileName: string): Promise<unknown>;
}

export const routeCaller: RouteCaller = {
  get: (path) => call("GET", path),
  post: (path, body, antiAbuse) => call("POST", path, body ?? {}, antiAbuse),
  put: (path, body) => call("PUT", path, body),
  patch: (path, body) => call("PATCH", path, body),
  delete: (path) => call("DELETE", path),
  upload: (path, field, file, fileName) => {
    const form = new FormData();
    form.append(field, file, fileName);
    return call("POST", path, form);
  },
};
