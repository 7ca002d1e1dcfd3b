import { cpSync, existsSync, readdirSync, readFileSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import react from "@vitejs/plugin-react";
import type { Plugin } from "vite";
import { defineConfig } from "vitest/config";

// DeepFilterNet 3's WebAssembly module and model come with no package. A
// build given a folder holding both (and their licences) in
// VELMORA_DEEPFILTERNET3_DIR ships them under "/deepfilternet3"; without it
// the page falls back to RNNoise at run time.
function deepFilterAssets(): Plugin {
  const source = process.env.VELMORA_DEEPFILTERNET3_DIR;
  let outDir = "";
  return {
        name: "velmora-deepfilternet3-assets",
        apply: "build",
        configResolved(config) {
          outDir = resolve(config.root, config.build.outDir);
          if (!source) return;
          const missing = ["v2/pkg/df_bg.wasm", "v2/models/DeepFilterNet3_onnx.tar.gz"].filter((f) => !existsSync(join(source, f)));
          if (!readdirSync(source).some((name) => /^licen[cs]e/i.test(name))) missing.push("a licence file");
          if (missing.length > 0) throw new Error(`VELMORA_DEEPFILTERNET3_DIR lacks ${missing.join(", ")}`);
        },
        closeBundle() {
          if (source) cpSync(source, join(outDir, "deepfilternet3"), { recursive: true });
        },
  };
}

// Each feature shows the rest of the page one face, features/<name>/index.ts,
// which only re-exports its modules. The bundler takes an import of a face as
// imports of the modules it names, so a screen that uses one name of a face
// loads that name's module and not every module the face lists, and the
// chunks come out as the modules' own imports make them. Tests import the
// faces as they are, so a test's mock of a face stands in for it.
const FACE_IMPORT = /^(import|export)(\s+type)?\s*\{([^}]*)\}\s*from\s*"(\.[^"]*)";/gm;
function featureFaces(): Plugin {
  const src = fileURLToPath(new URL("src", import.meta.url));
  const faces = new Map<string, Map<string, { module: string; name: string }>>();
  const faceOf = (dir: string) => {
    let face = faces.get(dir);
    if (!face) {
      face = new Map();
      for (const [, names, from] of readFileSync(join(dir, "index.ts"), "utf8").matchAll(/^export(?:\s+type)?\s*\{([^}]*)\}\s*from\s*"([^"]+)";/gm)) {
        for (const entry of names.split(",")) {
          const [name, alias = name] = entry.replace(/^\s*type\s+/, "").trim().split(/\s+as\s+/);
          if (name) face.set(alias, { module: resolve(dir, from), name });
        }
      }
      faces.set(dir, face);
    }
    return face;
  };
  return {
    name: "velmora-feature-faces",
    apply: "build",
    enforce: "pre",
    transform(code, id) {
      if (!/\.tsx?$/.test(id) || !id.startsWith(src) || /[\\/]features[\\/][^\\/]+[\\/]index\.ts$/.test(id)) return null;
      let changed = false;
      const out = code.replace(FACE_IMPORT, (statement, keyword: string, type: string | undefined, names: string, specifier: string) => {
        const dir = resolve(dirname(id), specifier);
        if (dirname(dir) !== join(src, "features") || !existsSync(join(dir, "index.ts"))) return statement;
        const face = faceOf(dir);
        const byModule = new Map<string, string[]>();
        for (const entry of names.split(",").map((e) => e.trim()).filter(Boolean)) {
          const typeOnly = /^type\s/.test(entry);
          const [name, alias = name] = entry.replace(/^type\s+/, "").split(/\s+as\s+/);
          const found = face.get(name);
          const module = found?.module ?? dir;
          const imported = (found?.name ?? name) === alias ? alias : `${found?.name ?? name} as ${alias}`;
          byModule.set(module, [...(byModule.get(module) ?? []), typeOnly ? `type ${imported}` : imported]);
        }
        changed = true;
        const lines = [...byModule].map(([module, list]) => `${keyword}${type ?? ""} { ${list.join(", ")} } from ${JSON.stringify(module)};`);
        // Keeps the module's line numbers for its stack traces.
        return lines.join(" ") + "\n".repeat(statement.split("\n").length - 1);
      });
      return changed ? { code: out, map: null } : null;
    },
  };
}

// The page is served from memory with its folder as the web root
// ("vlshell://app/" in the desktop program), so absolute "/assets/..." paths
// resolve there as they do on a web server.
// The end-to-end entry (the page's live modules and the voice test entry) is
// built for the e2e mode and for a developer build of the desktop program
// (VELMORA_PAGE_TEST_ENTRIES=1, set by its CMake); a release page has none.
export default defineConfig(({ mode }) => {
  const testEntries = mode === "e2e" || process.env.VELMORA_PAGE_TEST_ENTRIES === "1";
  const input: Record<string, string> = { index: "index.html" };
  if (testEntries) input["page-modules"] = "src/pageModules.ts";
  return {
  base: "/",
  plugins: [featureFaces(), react(), deepFilterAssets()],
  build: {
    // The desktop program's web engine is Chromium 102.
    target: "chrome102",
    // Build output stays out of the source tree (CMake passes its own --outDir).
    outDir: "../build/page",
    emptyOutDir: true,
    // Chromium 102 supports modulepreload natively; the polyfill would fetch()
    // the page's own scheme, which the engine refuses.
    modulePreload: { polyfill: false },
    // A second entry re-exports the page's live modules by name, so end-to-end
    // scenarios can import them in the running page (the manifest finds it).
    manifest: testEntries,
    rollupOptions: {
        input,
      preserveEntrySignatures: "exports-only",
    },
  },
  test: {
    environment: "jsdom",
    // Tests named *.timed.test.* hold the page's code to a speed: they run
    // on their own at the end of the test run, with nothing beside them
    // (VELMORA_TIMED_UNITS=1), and the ordinary run leaves them out.
    include: process.env.VELMORA_TIMED_UNITS === "1" ? ["src/**/*.timed.test.{ts,tsx}"] : ["src/**/*.test.{ts,tsx}"],
    exclude: process.env.VELMORA_TIMED_UNITS === "1" ? [] : ["src/**/*.timed.test.{ts,tsx}"],
    // The suite runs beside the program's builds: a test that first imports
    // a screen with its modules can take a few seconds there before its own
    // work starts. A test that hangs still fails, later.
    testTimeout: 20000,
  },
  };
});
