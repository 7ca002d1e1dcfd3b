// Paths and topic names of the service contract's routes and topics, with
// their "{name}" parameters filled in.
import { ROUTES, TOPICS, type HttpMethod, type RouteName, type TopicName } from "./contract";

export type PathParams = Record<string, string | number>;
export type QueryParams = Record<string, string | number | null | undefined>;

function fill(template: string, params: PathParams): string {
  return template.replace(/\{([A-Za-z]+)\}/g, (_, name: string) => {
    const value = params[name];
    if (value === undefined) throw new Error(`route parameter ${name} is missing`);
    return encodeURIComponent(String(value));
  });
}

// The path of a route with its parameters and query (empty query values are left out).
export function routePath(name: RouteName, params: PathParams = {}, query: QueryParams = {}): string {
  const path = fill(ROUTES[name].path, params);
  const search = Object.entries(query)
    .filter(([, value]) => value !== undefined && value !== null && value !== "")
    .map(([key, value]) => `${encodeURIComponent(key)}=${encodeURIComponent(String(value))}`)
    .join("&");
  return search ? `${path}?${search}` : path;
}

export function topicName(name: TopicName, params: PathParams): string {
  return TOPICS[name].pattern.replace(/\{([A-Za-z]+)\}/g, (_, key: string) => {
    const value = params[key];
    if (value === undefined) throw new Error(`topic parameter ${key} is missing`);
    return String(value);
  });
}

const escapeForPattern = (text: string) => text.replace(/[.*+?^$()|[\]\\]/g, "\\$&");

// Every route's path as a pattern, fewer parameters first, so a fixed segment
// ("/servers/public") wins over a parameter ("/servers/{serverId}").
const routeMatchers = (Object.keys(ROUTES) as RouteName[])
  .map((name) => {
    const { method, path } = ROUTES[name];
    const keys: string[] = [];
    const pattern = new RegExp(
      `^${escapeForPattern(path).replace(/\\?\{([A-Za-z]+)\\?\}/g, (_, key: string) => {
        keys.push(key);
        return "([^/]+)";
      })}$`,
    );
    return { name, method, pattern, keys };
  })
  .sort((a, b) => a.keys.length - b.keys.length);

export type RouteOfPath = { name: RouteName; params: Record<string, string>; query: Record<string, string> };

// The contract route a method and path (with its query) belong to, among the
// given routes (all when none are given), or null.
export function routeOfPath(method: HttpMethod, path: string, among?: readonly RouteName[]): RouteOfPath | null {
  const [pathname, search = ""] = path.split("?");
  for (const route of routeMatchers) {
    if (route.method !== method || (among && !among.includes(route.name))) continue;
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
