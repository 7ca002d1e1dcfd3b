// For unit tests: a route caller that hands each call on as the method, path
// (with its query) and body it would go out with, so tables answer and check
// requests by path, and a route parameter that does not fill its path fails.
import type { RouteCaller } from "../../service/api/client";
import { ROUTES, type HttpMethod } from "../../service/contract";
import { routePath } from "../../service/routes";

export type PathCaller = (method: HttpMethod, path: string, body?: unknown) => Promise<unknown>;

export function callerByPath(sent: PathCaller): RouteCaller {
  return async (name, request = {}) => {
    const path = routePath(name, request.params, request.query);
    return request.body === undefined ? sent(ROUTES[name].method, path) : sent(ROUTES[name].method, path, request.body);
  };
}
