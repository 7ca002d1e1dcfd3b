// In development inside the desktop program, fills blank service addresses
// and moves those that point at the front-end development server to the
// local service ports, as the desktop program does for its own requests.
import type { NetworkConfig } from "../../platform/types";

const DEV_SERVER_PORT = "5173";
const DEFAULT_FRONTEND_PORT = "34115";

function parse(url: string): URL | null {
  try {
    return new URL(url);
  } catch {
    return null;
  }
}

function hostWithPort(hostname: string, port: string): string {
  return hostname.includes(":") && !hostname.startsWith("[") ? `[${hostname}]:${port}` : `${hostname}:${port}`;
}

function wsFromApi(api: string): string {
  if (api.startsWith("https://")) return `wss://${api.slice(8)}/ws`;
  if (api.startsWith("http://")) return `ws://${api.slice(7)}/ws`;
  return "";
}

export function repairDevelopmentNetwork(input: NetworkConfig): NetworkConfig {
  const n = { ...input };
  const blank = (v: string) => !String(v ?? "").trim();
  if (blank(n.publicOrigin)) n.publicOrigin = `http://localhost:${DEFAULT_FRONTEND_PORT}`;
  if (blank(n.apiBaseUrl)) n.apiBaseUrl = "http://127.0.0.1:8080";
  if (blank(n.mediaBaseUrl)) n.mediaBaseUrl = n.apiBaseUrl;
  if (blank(n.wsBaseUrl)) n.wsBaseUrl = wsFromApi(n.apiBaseUrl);
  if (blank(n.liveKitUrl)) n.liveKitUrl = "ws://127.0.0.1:7880";

  const origin = parse(n.publicOrigin);
  const devPorts = new Set([DEV_SERVER_PORT, origin?.port || DEFAULT_FRONTEND_PORT]);
  const pointsAtDevServer = (url: string) => {
    const u = parse(url);
    if (!u) return false;
    return devPorts.has(u.port) || (!!origin?.port && u.host === origin.host);
  };

  const apiUrl = parse(n.apiBaseUrl);
  const hostname = (apiUrl?.hostname || origin?.hostname || "").replace(/^\[|\]$/g, "");
  if (pointsAtDevServer(n.apiBaseUrl)) n.apiBaseUrl = hostname ? `http://${hostWithPort(hostname, "8080")}` : "";
  if (pointsAtDevServer(n.mediaBaseUrl)) n.mediaBaseUrl = n.apiBaseUrl;
  if (pointsAtDevServer(n.wsBaseUrl)) {
    const api = parse(n.apiBaseUrl);
    n.wsBaseUrl = api ? `${api.protocol === "https:" ? "wss:" : "ws:"}//${api.host}/ws` : "";
  }
  if (pointsAtDevServer(n.liveKitUrl)) n.liveKitUrl = hostname ? `ws://${hostWithPort(hostname, "7880")}` : "";
  return n;
}
