// The page's start-up in each engine: which host it finds, its storage, and
// its first screen.
import { existsSync, readFileSync } from "node:fs";
import { gzipSync } from "node:zlib";

import { distinctColours } from "../png.mjs";

// The bytes of the page's scripts, read in the page (XHR also reads the
// desktop program's own scheme, which fetch refuses).
const scriptBytes = (page, urls) =>
  page.evaluate(
    (list) =>
      Promise.all(
        list.map(
          (url) =>
            new Promise((resolve, reject) => {
              const xhr = new XMLHttpRequest();
              xhr.open("GET", url);
              xhr.responseType = "arraybuffer";
              xhr.onload = () => resolve(Array.from(new Uint8Array(xhr.response)));
              xhr.onerror = () => reject(new Error(`could not read ${url}`));
              xhr.send();
            }),
        ),
      ),
    urls,
  );

const hostHasBootstrap = (page) =>
  page.evaluate(() => typeof window.vlhost?.app?.App?.Bootstrap === "function");

export default [
  {
    name: "first screen renders and its screenshot is not blank",
    freshPage: true,
    async run({ engine, page, screenshot, assert }) {
      const screen = await page.evaluate(() => document.querySelector("[data-screen]")?.getAttribute("data-screen"));
      assert.equal(screen, "login");
      // The first screen loads none of the voice, administration or settings code.
      const scripts = await page.evaluate(() =>
        performance.getEntriesByType("resource").map((e) => e.name).filter((n) => n.endsWith(".js")),
      );
      if (engine === "chromium") assert.ok(scripts.length > 0, "the browser lists the scripts it loaded");
      const heavy = scripts.filter((n) => /voice|livekit|admin|settings/i.test(n.split("/").pop()));
      assert.deepEqual(heavy, [], "scripts of later screens load with the first screen");
      // Only the sign-in screen's own code: no other screen's lazy route.
      const later = scripts.filter((n) => /RegisterPage|HomeScreen|DmWorkspace/.test(n.split("/").pop()));
      assert.deepEqual(later, [], "scripts of other routes load with the sign-in screen");
      const { png, file } = await screenshot("first-screen");
      assert.ok(distinctColours(png) > 8, `the screenshot ${file} looks blank`);
      if (scripts.length === 0) return file;
      const own = [...new Set(scripts)].filter((n) => new URL(n).pathname.startsWith("/assets/"));
      const bodies = (await scriptBytes(page, own)).map((bytes) => Buffer.from(bytes));
      const raw = bodies.reduce((sum, b) => sum + b.length, 0);
      const gzip = bodies.reduce((sum, b) => sum + gzipSync(b).length, 0);
      return `${file}; first screen JavaScript: ${bodies.length} files, ${raw} bytes, ${gzip} bytes gzip`;
    },
  },
  {
    name: "browser fallback serves the page and its storage survives a reload",
    freshPage: true,
    engines: ["chromium"],
    async run({ page, inPage, reload, assert }) {
      const bridge = await inPage((m) => ({ mode: m.desktopBridge.mode, hasBindings: m.desktopBridge.hasBindings }));
      assert.deepEqual(bridge, { mode: "browser", hasBindings: false });
      await page.evaluate(() => {
        window.localStorage.setItem("vl:e2e-probe", "kept");
        window.sessionStorage.setItem("vl:e2e-session-probe", "kept");
        window.localStorage.setItem("vl:voiceUi", "memory only");
      });
      await reload();
      const after = await page.evaluate(() => ({
        local: window.localStorage.getItem("vl:e2e-probe"),
        session: window.sessionStorage.getItem("vl:e2e-session-probe"),
        voiceUi: window.localStorage.getItem("vl:voiceUi"),
        deviceId: window.localStorage.getItem("vl:device-id"),
      }));
      assert.equal(after.local, "kept");
      assert.equal(after.session, "kept");
      assert.equal(after.voiceUi, null, "vl:voiceUi lives in the page's memory only");
      assert.ok(after.deviceId, "a device id is stored at start");
    },
  },
  {
    name: "desktop page finds the bound host, calls Bootstrap once and mirrors storage to the store",
    engines: ["desktop"],
    async run({ page, desktop, inPage, reload, assert, waitFor }) {
      assert.ok(await hostHasBootstrap(page), "the desktop program binds no host with Bootstrap");
      // Count the page's Bootstrap calls from the next load on.
      await page.evaluateOnNewDocument(() => {
        window.__e2eBootstrapCalls = 0;
        let host;
        Object.defineProperty(window, "vlhost", {
          configurable: true,
          get: () => host,
          set: (value) => {
            const app = value?.app?.App;
            if (app && typeof app.Bootstrap === "function") {
              const original = app.Bootstrap;
              app.Bootstrap = (...args) => {
                window.__e2eBootstrapCalls += 1;
                return original(...args);
              };
            }
            host = value;
          },
        });
      });
      await reload();
      const state = await page.evaluate(() => ({
        calls: window.__e2eBootstrapCalls,
        platform: window.__VL_DESKTOP_RUNTIME__?.platform,
        apiBaseUrl: window.__VL_DESKTOP_RUNTIME__?.network?.apiBaseUrl,
      }));
      assert.equal(state.calls, 1, "Bootstrap is called once per load");
      assert.notEqual(state.platform, "browser");
      const bridge = await inPage((m) => ({ mode: m.desktopBridge.mode, hasBindings: m.desktopBridge.hasBindings }));
      assert.deepEqual(bridge, { mode: "vlshell", hasBindings: true });
      await page.evaluate(() => {
        window.localStorage.setItem("vl:e2e-probe", "mirrored");
        window.localStorage.setItem("vl:voiceUi", "memory only");
      });
      const store = await waitFor(
        () => {
          if (!existsSync(desktop.storePath)) return null;
          const text = readFileSync(desktop.storePath, "utf8");
          return text.includes("vl:e2e-probe") ? text : null;
        },
        { timeoutMs: 5000, what: "the probe key in desktop-store.json" },
      );
      assert.ok(store.includes("mirrored"));
      assert.ok(!store.includes("vl:voiceUi"), "vl:voiceUi is never mirrored");
    },
  },
];
