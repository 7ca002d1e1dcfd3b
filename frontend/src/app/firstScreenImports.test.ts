import { existsSync, readFileSync } from "node:fs";
import { dirname, join, relative } from "node:path";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";

const pageRoot = join(dirname(fileURLToPath(import.meta.url)), "..");

// The page's own modules that a module loads with itself: its value imports
// and re-exports, not type-only ones nor the screens it loads on demand.
function staticImports(file: string): string[] {
  const text = readFileSync(file, "utf8");
  const found: string[] = [];
  for (const m of text.matchAll(/^\s*(?:import|export)\s+(type\s+)?(?:[^"';]*?\sfrom\s+)?["'](\.[^"']+)["']/gm)) {
    if (m[1]) continue;
    const base = join(dirname(file), m[2]);
    const resolved = [base, `${base}.ts`, `${base}.tsx`, join(base, "index.ts"), join(base, "index.tsx")].find(
      (candidate) => /\.tsx?$/.test(candidate) && existsSync(candidate),
    );
    if (resolved) found.push(resolved);
  }
  return found;
}

function loadedWith(entry: string): Set<string> {
  const seen = new Set<string>();
  const queue = [join(pageRoot, entry)];
  while (queue.length > 0) {
    const file = queue.pop()!;
    if (seen.has(file)) continue;
    seen.add(file);
    queue.push(...staticImports(file));
  }
  return new Set([...seen].map((file) => relative(pageRoot, file)));
}

describe("the first screen's code", () => {
  it("loads the routes and the landing without the unread store and the realtime client", () => {
    const first = loadedWith("app/App.tsx");
    // The walk itself reaches the landing's server calls.
    expect(first).toContain("app/HubLanding.tsx");
    expect(first).toContain("features/servers/api.ts");
    const signedInOnly = [
      "features/servers/pageUnread.ts",
      "features/servers/unreadStore.ts",
      "service/realtime/RealtimeClient.ts",
      "service/realtime/topics.ts",
    ];
    expect(signedInOnly.filter((file) => first.has(file))).toEqual([]);
  });
});
