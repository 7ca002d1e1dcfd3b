// Page storage for the voice records. The page's local storage is the host's
// mirrored store inside the desktop program and the browser's own elsewhere;
// each record announces its changes with a page event of its own.

export function readJson(key: string): unknown {
  let text: string | null = null;
  try {
    text = window.localStorage.getItem(key);
  } catch {
    return undefined;
  }
  if (text === null) return undefined;
  try {
    return JSON.parse(text);
  } catch {
    return undefined;
  }
}

export function readText(key: string): string | null {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function writeText(key: string, text: string): void {
  window.localStorage.setItem(key, text);
}

export function removeKey(key: string): void {
  window.localStorage.removeItem(key);
}

// A finite number clamped to the range; anything else takes the default.
export function clampNumber(value: unknown, low: number, high: number, fallback: number): number {
  if (typeof value !== "number" || !Number.isFinite(value)) return fallback;
  return Math.min(high, Math.max(low, value));
}
