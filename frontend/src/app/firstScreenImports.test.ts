import { existsSync, readFileSync } from "node:fs";
import { dirname, join, relative } from "node:path";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";

const pageRoot = join(dirname(fileURLToPath(import.meta.url)), "..");

const featuresDir = join(pageRoot, "features");

function resolveModule(from: string, specifier: string): string | undefined {
  const base = join(dirname(from), specifier);
  return [base, `${base}.ts`, `${base}.tsx`, join(base, "index.ts"), join(base, "index.tsx")].find(
    (candidate) => /\.tsx?$/.test(candidate) && existsSync(candidate),
  );
}

// A feature's face lists, name by name, the module behind each export. The
// build takes an import of a face as imports of those modules (the
// feature-faces step in vite.config.ts), so the walk does the same.
function faceModules(face: string, names: string[]): string[] {
  const text = readFileSync(face, "utf8");
  const found = new Set<string>();
  for (const m of text.matchAll(/^export(?:\s+type)?\s*\{([^}]*)\}\s*from\s*["']([^"']+)["']/gm)) {
    const exported = m[1].split(",").map((e) => e.replace(/^\s*type\s+/, "").trim().split(/\s+as\s+/).pop());
    if (exported.some((name) => name && names.includes(name))) {
      const module = resolveModule(face, m[2]);
      if (module) found.add(module);
    }
  }
  return [...found];
}

// The page's own modules that a module loads with itself: its value imports
// and re-exports, not type-only ones nor the screens it loads on demand.
function staticImports(file: string): string[] {
  const text = readFileSync(file, "utf8");
  const found: string[] = [];
  for (const m of text.matchAll(/^\s*(?:import|export)\s+(type\s+)?(?:([^"';]*?)\sfrom\s+)?["'](\.[^"']+)["']/gm)) {
    if (m[1]) continue;
    const resolved = resolveModule(file, m[3]);
    if (!resolved) continue;
    const isFace = dirname(dirname(resolved)) === featuresDir && /index\.ts$/.test(resolved) && dirname(file) !== dirname(resolved);
    const names = /\{([^}]*)\}/.exec(m[2] ?? "")?.[1];
    if (isFace && names !== undefined) {
      const valueNames = names
        .split(",")
        .map((e) => e.trim())
        .filter((e) => e && !/^type\s/.test(e))
        .map((e) => e.split(/\s+as\s+/)[0]);
      found.push(...faceModules(resolved, valueNames));
    } else {
      found.push(resolved);
    }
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
    expect(first).toContain("service/community/servers.ts");
    const signedInOnly = [
      "service/community/pageUnread.ts",
      "service/community/unreadStore.ts",
      "service/realtime/RealtimeClient.ts",
      "service/realtime/topics.ts",
    ];
    expect(signedInOnly.filter((file) => first.has(file))).toEqual([]);
  });
});
