#!/usr/bin/env node
// Start-up side by side: from process start to the page's first screen,
// VelmoraDesktop against Chromium --app on the same built page and the same
// stand-in service, alternating, five rounds; prints the median ratio.
//
//   node e2e/bench-startup.mjs --page-dir DIR [--desktop-bin PATH] [--rounds N] [--trace]
//
// --trace prints each start's page timeline: the document ready, the first
// screen, and the requests between them (page clock, ms from navigation).
//
// The page looks for the desktop host before its first screen: found at
// once inside VelmoraDesktop, given up after a fixed wait in a plain
// browser. That wait is no start-up work, so each start's host lookup is
// measured (on the page opened again at its start address, from the
// lookup's first look for the host to its last) and the verdict compares the first screen less the
// lookup; the whole figures and the lookup times are printed beside it.
//
// Needs a display (scripts/bench-page-startup starts one). One warm-up start
// of each program makes its profile; every timed start runs on a fresh copy
// of it, so both start warm in the same way.
import { spawn } from "node:child_process";
import { cpSync, lstatSync, mkdtempSync, rmSync } from "node:fs";
import os from "node:os";
import path from "node:path";

import puppeteer from "puppeteer-core";

import { chromiumProgram, desktopProgram } from "./benchPrograms.mjs";
import { freePort, repoRoot, startService, waitFor } from "./harness.mjs";

function parseArgs(argv) {
  const args = {
    pageDir: "",
    desktopBin: path.join(repoRoot, "build/dev/desktop/main/VelmoraDesktop"),
    rounds: 5,
    trace: false,
  };
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === "--page-dir") args.pageDir = path.resolve(argv[++i]);
    else if (argv[i] === "--desktop-bin") args.desktopBin = path.resolve(argv[++i]);
    else if (argv[i] === "--rounds") args.rounds = Number(argv[++i]);
    else if (argv[i] === "--trace") args.trace = true;
  }
  if (!args.pageDir) throw new Error("--page-dir is required");
  return args;
}

const FIRST_SCREEN = () =>
  window.__VL_DESKTOP_STARTUP_COMPLETE__ === true && !!document.querySelector("[data-screen]:not([data-screen=loading])");

// The page's own timeline up to now, read at its first screen.
const TIMELINE = () => {
  const nav = performance.getEntriesByType("navigation")[0];
  const requests = performance
    .getEntriesByType("resource")
    .map((e) => ({ name: e.name.replace(/^[a-z]+:\/\/[^/]+/, ""), start: e.startTime, end: e.responseEnd }));
  for (const m of performance.getEntriesByType("mark")) requests.push({ name: `mark ${m.name}`, start: m.startTime, end: m.startTime });
  requests.sort((a, b) => a.start - b.start);
  return { ready: nav ? nav.domContentLoadedEventEnd : -1, firstScreen: performance.now(), requests };
};

// Installed before the page's own scripts when the page is opened again:
// records when the page reads window.vlhost (the host lookup's looks) from
// the start of its start-up (window.__VL_DESKTOP_STARTUP_COMPLETE__ set
// false) until the start-up record is published as window.__VL_DESKTOP_RUNTIME__.
const LOOKUP_TRAP = () => {
  const looks = [];
  let host = window.vlhost;
  let complete = window.__VL_DESKTOP_STARTUP_COMPLETE__;
  let runtime = window.__VL_DESKTOP_RUNTIME__;
  let started = -1;
  let published = -1;
  window.__benchHostLookup = () => ({ looks, started, published });
  const accessor = (name, get, set) => Object.defineProperty(window, name, { configurable: true, get, set });
  accessor(
    "vlhost",
    () => {
      if (started >= 0 && published < 0) looks.push(performance.now());
      return host;
    },
    (v) => {
      host = v;
    },
  );
  accessor(
    "__VL_DESKTOP_STARTUP_COMPLETE__",
    () => complete,
    (v) => {
      if (v === false && started < 0) started = performance.now();
      complete = v;
    },
  );
  accessor(
    "__VL_DESKTOP_RUNTIME__",
    () => runtime,
    (v) => {
      if (started >= 0 && published < 0) published = performance.now();
      runtime = v;
    },
  );
};

// Milliseconds from the page's first look for the host to its last one
// before the start-up record: the time the lookup took.
async function hostLookupMs(page, startUrl) {
  await page.evaluateOnNewDocument(LOOKUP_TRAP);
  await page.goto(startUrl, { waitUntil: "domcontentloaded" });
  await page.waitForFunction(FIRST_SCREEN, { polling: 10, timeout: 30000 });
  const { looks, published } = await page.evaluate(() => window.__benchHostLookup?.() ?? { looks: [], published: -1 });
  if (looks.length === 0 || published < 0) throw new Error("the host lookup was not seen on the page opened again");
  return looks[looks.length - 1] - looks[0];
}

// Copies a warmed profile into a start's own directory, without the
// single-instance locks and sockets of the run that made it.
function copyProfile(seed, root) {
  cpSync(seed, root, {
    recursive: true,
    verbatimSymlinks: true,
    filter: (src) => !/Singleton(Lock|Socket|Cookie)$/.test(src) && !lstatSync(src).isSocket(),
  });
}

function printTimeline(name, t) {
  console.log(`  ${name}: document ready ${t.ready.toFixed(0)} ms, first screen ${t.firstScreen.toFixed(0)} ms`);
  for (const r of t.requests) console.log(`    ${r.start.toFixed(0).padStart(6)} → ${r.end.toFixed(0).padStart(6)}  ${r.name}`);
}

// Starts one program (on a copy of the seed profile when given), waits for
// its DevTools endpoint and its first screen; answers the milliseconds from
// spawn to the first screen and the host lookup's. With keep, the start's
// directory is left in place and answered as root, to seed later starts.
async function timeStart({ command, args, env, pageUrlPrefix, startUrl }, { name = "", seed = "", keep = false } = {}) {
  const root = mkdtempSync(path.join(os.tmpdir(), "velmora-bench-"));
  if (seed) copyProfile(seed, root);
  const debugPort = await freePort();
  const started = process.hrtime.bigint();
  const child = spawn(command(root, debugPort), args(root, debugPort), {
    cwd: root,
    env: env(root, debugPort),
    stdio: "ignore",
    detached: true, // its own process group, so its helpers end with it
  });
  const browserURL = `http://127.0.0.1:${debugPort}`;
  let browser;
  try {
    await waitFor(async () => (await fetch(`${browserURL}/json/version`)).ok, {
      timeoutMs: 30000,
      intervalMs: 10,
      what: "the DevTools endpoint",
    });
    browser = await puppeteer.connect({ browserURL, defaultViewport: null });
    const page = await waitFor(
      async () => {
        for (const t of browser.targets()) if (t.type() === "page" && t.url().startsWith(pageUrlPrefix)) return t.page();
        return null;
      },
      { timeoutMs: 30000, intervalMs: 10, what: "the page" },
    );
    await page.waitForFunction(FIRST_SCREEN, { polling: 10, timeout: 30000 });
    const ms = Number(process.hrtime.bigint() - started) / 1e6;
    if (name) printTimeline(name, await page.evaluate(TIMELINE));
    const lookup = keep ? 0 : await hostLookupMs(page, startUrl);
    return { ms, lookup, root };
  } finally {
    await browser?.disconnect().catch(() => {});
    const exited = new Promise((r) => (child.exitCode !== null ? r() : child.once("exit", r)));
    try {
      process.kill(-child.pid, "SIGTERM");
    } catch {
      // already gone
    }
    await exited;
    await new Promise((r) => setTimeout(r, 200));
    try {
      process.kill(-child.pid, "SIGKILL");
    } catch {
      // the whole group has ended
    }
    if (!keep) removeDir(root);
  }
}

function removeDir(dir) {
  try {
    rmSync(dir, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
  } catch (err) {
    console.warn(`could not remove ${dir}: ${err.message}`);
  }
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

const args = parseArgs(process.argv.slice(2));
const service = await startService({ pageDir: args.pageDir });

const desktop = desktopProgram(service, args.desktopBin);
const chromium = chromiumProgram(service);

const times = { desktop: [], chromium: [] };
const seeds = [];
const fmt = (t) => `${t.ms.toFixed(0)} ms (host lookup ${t.lookup.toFixed(0)} ms, less it ${(t.ms - t.lookup).toFixed(0)} ms)`;
try {
  // One warm-up start of each makes the profile every timed start copies,
  // and neither pays for the file cache alone.
  const desktopSeed = (await timeStart(desktop, { keep: true })).root;
  seeds.push(desktopSeed);
  const chromiumSeed = (await timeStart(chromium, { keep: true })).root;
  seeds.push(chromiumSeed);
  for (let round = 1; round <= args.rounds; round++) {
    const d = await timeStart(desktop, { name: args.trace ? "VelmoraDesktop" : "", seed: desktopSeed });
    const c = await timeStart(chromium, { name: args.trace ? "Chromium --app" : "", seed: chromiumSeed });
    times.desktop.push(d);
    times.chromium.push(c);
    console.log(
      `round ${round}: VelmoraDesktop ${fmt(d)}, Chromium --app ${fmt(c)}, ` +
        `ratio less the lookup ${((d.ms - d.lookup) / (c.ms - c.lookup)).toFixed(2)}, whole ${(d.ms / c.ms).toFixed(2)}` +
        ` (load ${os.loadavg()[0].toFixed(1)})`,
    );
  }
} finally {
  await service.stop();
  for (const seed of seeds) removeDir(seed);
}
const of = (xs, f) => median(xs.map(f));
for (const [name, xs] of [
  ["VelmoraDesktop", times.desktop],
  ["Chromium --app", times.chromium],
]) {
  console.log(
    `median ${name}: first screen ${of(xs, (t) => t.ms).toFixed(0)} ms, host lookup ${of(xs, (t) => t.lookup).toFixed(0)} ms, ` +
      `less the lookup ${of(xs, (t) => t.ms - t.lookup).toFixed(0)} ms`,
  );
}
const whole = median(times.desktop.map((d, i) => d.ms / times.chromium[i].ms));
const ratio = median(times.desktop.map((d, i) => (d.ms - d.lookup) / (times.chromium[i].ms - times.chromium[i].lookup)));
console.log(`median ratio of the whole start (VelmoraDesktop / Chromium --app): ${whole.toFixed(2)}`);
console.log(
  `median ratio less the host lookup (VelmoraDesktop / Chromium --app): ${ratio.toFixed(2)} — ${ratio <= 1 ? "not slower" : "SLOWER"}`,
);
process.exit(ratio <= 1 ? 0 : 1);
