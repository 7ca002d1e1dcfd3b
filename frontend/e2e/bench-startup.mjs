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
// Needs a display (scripts/bench-page-startup starts one). Each run gets a
// fresh profile, so both start cold in the same way.
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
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

function printTimeline(name, t) {
  console.log(`  ${name}: document ready ${t.ready.toFixed(0)} ms, first screen ${t.firstScreen.toFixed(0)} ms`);
  for (const r of t.requests) console.log(`    ${r.start.toFixed(0).padStart(6)} → ${r.end.toFixed(0).padStart(6)}  ${r.name}`);
}

// Starts one program, waits for its DevTools endpoint and its first screen;
// answers the milliseconds from spawn to the first screen.
async function timeStart({ command, args, env, pageUrlPrefix }, name = "") {
  const root = mkdtempSync(path.join(os.tmpdir(), "velmora-bench-"));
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
    return ms;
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
    try {
      rmSync(root, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
    } catch (err) {
      console.warn(`could not remove ${root}: ${err.message}`);
    }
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
try {
  // One warm-up of each, so neither pays for the file cache alone.
  await timeStart(desktop);
  await timeStart(chromium);
  for (let round = 1; round <= args.rounds; round++) {
    const d = await timeStart(desktop, args.trace ? "VelmoraDesktop" : "");
    const c = await timeStart(chromium, args.trace ? "Chromium --app" : "");
    times.desktop.push(d);
    times.chromium.push(c);
    console.log(
      `round ${round}: VelmoraDesktop ${d.toFixed(0)} ms, Chromium --app ${c.toFixed(0)} ms, ratio ${(d / c).toFixed(2)}` +
        ` (load ${os.loadavg()[0].toFixed(1)})`,
    );
  }
} finally {
  await service.stop();
}
const md = median(times.desktop);
const mc = median(times.chromium);
const ratio = median(times.desktop.map((d, i) => d / times.chromium[i]));
console.log(`median: VelmoraDesktop ${md.toFixed(0)} ms, Chromium --app ${mc.toFixed(0)} ms`);
console.log(`median ratio (VelmoraDesktop / Chromium --app): ${ratio.toFixed(2)} — ${ratio <= 1 ? "not slower" : "SLOWER"}`);
process.exit(ratio <= 1 ? 0 : 1);
