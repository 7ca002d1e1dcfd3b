// Addresses of chat media. Files under "/media/chat/" need the access token in
// the query; such an address is a credential, so it loads without a referrer.

export const CHAT_MEDIA_PATH = "/media/chat/";
export const CHAT_MEDIA_REFERRER_POLICY = "no-referrer" as const;

export interface MediaUrlDeps {
  // Makes an address absolute under the service (root-relative ones go under the API base).
  resolve: (url: string) => string;
  accessToken: () => string | null | undefined;
  // The service's API and media bases, absolute: the token goes to them only.
  bases: () => readonly string[];
}

function parse(url: string): URL | null {
  try {
    return new URL(url);
  } catch {
    return null;
  }
}

// A chat file of the service: on the origin of its API or media base, with a
// path that begins "/media/chat/", or does so under that base's own path
// ("/api/media/chat/..."). Another host never sees the token, whatever its path.
export function isChatMediaUrl(url: string, bases: readonly string[]): boolean {
  const parsed = parse(url);
  if (!parsed) return false;
  return bases.some((base) => {
    const b = parse(base);
    if (!b || b.origin !== parsed.origin) return false;
    const under = b.pathname.replace(/\/+$/, "");
    return parsed.pathname.startsWith(CHAT_MEDIA_PATH) || (under !== "" && parsed.pathname.startsWith(under + CHAT_MEDIA_PATH));
  });
}

export function chatMediaUrl(url: string, deps: MediaUrlDeps): string {
  const absolute = deps.resolve(url);
  const parsed = parse(absolute);
  if (!parsed || !isChatMediaUrl(absolute, deps.bases())) return absolute;
  const token = deps.accessToken();
  if (!token) return absolute;
  parsed.searchParams.set("access_token", token);
  return parsed.toString();
}

export function downloadUrl(url: string): string {
  const parsed = parse(url);
  if (!parsed) return url;
  parsed.searchParams.set("download", "1");
  return parsed.toString();
}

// The attributes an element loading a media address takes: an address that
// carries a token goes without a referrer.
export function mediaElementAttributes(url: string): { src: string; referrerPolicy?: typeof CHAT_MEDIA_REFERRER_POLICY } {
  return parse(url)?.searchParams.has("access_token") ? { src: url, referrerPolicy: CHAT_MEDIA_REFERRER_POLICY } : { src: url };
}
