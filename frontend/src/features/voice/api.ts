// The voice code's calls of the service. Its modules hold their requests as
// method and path (so their unit tables need no API client); here each one
// goes out as the named contract route that path belongs to.
import { callRoute } from "../../service/api/client";
import { ROUTES, type HttpMethod, type RouteName } from "../../service/contract";
import type { ServiceCaller } from "./connection/contractDraft";

const escape = (text: string) => text.replace(/[.*+?^$()|[\]\\]/g, "\\$&");

// Routes with fewer parameters first, so a fixed segment wins over a name.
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

export function voiceRouteOf(method: HttpMethod, path: string) {
  const [pathname, search = ""] = path.split("?");
  for (const route of matchers) {
    if (route.method !== method) continue;
    const match = route.pattern.exec(pathname);
    if (!match) continue;
    const params = Object.fromEntries(route.keys.map((key, i) => [key, decodeURIComponent(match[i + 1])]));
    const query = Object.fromEntries(new URLSearchParams(search));
    return { name: route.name, params, query };
  }
  return null;
}

export const voiceCall: ServiceCaller = async (method, path, body) => {
  const route = voiceRouteOf(method, path);
  if (!route) throw new Error(`${method} ${path.split("?")[0]} is not a service route`);
  return callRoute(route.name, { params: route.params, query: route.query, body });
};
