// Permission masks on the stand-in's wire. Masks are unsigned 64-bit: an
// answer carries a JSON number while the mask is at most 2^53 - 1 and its
// decimal text above that. A mask a test marks for it is written as a bare
// JSON integer however wide, the form a client must still read exactly.
export const MAX_SAFE = BigInt(Number.MAX_SAFE_INTEGER);
const UINT64 = (1n << 64n) - 1n;
const RAW_INTEGER = "\u0000integer:";

// A mask from a request: a whole JSON number within the exact range or a
// decimal string; anything else (a wider number has already lost bits) is
// refused as null.
export function readWireMask(value) {
  if (typeof value === "number" && Number.isSafeInteger(value) && value >= 0) return BigInt(value);
  if (typeof value === "string" && /^\d+$/.test(value.trim())) return BigInt(value.trim()) & UINT64;
  return null;
}

export function wireMask(mask, asJsonNumber = false) {
  const value = BigInt(mask);
  if (value <= MAX_SAFE) return Number(value);
  return asJsonNumber ? value : value.toString();
}

// JSON text of an answer; a bigint in it is written as a bare integer. Most
// answers hold none and take the plain path (JSON.stringify refuses bigints).
export function jsonText(body) {
  try {
    return JSON.stringify(body);
  } catch (err) {
    if (!(err instanceof TypeError)) throw err;
  }
  const text = JSON.stringify(body, (_key, value) => (typeof value === "bigint" ? `${RAW_INTEGER}${value}` : value));
  return text.replace(/"\\u0000integer:(-?\d+)"/g, "$1");
}
