// Compares program versions part by part as numbers: "v1.0.10" > "1.0.9",
// and a pre-release or build suffix does not count.
function parts(version: string): number[] {
  let text = String(version ?? "").trim().replace(/^v/i, "");
  text = text.split("+")[0].split("-")[0];
  return text.split(".").map((part) => {
    const digits = /^\d+/.exec(part);
    return digits ? Number(digits[0]) : 0;
  });
}

export function compareVersions(current: string, latest: string): number {
  const a = parts(current);
  const b = parts(latest);
  for (let i = 0; i < Math.max(a.length, b.length); i++) {
    const d = (a[i] ?? 0) - (b[i] ?? 0);
    if (d !== 0) return d < 0 ? -1 : 1;
  }
  return 0;
}
