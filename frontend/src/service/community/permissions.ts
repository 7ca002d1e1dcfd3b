// Permission masks are unsigned 64-bit bit sets. The service sends them as
// decimal text or as JSON numbers; both are read into a bigint.

export const Permission = {
  VIEW_CHANNEL: 0,
  SEND_MESSAGES: 1,
  MANAGE_MESSAGES: 2,
  READ_MESSAGE_HISTORY: 3,
  ATTACH_FILES: 4,
  CONNECT: 10,
  SPEAK: 11,
  LAUNCH_STREAM: 16,
  MANAGE_STREAM_MESSAGES: 17,
  WATCH_STREAMS: 18,
  SEND_STREAM_MESSAGES: 19,
  MANAGE_CHANNELS: 20,
  MANAGE_ROLES: 21,
  MANAGE_SERVER: 22,
  KICK_MEMBERS: 23,
  BAN_MEMBERS: 24,
  CREATE_INVITES: 25,
} as const;

const UINT64 = (1n << 64n) - 1n;

// Text must be plain decimal digits. A whole number is read as the integer it
// holds; the service's JSON reader already turns integers beyond 2^53 - 1
// into text so they arrive exact. Nothing unreadable ever grants a right: a
// fraction, a negative or a number past 64 bits reads as no bits at all.
export function readMask(value: unknown): bigint {
  return parsedMask(value) ?? 0n;
}

// The mask a value holds, or null when it holds none (see readMask).
export function parsedMask(value: unknown): bigint | null {
  if (typeof value === "bigint") return value >= 0n && value <= UINT64 ? value : null;
  if (typeof value === "number") {
    if (!Number.isInteger(value) || value < 0) return null;
    const mask = BigInt(value);
    return mask <= UINT64 ? mask : null;
  }
  if (typeof value === "string") {
    const text = value.trim();
    if (!/^\d+$/.test(text)) return null;
    const mask = BigInt(text);
    return mask <= UINT64 ? mask : null;
  }
  return null;
}

export function hasBit(mask: bigint, bit: number): boolean {
  return (mask & (1n << BigInt(bit))) !== 0n;
}

export function withBit(mask: bigint, bit: number, on: boolean): bigint {
  const flag = 1n << BigInt(bit);
  return on ? mask | flag : mask & ~flag;
}

// A mask goes back on the wire as a JSON number while it stays exact, else as text.
export function maskToWire(mask: bigint): number | string {
  return mask <= BigInt(Number.MAX_SAFE_INTEGER) ? Number(mask) : mask.toString();
}

export type Plan = "free" | "pro" | "platinum";

export function planOf(text: unknown): Plan {
  const lower = typeof text === "string" ? text.toLowerCase() : "";
  if (lower.includes("plat")) return "platinum";
  if (lower.includes("pro")) return "pro";
  return "free";
}

// The caller's base mask from the permissions answer of a server.
export function baseMaskOf(answer: unknown): bigint {
  if (!answer || typeof answer !== "object") return 0n;
  const record = answer as Record<string, unknown>;
  for (const key of ["base_permissions", "basePerms", "base_permissions_mask"]) {
    if (record[key] !== undefined && record[key] !== null) return readMask(record[key]);
  }
  return 0n;
}
