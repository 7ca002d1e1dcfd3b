// The room server address handed to the native sender: scheme and host only.
// A secure address (wss, https) stays secure; a plain one (ws, http) turns
// secure on a securely served page, except on the room server's plain ports.

const PLAIN_ROOM_PORTS = new Set(["7880", "7881"]);
// An optional scheme, a host (with port) and an optional path.
const ADDRESS = /^(?:([a-z][a-z0-9+.-]*):\/\/)?([^/?#\s@]+)(?:[/?#]\S*)?$/i;
const HOST = /^(?:\[[0-9a-f:.]+\]|[a-z0-9.-]+)(?::(\d+))?$/i;

// The shell serves the page from its own scheme, which counts as secure.
export function pageIsSecure(protocol: string): boolean {
  const scheme = protocol.toLowerCase();
  return scheme !== "http:" && scheme !== "ws:" && scheme !== "wss:";
}

export function normaliseLiveKitUrl(value: string | undefined | null, pageProtocol: string): string {
  const raw = String(value ?? "").trim();
  if (!raw) return "";
  const parts = ADDRESS.exec(raw);
  const host = parts?.[2] ?? "";
  const hostParts = HOST.exec(host);
  if (!parts || !hostParts) return raw;
  const scheme = (parts[1] ?? "").toLowerCase();
  let secure: boolean;
  if (scheme === "wss" || scheme === "https") secure = true;
  else if ((scheme === "ws" || scheme === "http") && PLAIN_ROOM_PORTS.has(hostParts[1] ?? "")) secure = false;
  else secure = pageIsSecure(pageProtocol);
  return `${secure ? "wss:" : "ws:"}//${host.toLowerCase()}`;
}
