// Paths and topic names of the service contract's routes and topics, with
// their "{name}" parameters filled in.
import { ROUTES, TOPICS, type RouteName, type TopicName } from "./contract";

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
