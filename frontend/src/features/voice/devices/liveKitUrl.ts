// The LiveKit URL of a room connection: a ws/wss scheme and the host (with
// its port); any path is dropped.

function isSecurePage(pageProtocol: string): boolean {
  const p = pageProtocol.toLowerCase();
  // The desktop program's own scheme counts as a secure page.
  return p !== "http:" && p !== "ws:" && p !== "wss:";
}

function schemeFor(urlScheme: string, pageProtocol: string): "wss:" | "ws:" {
  const s = urlScheme.toLowerCase();
  return s === "wss:" || s === "https:" || isSecurePage(pageProtocol) ? "wss:" : "ws:";
}

// Optional scheme, a host (with an optional port) and an optional path.
const LOOSE = /^(?:([a-z][a-z0-9+.-]*:)\/\/)?([^\s/?#]+)(?:[/?#].*)?$/i;

export function roomLiveKitUrl(url: string, pageProtocol: string = window.location.protocol): string {
  const text = url.trim();
  if (text === "") return "";
  let parsed: URL | null = null;
  try {
    parsed = new URL(text);
  } catch {
    parsed = null;
  }
  if (parsed && parsed.host !== "") return `${schemeFor(parsed.protocol, pageProtocol)}//${parsed.host}`;
  const m = LOOSE.exec(text);
  if (!m) return url;
  return `${schemeFor(m[1] ?? "", pageProtocol)}//${m[2]}`;
}

// The same rule for the page's own host.
export function pageOriginLiveKitUrl(page: Pick<Location, "protocol" | "host"> = window.location): string {
  return `${schemeFor("", page.protocol)}//${page.host}`;
}
