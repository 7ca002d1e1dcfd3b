// The two programs the side-by-side benchmarks start on the same built page
// and stand-in service: VelmoraDesktop and Chromium --app. Each description
// says how to start one in a fresh directory with its DevTools endpoint on
// the given port, and which page target is its own.
import { mkdirSync } from "node:fs";
import path from "node:path";

import { CHROMIUM_FLAGS } from "./harness.mjs";

export function desktopProgram(service, desktopBin) {
  const asRoot = process.getuid?.() === 0;
  return {
    command: () => desktopBin,
    args: () => [],
    env: (dir, port) => {
      const home = path.join(dir, "home");
      const run = path.join(dir, "run");
      mkdirSync(home, { recursive: true, mode: 0o700 });
      mkdirSync(run, { recursive: true, mode: 0o700 });
      return {
        ...process.env,
        HOME: home,
        XDG_CONFIG_HOME: path.join(home, ".config"),
        XDG_RUNTIME_DIR: run,
        QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}`,
        ...(asRoot ? { QTWEBENGINE_DISABLE_SANDBOX: "1" } : {}),
        VL_DESKTOP_ENV: "development",
        VL_DESKTOP_API_BASE_URL: service.apiBase,
        VL_DESKTOP_WS_BASE_URL: service.wsBase,
        VL_DESKTOP_MEDIA_BASE_URL: service.origin,
        // The update check at start stays on this machine.
        VL_DESKTOP_UPDATE_MANIFEST_URL: "http://127.0.0.1:9/desktop/manifest.json",
      };
    },
    pageUrlPrefix: "vlshell:",
    startUrl: "vlshell://app/",
  };
}

export function chromiumProgram(service) {
  return {
    // The browser binary itself, not a distribution's launcher script.
    command: () => process.env.VELMORA_CHROMIUM || "/usr/lib/chromium/chromium",
    args: (dir, port) => [
      ...CHROMIUM_FLAGS,
      `--user-data-dir=${path.join(dir, "profile")}`,
      `--remote-debugging-port=${port}`,
      "--window-size=1180,760",
      `--app=${service.origin}/`,
    ],
    env: () => process.env,
    pageUrlPrefix: service.origin,
    startUrl: `${service.origin}/`,
  };
}
