// For unit tests: a route caller that hands each call on as the method, path
// (with its query), body and anti-abuse headers it would go out with, so
// tables answer and check requests by path, and a route parameter that does
// not fill its path fails. Trailing parts a call lacks are left out, so a
// bodiless call is seen as (method, path) alone.
import type { AntiAbuseHeaders, RouteCaller } from "./api/client";
import { ROUTES, type HttpMethod } from "./contract";
import { routePath } from "./routes";

export type PathCaller = (method: HttpMethod, path: string, body?: unknown, antiAbuse?: AntiAbuseHeaders) => Promise<unknown>;

export function callerByPath(sent: PathCaller): RouteCaller {
  return async (name, request = {}) => {
    const path = routePath(name, request.params, request.query);
    const method = ROUTES[name].method;
    if (request.antiAbuse) return sent(method, path, request.body, request.antiAbuse);
    return request.body === undefined ? sent(method, path) : sent(method, path, request.body);
  };
}

type Verb = "get" | "post" | "put" | "patch" | "delete";
export type PathHandler = (path: string, body?: unknown, antiAbuse?: AntiAbuseHeaders) => Promise<unknown>;

// A route caller whose calls go to one handler per method, each given the
// path and what else the call carries; a method without a handler fails.
// The handlers stay reachable on the caller (caller.post), for checks.
export function callerByMethod<H extends Partial<Record<Verb, PathHandler>>>(handlers: H): RouteCaller & H {
  const caller = callerByPath((method, path, ...rest) => {
    const handler = handlers[method.toLowerCase() as Verb];
    return handler ? handler(path, ...rest) : Promise.reject(new Error(`unexpected ${method} ${path}`));
  });
  return Object.assign(caller, handlers);
}
