// The LiveKit address a room connects to, derived from the address the
// service hands out and the page's own location.

export type PageLocation = { protocol: string; host: string };

const LOOSE = /^(?:([a-z][a-z0-9+.-]*):\/\/)?([^/\s?#]+)(?:[/?#].*)?$/i;

function pageIsSecure(page: PageLocation): boolean {
  const p = page.protocol.toLowerCase();
  return p !== "http:" && p !== "ws:" && p !== "wss:";
}

function split(raw: string): { scheme: string; host: string } | null {
  try {
    const url = new URL(raw);
    if (url.host) return { scheme: url.protocol.replace(/:$/, "").toLowerCase(), host: url.host };
  } catch {
    // not an absolute URL; read it loosely below
  }
  const match = LOOSE.exec(raw);
  if (!match) return null;
  return { scheme: (match[1] ?? "").toLowerCase(), host: match[2] };
}

// Scheme and host (with its port) of the given address; the path is dropped.
export function liveKitRoomUrl(raw: string, page: PageLocation): string {
  const text = raw.trim();
  if (!text) return "";
  const parts = split(text);
  if (!parts) return text;
  const secure = parts.scheme === "wss" || parts.scheme === "https" || pageIsSecure(page);
  return `${secure ? "wss" : "ws"}://${parts.host}`;
}

// The service's LiveKit listens on 7880 behind the page's own host when the
// page is served over HTTPS; a direct address is used otherwise.
export function serviceLiveKitUrl(raw: string, page: PageLocation): string {
  const text = raw.trim();
  if (page.protocol.toLowerCase() === "https:") {
    const parts = text ? split(text) : null;
    if (parts && /:7880$/.test(parts.host)) return `wss://${page.host}`;
  }
  return liveKitRoomUrl(text, page);
}
