// Addresses of chat media. Files under "/media/chat/" need the access token in
// the query; such an address is a credential, so it loads without a referrer
// and is redacted before it reaches any log line.

export const CHAT_MEDIA_PATH = "/media/chat/";
export const CHAT_MEDIA_REFERRER_POLICY = "no-referrer" as const;

export interface MediaUrlDeps {
  // Makes an address absolute under the service (root-relative ones go under the API base).
  resolve: (url: string) => string;
  accessToken: () => string | null | undefined;
}

function parse(url: string): URL | null {
  try {
    return new URL(url);
  } catch {
    return null;
  }
}

// The media path may sit under the API base's own path ("/api/media/chat/...").
const isChatPath = (pathname: string) => pathname.startsWith(CHAT_MEDIA_PATH) || pathname.includes(CHAT_MEDIA_PATH);

export function isChatMediaUrl(url: string): boolean {
  return isChatPath(parse(url)?.pathname ?? "");
}

export function chatMediaUrl(url: string, deps: MediaUrlDeps): string {
  const absolute = deps.resolve(url);
  const parsed = parse(absolute);
  if (!parsed || !isChatPath(parsed.pathname)) return absolute;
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

// The attributes an element loading a media address takes.
export function mediaElementAttributes(url: string): { src: string; referrerPolicy?: typeof CHAT_MEDIA_REFERRER_POLICY } {
  return isChatMediaUrl(url) ? { src: url, referrerPolicy: CHAT_MEDIA_REFERRER_POLICY } : { src: url };
}

// Any text bound for a log: access tokens in query strings are masked.
export function redactAccessTokens(text: string): string {
  return text.replace(/([?&]access_token=)[^&#\s"']*/gi, "$1[redacted]");
}
