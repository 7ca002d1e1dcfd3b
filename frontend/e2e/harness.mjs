// The end-to-end harness: the stand-in service on 127.0.0.1 and one page
// engine, either Debian's Chromium (the page served by the stand-in service)
// or VelmoraDesktop itself (its embedded page, driven over the DevTools
// endpoint the web engine opens when QTWEBENGINE_REMOTE_DEBUGGING is set).
// Scenarios get the same context in both engines.
import { execFileSync, spawn } from "node:child_process";
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

import puppeteer from "puppeteer-core";

const here = path.dirname(fileURLToPath(import.meta.url));
export const repoRoot = path.resolve(here, "../..");

export const CHROMIUM_FLAGS = [
  "--no-sandbox",
  "--disable-gpu",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
  "--no-first-run",
  "--disable-quic",
  // Room tests run in a loopback-only network namespace: WebRTC must offer
  // plain loopback candidates there (not hidden behind mDNS names).
  "--allow-loopback-in-peer-connection",
  "--disable-features=WebRtcHideLocalIpsWithMdns",
];

export const PUBLIC_ORIGIN = "https://public.velmora.test";

export async function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.unref();
    server.on("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

export async function waitFor(test, { timeoutMs = 10000, intervalMs = 50, what = "condition" } = {}) {
  const deadline = Date.now() + timeoutMs;
  let last;
  while (Date.now() < deadline) {
    try {
      last = await test();
      if (last) return last;
    } catch (err) {
      last = err;
    }
    await new Promise((r) => setTimeout(r, intervalMs));
  }
  throw new Error(`timed out waiting for ${what}${last instanceof Error ? `: ${last.message}` : ""}`);
}

// A node program of this tree as a child process that announces itself in
// one JSON line on its output; the child and that line's record.
// what: the program's name in the error when it ends before the line.
export async function startAnnouncing(args, what) {
  const child = spawn(process.execPath, args, { stdio: ["ignore", "pipe", "inherit"] });
  const info = await new Promise((resolve, reject) => {
    let out = "";
    child.stdout.on("data", (chunk) => {
      out += chunk;
      const line = out.split("\n").find((l) => l.startsWith("{"));
      if (line) resolve(JSON.parse(line));
    });
    child.once("exit", (code) => reject(new Error(`${what} ended with ${code}`)));
  });
  return { child, info };
}

// The stand-in service as a child process, with a client for its controls.
export async function startService({ pageDir } = {}) {
  const args = [path.join(repoRoot, "tools/fake-service/server.mjs")];
  if (pageDir) args.push("--page", pageDir);
  const { child, info } = await startAnnouncing(args, "stand-in service");
  const { port } = info;
  const origin = `http://127.0.0.1:${port}`;
  const call = async (method, route, body) => {
    const response = await fetch(`${origin}/__control${route}`, {
      method,
      headers: { "Content-Type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await response.text();
    if (!response.ok) throw new Error(`control ${method} ${route}: ${response.status} ${text}`);
    return text ? JSON.parse(text) : null;
  };
  return {
    origin,
    apiBase: `${origin}/api`,
    wsBase: `ws://127.0.0.1:${port}/ws`,
    captchaScriptUrl: `${origin}/__captcha/captcha.js`,
    // Any control call: control(method, route, body), its JSON answer or null.
    control: call,
    reset: () => call("POST", "/reset"),
    journal: () => call("GET", "/journal"),
    clearJournal: () => call("DELETE", "/journal"),
    addUser: (fields) => call("POST", "/users", fields),
    updateUser: (fields) => call("PATCH", "/users", fields),
    session: (userId, opts = {}) => call("POST", "/sessions", { userId, ...opts }),
    expireAccessTokens: (userId) => call("POST", "/expire-access-tokens", { userId }),
    settings: (values) => call("POST", "/settings", values),
    billing: (values) => call("POST", "/billing", values),
    fault: (spec) => call("POST", "/faults", spec),
    demandCaptcha: (spec) => call("POST", "/captcha", spec),
    mail: () => call("GET", "/mail"),
    notify: (body) => call("POST", "/notifications", body),
    // A REST call as a signed-in user of the service (the other side of a chat).
    api: async (accessToken, method, route, body) => {
      const response = await fetch(`${origin}/api${route}`, {
        method,
        headers: { "Content-Type": "application/json", Authorization: `Bearer ${accessToken}` },
        body: body === undefined ? undefined : JSON.stringify(body),
      });
      const text = await response.text();
      if (!response.ok) throw new Error(`${method} ${route}: ${response.status} ${text}`);
      return text ? JSON.parse(text) : null;
    },
    realtime: () => call("GET", "/realtime"),
    push: (event) => call("POST", "/realtime/push", event),
    dropSockets: (userId) => call("POST", "/realtime/drop", { userId }),
    stop: async () => {
      if (child.exitCode !== null) return;
      child.kill("SIGTERM");
      await new Promise((r) => child.once("exit", r));
    },
  };
}

async function pageOf(browser, test) {
  return waitFor(
    async () => {
      for (const target of browser.targets()) {
        if (target.type() === "page" && test(target.url())) return target.page();
      }
      return null;
    },
    { timeoutMs: 15000, what: "the page target" },
  );
}

// Debian's Chromium on the page that the stand-in service serves.
// audible: keeps the browser's sound on (the driver mutes it by default).
export async function launchChromium({ service, headless = true, extraArgs = [], audible = false }) {
  const profile = mkdtempSync(path.join(os.tmpdir(), "velmora-chromium-"));
  const browser = await puppeteer.launch({
    executablePath: process.env.VELMORA_CHROMIUM || "/usr/bin/chromium",
    headless,
    ...(audible ? { ignoreDefaultArgs: ["--mute-audio"] } : {}),
    userDataDir: profile,
    args: [...CHROMIUM_FLAGS, ...extraArgs],
    defaultViewport: { width: 1180, height: 760 },
  });
  // Downloads are saved as a user's browser saves them, into one folder.
  const downloadDir = path.join(profile, "downloads");
  const session = await browser.target().createCDPSession();
  await session.send("Browser.setDownloadBehavior", { behavior: "allow", downloadPath: downloadDir });
  const page = await browser.newPage();
  await page.goto(`${service.origin}/`);
  return {
    name: "chromium",
    page,
    downloadDir,
    reload: async () => {
      await page.reload();
    },
    close: async () => {
      await browser.close().catch(() => {});
      rmSync(profile, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
    },
  };
}

// The room server's test certificates, one set for every room scenario of a
// run (the folder named in VELMORA_E2E_ROOM_TLS). Scenarios ask for them while
// they load, before the engines start, so that the desktop engine's test home
// trusts their authority.
export async function roomTestCertificates() {
  const { keepTestCertificates } = await import(pathToFileURL(path.join(repoRoot, "tools/room-server/src/certs.js")).href);
  if (!process.env.VELMORA_E2E_ROOM_TLS) {
    const dir = mkdtempSync(path.join(os.tmpdir(), "velmora-room-tls-"));
    process.env.VELMORA_E2E_ROOM_TLS = dir;
    process.on("exit", () => rmSync(dir, { recursive: true, force: true }));
  }
  const dir = process.env.VELMORA_E2E_ROOM_TLS;
  const certificates = await keepTestCertificates(dir);
  // The stand-in service, started after this, calls the room server's API at
  // the address the page was given, https for the desktop page.
  process.env.NODE_EXTRA_CA_CERTS = certificates.caFile;
  return { dir, ...certificates };
}

// The authority of those certificates, when this run made them.
function roomTestAuthority() {
  const dir = process.env.VELMORA_E2E_ROOM_TLS;
  const caFile = dir ? path.join(dir, "ca.pem") : "";
  return caFile && existsSync(caFile) ? caFile : "";
}

// The test home's own certificate database, trusting the given authority for
// servers. The desktop program's web engine reads the user's database in
// $HOME/.pki/nssdb, so only this test home trusts it; the program itself takes
// no certificate error.
function trustInTestHome(home, caFile) {
  const db = path.join(home, ".pki", "nssdb");
  mkdirSync(db, { recursive: true, mode: 0o700 });
  const certutil = (args) => {
    try {
      execFileSync("certutil", ["-d", `sql:${db}`, ...args], { stdio: ["ignore", "ignore", "pipe"], timeout: 30000 });
    } catch (err) {
      if (err.code === "ENOENT") throw new Error("certutil is missing (Debian's libnss3-tools, installed by scripts/setup): the desktop engine cannot trust the room server's test certificates");
      throw new Error(`certutil ${args[0]} failed: ${String(err.stderr ?? err.message).trim()}`);
    }
  };
  certutil(["-N", "--empty-password"]);
  certutil(["-A", "-t", "C,,", "-n", "velmora-test-ca", "-i", caFile]);
}

// VelmoraDesktop with a home, runtime and working folder of its own, its API
// pointed at the stand-in service.
export async function launchDesktop({ service, binary, extraEnv = {} }) {
  if (!existsSync(binary)) throw new Error(`no desktop program at ${binary}`);
  const root = mkdtempSync(path.join(os.tmpdir(), "velmora-desktop-"));
  const home = path.join(root, "home");
  const runtimeDir = path.join(root, "run");
  const work = path.join(root, "work");
  for (const d of [home, runtimeDir, work]) mkdirSync(d, { recursive: true, mode: 0o700 });
  const authority = roomTestAuthority();
  if (authority) {
    try {
      trustInTestHome(home, authority);
    } catch (err) {
      rmSync(root, { recursive: true, force: true });
      throw err;
    }
  }
  // The program's link opener is found on the search path: a stand-in that
  // only writes down what it was asked to open.
  const bin = path.join(root, "bin");
  const opened = path.join(root, "opened.txt");
  mkdirSync(bin, { mode: 0o700 });
  writeFileSync(path.join(bin, "xdg-open"), '#!/bin/sh\nprintf \'%s\\n\' "$1" >> "$VELMORA_E2E_OPENED"\n');
  chmodSync(path.join(bin, "xdg-open"), 0o755);
  const debugPort = await freePort();
  const env = {
    ...process.env,
    PATH: `${bin}:${process.env.PATH ?? "/usr/bin:/bin"}`,
    VELMORA_E2E_OPENED: opened,
    HOME: home,
    XDG_CONFIG_HOME: path.join(home, ".config"),
    XDG_RUNTIME_DIR: runtimeDir,
    QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${debugPort}`,
    VL_DESKTOP_ENV: "development",
    VL_DESKTOP_API_BASE_URL: service.apiBase,
    VL_DESKTOP_WS_BASE_URL: service.wsBase,
    VL_DESKTOP_MEDIA_BASE_URL: service.origin,
    // Never contacted: the stand-in opener only writes links down. Another
    // host than the API's, which development set-up would take for the
    // front-end server.
    VL_DESKTOP_PUBLIC_ORIGIN: PUBLIC_ORIGIN,
    VL_DESKTOP_LIVEKIT_URL: "ws://127.0.0.1:9",
    // An empty feed would fall back to the build's real one: a local port where nothing listens instead.
    VL_DESKTOP_UPDATE_MANIFEST_URL: "http://127.0.0.1:9/desktop/manifest.json",
    ...extraEnv,
  };
  if (process.getuid?.() === 0) env.QTWEBENGINE_DISABLE_SANDBOX = "1";
  const startedAt = process.hrtime.bigint();
  const child = spawn(binary, [], { cwd: work, env, stdio: ["ignore", "ignore", "pipe"] });
  let stderr = "";
  child.stderr.on("data", (c) => {
    stderr = (stderr + c).slice(-8000);
  });
  const exited = new Promise((resolve) => child.once("exit", resolve));
  const browserURL = `http://127.0.0.1:${debugPort}`;
  let browser;
  try {
    await waitFor(
      async () => {
        if (child.exitCode !== null) throw new Error(`VelmoraDesktop ended: ${stderr}`);
        const r = await fetch(`${browserURL}/json/version`);
        return r.ok;
      },
      { timeoutMs: 20000, what: "the DevTools endpoint" },
    );
    browser = await puppeteer.connect({ browserURL, defaultViewport: null });
  } catch (err) {
    child.kill("SIGKILL");
    throw err;
  }
  const page = await pageOf(browser, (url) => url.startsWith("vlshell:"));
  return {
    name: "desktop",
    page,
    startedAt,
    binary,
    home,
    // The program ended (by itself or by a signal): its failures are its own.
    exited: () => child.exitCode !== null || child.signalCode !== null,
    appDataDir: path.join(home, ".config", "Velmora"),
    // The user's download folder (no user-dirs file in the test home).
    downloadDir: path.join(home, "Downloads"),
    storePath: path.join(home, ".config", "Velmora", "storage", "desktop-store.json"),
    logPath: path.join(home, ".config", "Velmora", "logs", "desktop.log"),
    // The links the program handed to its opener, oldest first.
    openedLinks: () => (existsSync(opened) ? readFileSync(opened, "utf8").split("\n").filter(Boolean) : []),
    // The program serves its page's files only: a reload starts at the
    // page's root, from where the page routes itself.
    reload: async () => {
      await page.goto(new URL("/", page.url()).href);
    },
    // Ends the program (its own shut-down first) and keeps its folders.
    stop: async () => {
      await browser.disconnect().catch(() => {});
      if (child.exitCode === null) {
        child.kill("SIGTERM");
        const timer = setTimeout(() => child.kill("SIGKILL"), 5000);
        await exited;
        clearTimeout(timer);
      }
    },
    close: async function () {
      await this.stop();
      rmSync(root, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
    },
  };
}

// Waits for the page's first screen (the application rendered).
export async function waitForFirstScreen(page, timeoutMs = 20000) {
  await page.waitForFunction(
    () => window.__VL_DESKTOP_STARTUP_COMPLETE__ === true && !!document.querySelector("[data-screen]:not([data-screen=loading])"),
    { timeout: timeoutMs, polling: 50 },
  );
}
