// The page's service contract (routes, realtime topics and event types), read
// from the page's own file so that the stand-in serves what the page calls.
import { readFileSync } from "node:fs";

const here = import.meta.url;
const file = new URL("../../frontend/src/service/contract.json", here);
export const contract = JSON.parse(readFileSync(file, "utf8"));
export const ROUTES = contract.routes;
export const TOPICS = contract.topics;
export const EVENTS = contract.events;

const toPattern = (template, segment) =>
  new RegExp(`^${template.replace(/[.*+?^$()|[\]\\]/g, "\\$&").replace(/\\?\{([A-Za-z]+)\\?\}/g, `(?<$1>${segment})`)}$`);

// Routes with fewer parameters first, so "/users/me" wins over "/users/{userId}".
const compiled = Object.entries(ROUTES)
  .map(([name, { method, path }]) => ({ name, method, params: (path.match(/\{/g) ?? []).length, pattern: toPattern(path, "[^/]+") }))
  .sort((a, b) => a.params - b.params);

// The contract route of a request and its decoded path parameters, or null.
export function matchRoute(method, path) {
  for (const route of compiled) {
    if (route.method !== method) continue;
    const match = route.pattern.exec(path);
    if (!match) continue;
    try {
      const params = Object.fromEntries(Object.entries(match.groups ?? {}).map(([k, v]) => [k, decodeURIComponent(v)]));
      return { name: route.name, params };
    } catch {
      return null;
    }
  }
  return null;
}

export const topicName = (name, params) => TOPICS[name].pattern.replace(/\{([A-Za-z]+)\}/g, (_, key) => String(params[key]));

const topicPatterns = Object.entries(TOPICS).map(([name, topic]) => ({ name, pattern: toPattern(topic.pattern, "[^:]+"), events: topic.events }));

// Whether the contract lets this event type travel on this channel.
export function contractAllows(channel, type) {
  const topic = topicPatterns.find((t) => t.pattern.test(String(channel)));
  return !!topic && topic.events.some((event) => EVENTS[event] === type);
}
