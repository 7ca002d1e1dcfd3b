import react from "@vitejs/plugin-react";
import { defineConfig } from "vitest/config";

// The page is served from memory with its folder as the web root
// ("vlshell://app/" in the desktop program), so absolute "/assets/..." paths
// resolve there as they do on a web server.
export default defineConfig({
  base: "/",
  plugins: [react()],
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
    manifest: true,
    rollupOptions: {
      input: { index: "index.html", "page-modules": "src/pageModules.ts" },
      preserveEntrySignatures: "exports-only",
    },
  },
  test: {
    environment: "jsdom",
    include: ["src/**/*.test.{ts,tsx}"],
  },
});
