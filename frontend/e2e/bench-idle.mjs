#!/usr/bin/env node
// Idle cost side by side: VelmoraDesktop against Chromium --app on the same
// built page and stand-in service, each on the sign-in screen with the caret
// blinking in its first field. CPU of the whole process tree (every process
// and thread) is counted over a window with the window shown, then again
// minimised; the display server's own CPU is printed beside it.
//
//   node e2e/bench-idle.mjs --page-dir DIR [--desktop-bin PATH] [--seconds N] [--with-opengl] [--threads N]
//
// --threads N prints the N busiest threads of each measure (process and
// thread name), to see where an idle program spends its time.
//
// --with-opengl also measures VelmoraDesktop made to composite through
// OpenGL (QT_QUICK_BACKEND=rhi), which a display without a GPU emulates on
// the CPU: the program's choice on such a display against the other one.
//
// Each program must be in the state measured: focused with its first field
// focused and its page visible through the shown window, its page hidden
// once minimised; a run that finds otherwise fails. The verdict is the ratio
// of VelmoraDesktop's figures to Chromium's from the same run.
//
// Needs a display with a window manager (scripts/bench-idle starts both), so
// that minimising unmaps the window as a desktop does.
import { execFileSync, spawn } from "node:child_process";
import { mkdtempSync, readdirSync, readFileSync, rmSync } from "node:fs";
import os from "node:os";
import path from "node:path";

import puppeteer from "puppeteer-core";

import { chromiumProgram, desktopProgram } from "./benchPrograms.mjs";
import { freePort, repoRoot, startService, waitFor } from "./harness.mjs";

function parseArgs(argv) {
  const args = {
    pageDir: "",
    desktopBin: path.join(repoRoot, "build/dev/desktop/main/VelmoraDesktop"),
    seconds: 60,
    withOpenGL: false,
    threads: 0,
  };
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === "--page-dir") args.pageDir = path.resolve(argv[++i]);
    else if (argv[i] === "--desktop-bin") args.desktopBin = path.resolve(argv[++i]);
    else if (argv[i] === "--seconds") args.seconds = Number(argv[++i]);
    else if (argv[i] === "--with-opengl") args.withOpenGL = true;
    else if (argv[i] === "--threads") args.threads = Number(argv[++i]);
  }
  if (!args.pageDir) throw new Error("--page-dir is required");
  return args;
}

const TICKS_PER_SECOND = 100; // USER_HZ on Linux
const SETTLE_MS = 5000;

function readStat(pid) {
  try {
    const text = readFileSync(`/proc/${pid}/stat`, "utf8");
    const rest = text.slice(text.lastIndexOf(")") + 2).split(" ");
    // Fields after the name: state(3) ppid(4) ... utime(14) stime(15), counted from field 3.
    return { ppid: Number(rest[1]), ticks: Number(rest[11]) + Number(rest[12]) };
  } catch {
    return null;
  }
}

// CPU ticks of root and every process below it, by process id.
function treeTicks(root) {
  const stats = new Map();
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    const s = readStat(name);
    if (s) stats.set(Number(name), s);
  }
  const inTree = (pid) => {
    for (let p = pid, depth = 0; p > 1 && depth < 64; depth++) {
      if (p === root) return true;
      p = stats.get(p)?.ppid ?? 0;
    }
    return false;
  };
  const out = new Map();
  for (const [pid, s] of stats) if (inTree(pid)) out.set(pid, s.ticks);
  return out;
}

// CPU ticks of every thread of the given processes, keyed "pid/tid", with
// the process and thread names.
function threadTicks(pids) {
  const out = new Map();
  for (const pid of pids) {
    let tids = [];
    try {
      tids = readdirSync(`/proc/${pid}/task`);
    } catch {
      continue;
    }
    let processName = "";
    try {
      processName = readFileSync(`/proc/${pid}/comm`, "utf8").trim();
    } catch {
      // gone
    }
    for (const tid of tids) {
      try {
        const text = readFileSync(`/proc/${pid}/task/${tid}/stat`, "utf8");
        const name = text.slice(text.indexOf("(") + 1, text.lastIndexOf(")"));
        const rest = text.slice(text.lastIndexOf(")") + 2).split(" ");
        // Voluntary switches count the thread's wake-ups: a thread woken by a
        // frame clock shows its rate here even when each wake-up costs little.
        const status = readFileSync(`/proc/${pid}/task/${tid}/status`, "utf8");
        const wakeups = Number(/voluntary_ctxt_switches:\s*(\d+)/.exec(status)?.[1] ?? 0);
        out.set(`${pid}/${tid}`, { name: `${processName}/${name}`, ticks: Number(rest[11]) + Number(rest[12]), wakeups });
      } catch {
        // the thread ended
      }
    }
  }
  return out;
}

// The display server of this run: the Xvfb whose runtime folder is ours.
function displayServerPid() {
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const cmd = readFileSync(`/proc/${name}/cmdline`, "utf8");
      if (!cmd.startsWith("Xvfb")) continue;
      const env = readFileSync(`/proc/${name}/environ`, "utf8").split("\0");
      if (env.includes(`XDG_RUNTIME_DIR=${process.env.XDG_RUNTIME_DIR}`)) return Number(name);
    } catch {
      // gone or not ours
    }
  }
  return 0;
}

// Percent of one core used by root's tree (and the display server) over ms.
async function measure(root, xserver, ms) {
  const before = treeTicks(root);
  const threadsBefore = threadTicks(before.keys());
  const xBefore = xserver ? readStat(xserver)?.ticks ?? 0 : 0;
  const t0 = process.hrtime.bigint();
  await new Promise((r) => setTimeout(r, ms));
  const after = treeTicks(root);
  const xAfter = xserver ? readStat(xserver)?.ticks ?? 0 : 0;
  const seconds = Number(process.hrtime.bigint() - t0) / 1e9;
  let ticks = 0;
  for (const [pid, t] of after) ticks += t - (before.get(pid) ?? 0);
  const pct = (t) => (100 * t) / TICKS_PER_SECOND / seconds;
  const threads = [];
  for (const [key, t] of threadTicks(after.keys())) {
    const used = t.ticks - (threadsBefore.get(key)?.ticks ?? 0);
    const woken = t.wakeups - (threadsBefore.get(key)?.wakeups ?? 0);
    if (used > 0 || woken > 0) threads.push({ name: t.name, pct: pct(used), wakeups: woken / seconds });
  }
  threads.sort((a, b) => b.pct - a.pct || b.wakeups - a.wakeups);
  return { program: pct(ticks), display: pct(xAfter - xBefore), processes: after.size, threads };
}

const FIRST_SCREEN = () =>
  window.__VL_DESKTOP_STARTUP_COMPLETE__ === true && !!document.querySelector("[data-screen]:not([data-screen=loading])");

// What the page knows of its window: focus, the focused field, visibility.
const STATE = () => ({
  window: document.hasFocus(),
  field: document.activeElement?.getAttribute("name") ?? "",
  visibility: document.visibilityState,
});
const describeState = (s) => `window focus ${s.window}, focused field "${s.field}", page ${s.visibility}`;

async function idleOf(name, { command, args, env, pageUrlPrefix }, seconds, xserver) {
  const root = mkdtempSync(path.join(os.tmpdir(), "velmora-idle-"));
  const debugPort = await freePort();
  const child = spawn(command(), args(root, debugPort), {
    cwd: root,
    env: env(root, debugPort),
    stdio: "ignore",
    detached: true,
  });
  let browser;
  try {
    const browserURL = `http://127.0.0.1:${debugPort}`;
    await waitFor(async () => (await fetch(`${browserURL}/json/version`)).ok, {
      timeoutMs: 60000,
      intervalMs: 50,
      what: `the DevTools endpoint of ${name}`,
    });
    browser = await puppeteer.connect({ browserURL, defaultViewport: null });
    const page = await waitFor(
      async () => {
        for (const t of browser.targets()) if (t.type() === "page" && t.url().startsWith(pageUrlPrefix)) return t.page();
        return null;
      },
      { timeoutMs: 60000, what: `the page of ${name}` },
    );
    await page.waitForFunction(FIRST_SCREEN, { polling: 100, timeout: 60000 });
    // The caret blinks in the first field of the sign-in screen.
    await page.focus('[name="email_or_login"]');
    const focused = await page.evaluate(STATE);
    if (!focused.window || focused.field !== "email_or_login" || focused.visibility !== "visible") {
      throw new Error(`${name} is not in the state measured as shown: ${describeState(focused)}`);
    }
    // Measure without the debugging connection polling the page.
    await browser.disconnect();
    browser = null;
    await new Promise((r) => setTimeout(r, SETTLE_MS));
    const shown = await measure(child.pid, xserver, seconds * 1000);

    // Still focused and shown at the window's end, or the shown figure is not one.
    browser = await puppeteer.connect({ browserURL, defaultViewport: null });
    const shownPage = await browser.targets().find((t) => t.type() === "page" && t.url().startsWith(pageUrlPrefix)).page();
    const held = await shownPage.evaluate(STATE);
    if (!held.window || held.field !== "email_or_login" || held.visibility !== "visible") {
      throw new Error(`${name} left the shown state during its measure: ${describeState(held)}`);
    }
    await browser.disconnect();
    browser = null;

    const windows = execFileSync("xdotool", ["search", "--sync", "--onlyvisible", "--pid", String(child.pid)], {
      encoding: "utf8",
    })
      .split("\n")
      .filter(Boolean);
    for (const w of windows) execFileSync("xdotool", ["windowminimize", w]);
    browser = await puppeteer.connect({ browserURL, defaultViewport: null });
    const again = browser.targets().find((t) => t.type() === "page" && t.url().startsWith(pageUrlPrefix));
    // The minimised measure counts only a page that knows it is hidden.
    const visibility = await waitFor(
      async () => {
        const v = await (await again.page()).evaluate(() => document.visibilityState);
        return v === "hidden" ? v : null;
      },
      { timeoutMs: 10000, what: `${name} to report its page hidden once minimised` },
    );
    await browser.disconnect();
    browser = null;
    await new Promise((r) => setTimeout(r, SETTLE_MS));
    const minimised = await measure(child.pid, xserver, seconds * 1000);
    browser = await puppeteer.connect({ browserURL, defaultViewport: null });
    const hiddenPage = await browser.targets().find((t) => t.type() === "page" && t.url().startsWith(pageUrlPrefix)).page();
    const stillHidden = await hiddenPage.evaluate(STATE);
    if (stillHidden.visibility !== "hidden") {
      throw new Error(`${name} left the minimised state during its measure: ${describeState(stillHidden)}`);
    }
    return { shown, minimised, focused, visibility };
  } finally {
    await browser?.disconnect().catch(() => {});
    const exited = new Promise((r) => (child.exitCode !== null ? r() : child.once("exit", r)));
    try {
      process.kill(-child.pid, "SIGTERM");
    } catch {
      // already gone
    }
    await Promise.race([exited, new Promise((r) => setTimeout(r, 5000))]);
    try {
      process.kill(-child.pid, "SIGKILL");
    } catch {
      // the whole group has ended
    }
    rmSync(root, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
  }
}

const args = parseArgs(process.argv.slice(2));
const service = await startService({ pageDir: args.pageDir });
const xserver = displayServerPid();

const desktop = desktopProgram(service, args.desktopBin);
const chromium = chromiumProgram(service);

const fmt = (m) => `${m.program.toFixed(2)} % of a core (display server ${m.display.toFixed(2)} %, ${m.processes} processes)`;
const desktopOpenGL = { ...desktop, env: (dir, port) => ({ ...desktop.env(dir, port), QT_QUICK_BACKEND: "rhi" }) };
const load = () => os.loadavg().map((l) => l.toFixed(1)).join(" ");
console.log(`load average at the start: ${load()}`);
let results;
try {
  results = {
    desktop: await idleOf("VelmoraDesktop", desktop, args.seconds, xserver),
    chromium: await idleOf("Chromium --app", chromium, args.seconds, xserver),
  };
  if (args.withOpenGL) results.opengl = await idleOf("VelmoraDesktop (OpenGL)", desktopOpenGL, args.seconds, xserver);
} finally {
  await service.stop();
}
console.log(`load average at the end: ${load()}`);
for (const [name, r] of [
  ["VelmoraDesktop", results.desktop],
  ["Chromium --app", results.chromium],
  ["VelmoraDesktop made to composite through OpenGL", results.opengl],
]) {
  if (!r) continue;
  console.log(`${name}: window focused, field ${r.focused.field} focused; minimised page ${r.visibility}`);
  for (const [what, m] of [["shown    ", r.shown], ["minimised", r.minimised]]) {
    console.log(`  ${what} ${args.seconds} s: ${fmt(m)}`);
    for (const t of m.threads.slice(0, args.threads)) {
      console.log(`      ${t.pct.toFixed(2).padStart(6)} %  ${t.wakeups.toFixed(1).padStart(6)} wake-ups/s  ${t.name}`);
    }
  }
}
// The verdict is the ratio to Chromium --app measured in the same run: the
// absolute figures depend on the machine and its load, the ratio much less.
// Chromium's idle share can be near zero, so each side is given a floor of
// one tick over the window before dividing.
const floor = (100 / TICKS_PER_SECOND / args.seconds) * 1;
const ratioOf = (d, c) => Math.max(d, floor) / Math.max(c, floor);
const RATIO_LIMIT = 1.0;
const verdicts = ["shown", "minimised"].map((what) => {
  const d = results.desktop[what].program;
  const c = results.chromium[what].program;
  const ratio = ratioOf(d, c);
  return { what, d, c, ratio, ok: ratio <= RATIO_LIMIT };
});
for (const v of verdicts) {
  console.log(
    `${v.what.padEnd(9)}: VelmoraDesktop ${v.d.toFixed(2)} %, Chromium --app ${v.c.toFixed(2)} %, ` +
      `ratio ${v.ratio.toFixed(3)} (at most ${RATIO_LIMIT.toFixed(2)}) — ${v.ok ? "not costlier" : "COSTLIER"}`,
  );
}
const ok = verdicts.every((v) => v.ok);
console.log(ok ? "VelmoraDesktop idles no costlier than Chromium --app" : "VelmoraDesktop idles COSTLIER than Chromium --app");
process.exit(ok ? 0 : 1);
