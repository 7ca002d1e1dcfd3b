// Small readers for values that come from the service, the host or storage
// with no type we can trust. Each one takes anything and returns a value of
// one type, never throwing; the name says the rule.

// A plain object (not null, not an array).
export function isRecord(v: unknown): v is Record<string, unknown> {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

// The value if it is a plain object, else an empty one.
export function record(v: unknown): Record<string, unknown> {
  return isRecord(v) ? v : {};
}

// The value if it is any object, arrays included, else an empty one.
export function looseRecord(v: unknown): Record<string, unknown> {
  return typeof v === "object" && v !== null ? (v as Record<string, unknown>) : {};
}

// The value if it is an array, else an empty one.
export function list(v: unknown): unknown[] {
  return Array.isArray(v) ? v : [];
}

// The value if it is a string, else the fallback.
export function text(v: unknown, fallback = ""): string {
  return typeof v === "string" ? v : fallback;
}

// The string without surrounding blanks; anything else is "".
export function trimmedText(v: unknown): string {
  return typeof v === "string" ? v.trim() : "";
}

// A string, or a finite number written out (ids come both ways); else "".
export function idText(v: unknown): string {
  return typeof v === "string" ? v : isFiniteNumber(v) ? String(v) : "";
}

// A string, or any number written out, NaN and Infinity included; else "".
export function looseIdText(v: unknown): string {
  return typeof v === "string" ? v : typeof v === "number" ? String(v) : "";
}

// A string that is not empty, else undefined.
export function optionalText(v: unknown): string | undefined {
  return typeof v === "string" && v !== "" ? v : undefined;
}

// A number that is neither NaN nor infinite.
export function isFiniteNumber(v: unknown): v is number {
  return typeof v === "number" && Number.isFinite(v);
}

// A finite number, else the fallback (0 unless given).
export function finiteNumber(v: unknown): number;
export function finiteNumber<F>(v: unknown, fallback: F): number | F;
export function finiteNumber(v: unknown, ...fallback: unknown[]): unknown {
  // A rest argument, so that an explicit undefined stays the fallback.
  return isFiniteNumber(v) ? v : fallback.length > 0 ? fallback[0] : 0;
}

// A finite number, else null.
export function numberOrNull(v: unknown): number | null {
  return isFiniteNumber(v) ? v : null;
}

// A boolean, else the fallback (false unless given).
export function flag(v: unknown): boolean;
export function flag<F>(v: unknown, fallback: F): boolean | F;
export function flag(v: unknown, ...fallback: unknown[]): unknown {
  return typeof v === "boolean" ? v : fallback.length > 0 ? fallback[0] : false;
}
