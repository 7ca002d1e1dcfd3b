// Avatars are fetched once per page and kept as data URLs; concurrent
// requests for one address share a fetch, and a failed one gives no image.

export const AVATAR_READ_FAILED_TEXT = "Не удалось прочитать аватар";

export interface AvatarLoader {
  fetchBlob(url: string): Promise<Blob>;
  toDataUrl(blob: Blob): Promise<string>;
}

export function isFetchableAvatar(url: string): boolean {
  return url.startsWith("http://") || url.startsWith("https://") || url.startsWith("/");
}

export class AvatarCache {
  private readonly done = new Map<string, string | null>();
  private readonly pending = new Map<string, Promise<string | null>>();

  constructor(private readonly loader: AvatarLoader) {}

  cached(url: string): string | null | undefined {
    return this.done.get(url);
  }

  load(url: string): Promise<string | null> {
    if (!isFetchableAvatar(url)) return Promise.resolve(null);
    if (this.done.has(url)) return Promise.resolve(this.done.get(url)!);
    const inFlight = this.pending.get(url);
    if (inFlight) return inFlight;
    const request = this.loader
      .fetchBlob(url)
      .then((blob) => this.loader.toDataUrl(blob))
      .then(
        (dataUrl) => dataUrl,
        () => null,
      )
      .then((result) => {
        this.pending.delete(url);
        this.done.set(url, result);
        return result;
      });
    this.pending.set(url, request);
    return request;
  }
}

// The browser's loader: credentials included, the browser cache preferred.
export const browserAvatarLoader: AvatarLoader = {
  async fetchBlob(url) {
    const response = await fetch(url, { credentials: "include", cache: "force-cache" });
    if (!response.ok) throw new Error(`avatar ${response.status}`);
    return response.blob();
  },
  toDataUrl(blob) {
    return new Promise((resolve, reject) => {
      const reader = new FileReader();
      reader.onload = () => (typeof reader.result === "string" ? resolve(reader.result) : reject(new Error(AVATAR_READ_FAILED_TEXT)));
      reader.onerror = () => reject(new Error(AVATAR_READ_FAILED_TEXT));
      reader.readAsDataURL(blob);
    });
  },
};

// Initials: first letters of the first two words of the name (else the
// nickname), else its first two characters, "VL" when both are empty.
export function avatarInitials(name: string, nickname = ""): string {
  const source = name.trim() || nickname.trim();
  if (!source) return "VL";
  const words = source.split(/\s+/).filter(Boolean);
  if (words.length >= 2) return (Array.from(words[0])[0] + Array.from(words[1])[0]).toUpperCase();
  return Array.from(source).slice(0, 2).join("").toUpperCase();
}
