// The id this browser or desktop program sends with every request: a random
// UUID kept in local storage, made on first use.
export const DEVICE_ID_KEY = "vl:device-id";
export const DEVICE_ID_FALLBACK = "vl-device-fallback";

export function randomHex(length: number): string {
  let out = "";
  while (out.length < length) out += Math.floor(Math.random() * 0x100000000).toString(16).padStart(8, "0");
  return out.slice(0, length);
}

export function newDeviceId(): string {
  const c = typeof crypto === "undefined" ? undefined : crypto;
  if (c && typeof c.randomUUID === "function") return c.randomUUID();
  return `vl-${Date.now()}-${randomHex(12)}`;
}

export function getDeviceId(): string {
  try {
    const stored = window.localStorage.getItem(DEVICE_ID_KEY);
    if (stored && stored.trim()) return stored;
    const id = newDeviceId();
    window.localStorage.setItem(DEVICE_ID_KEY, id);
    return id;
  } catch {
    return DEVICE_ID_FALLBACK;
  }
}
