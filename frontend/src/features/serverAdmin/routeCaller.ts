// A caller over the service contract for the administration features: their
// flows hold paths built from the contract (see paths.ts), and each request
// goes out as the named route that path belongs to.
import { callRoute, type AntiAbuseHeaders } from "../../service/api/client";
import type { HttpMethod } from "../../service/contract";
import { routeOfPath, type RouteOfPath } from "../../service/routes";

export type RouteOf = RouteOfPath;

// The contract route of a method and path (with its query), or null.
export const routeOf = (method: HttpMethod, path: string): RouteOf | null => routeOfPath(method, path);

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
