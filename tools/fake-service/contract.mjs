// The page's service contract (routes, realtime topics and event types), read
// from the page's own files (contract.json and one contract.<feature>.json
// per feature) so that the stand-in serves what the page calls.
import { readdirSync, readFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const dir = path.join(path.dirname(fileURLToPath(import.meta.url)), "../../frontend/src/service");
const partFiles = readdirSync(dir).filter((name) => /^contract(\.[A-Za-z]+)?\.json$/.test(name)).sort();

// The parts merged; a name defined by two parts is a mistake that would
// silently hide one of them.
function mergeParts(files) {
  const merged = { routes: {}, topics: {}, events: {} };
  for (const name of files) {
    const part = JSON.parse(readFileSync(path.join(dir, name), "utf8"));
    for (const section of Object.keys(merged)) {
      for (const [key, value] of Object.entries(part[section] ?? {})) {
        if (key in merged[section]) throw new Error(`contract: ${section} "${key}" is defined twice (${name})`);
        merged[section][key] = value;
      }
    }
  }
  return merged;
}

export const contract = mergeParts(partFiles);
export const CONTRACT_FILES = partFiles;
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
