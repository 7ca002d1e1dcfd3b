#!/usr/bin/env node
// Runs every page scenario in each engine asked for:
//
//   node e2e/run.mjs --page-dir DIR [--engines chromium,desktop]
//                    [--desktop-bin PATH] [--shots DIR] [--only NAME[|NAME…]]
//                    [--alone skip|only]
//
// --page-dir is the browser build of the page (served by the stand-in
// service on its own origin); the desktop program serves its embedded page.
// Scenario files in scenarios/ export a list of {name, run(ctx), engines?,
// freshPage?, alone?, knownFault?}; adding a file adds its scenarios to both
// engines. A scenario with knownFault (a text naming what is still wrong in
// the product) runs and prints its figures like any other; a failure of the
// check it names (an error the scenario marks with knownFault: true) is
// counted and listed as known instead of failing the run, and any other
// failure fails it. Once it passes the mark is to go.
// A scenario that sets alone measures how fast the page answers: scripts/test
// runs those with nothing else on the machine (--alone only) and leaves them
// out of the runs that share it with builds (--alone skip).
import assert from "node:assert/strict";
import { mkdirSync, readdirSync, writeFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

import { launchChromium, launchDesktop, repoRoot, startService, waitFor, waitForFirstScreen } from "./harness.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));

function parseArgs(argv) {
  const args = {
    pageDir: "",
    engines: ["chromium", "desktop"],
    desktopBin: path.join(repoRoot, "build/dev/desktop/main/VelmoraDesktop"),
    shots: path.join(repoRoot, "build/e2e-shots"),
    only: "",
    alone: "",
  };
  for (let i = 0; i < argv.length; i++) {
    const next = () => argv[++i];
    if (argv[i] === "--page-dir") args.pageDir = path.resolve(next());
    else if (argv[i] === "--engines") args.engines = next().split(",").filter(Boolean);
    else if (argv[i] === "--desktop-bin") args.desktopBin = path.resolve(next());
    else if (argv[i] === "--shots") args.shots = path.resolve(next());
    else if (argv[i] === "--only") args.only = next();
    else if (argv[i] === "--alone") args.alone = next();
  }
  if (args.alone && !["skip", "only"].includes(args.alone)) throw new Error(`--alone takes skip or only, not ${args.alone}`);
  if (!args.pageDir) throw new Error("--page-dir is required");
  return args;
}

async function loadScenarios() {
  const dir = path.join(here, "scenarios");
  const all = [];
  for (const file of readdirSync(dir).filter((f) => f.endsWith(".mjs")).sort()) {
    const mod = await import(pathToFileURL(path.join(dir, file)).href);
    for (const scenario of mod.default) all.push({ ...scenario, file });
  }
  return all;
}

// In the page: the address of the page's entry that re-exports its live
// modules, found through the build's manifest that the page serves.
async function pageModulesUrl() {
  if (!window.__e2ePageModules) {
    // The web view's own fetch: the page's network guards would send a
    // root-relative path to the API.
    const pageFetch = window.__VL_NATIVE_FETCH__ ?? window.fetch;
    const manifest = await (await pageFetch(new URL("/.vite/manifest.json", location.href).href)).json();
    window.__e2ePageModules = `/${manifest["src/pageModules.ts"].file}`;
  }
  return window.__e2ePageModules;
}

// The context every scenario gets, the same in both engines.
function makeContext(engine, service, args) {
  const ctx = {
    engine: engine.name,
    page: engine.page,
    service,
    assert,
    waitFor,
    shotsDir: args.shots,
    desktop: engine.name === "desktop" ? engine : null,
    // The folder where the engine saves the files the page downloads.
    downloadDir: engine.downloadDir,
    // Runs fn(modules, ...args) in the page, modules being the page's own
    // live modules (API client, errors, captcha, bridge).
    inPage: (fn, ...fnArgs) =>
      engine.page.evaluate(
        `(async () => { const m = await import(await (${pageModulesUrl.toString()})()); return (${fn.toString()})(m, ...${JSON.stringify(fnArgs)}); })()`,
      ),
    // Points the page's API at the stand-in service, a development service
    // (the desktop program's start-up record already does when its host
    // gives one).
    useService: () =>
      engine.page.evaluate(
        (api, ws, media) => {
          const runtime = window.__VL_DESKTOP_RUNTIME__;
          runtime.environment = "development";
          Object.assign(runtime.network, { apiBaseUrl: api, wsBaseUrl: ws, mediaBaseUrl: media });
        },
        service.apiBase,
        service.wsBase,
        service.origin,
      ),
    reload: async () => {
      await engine.reload();
      await waitForFirstScreen(engine.page);
    },
    screenshot: async (name) => {
      mkdirSync(args.shots, { recursive: true });
      const png = Buffer.from(await engine.page.screenshot({ type: "png" }));
      const file = path.join(args.shots, `${name}-${engine.name}.png`);
      writeFileSync(file, png);
      return { png, file };
    },
  };
  return ctx;
}

// Each scenario starts from an empty service and empty page storage, with
// the API client's tokens and the captcha load forgotten; one that sets
// freshPage also gets a newly loaded page.
async function freshStart(ctx, scenario) {
  await ctx.service.reset();
  await ctx.inPage((m) => {
    window.localStorage.clear();
    window.sessionStorage.clear();
    m.apiClient.resetApiClientState();
    m.captcha.resetSmartCaptchaLoad();
    delete window.smartCaptcha;
    delete window.__fakeCaptchaLoads;
    for (const script of document.querySelectorAll('script[data-smartcaptcha="true"]')) script.remove();
  });
  if (scenario.freshPage) await ctx.reload();
  // Inside the program one window serves every scenario: one that failed in
  // full screen must not leave the next one a maximised window.
  if (ctx.engine === "desktop") {
    const flags = await ctx.page.evaluate(async () => {
      const rt = window.vlruntime;
      if (!rt) return null;
      await rt.WindowUnfullscreen?.();
      await rt.WindowUnmaximise?.();
      return { full: await rt.WindowIsFullscreen?.(), max: await rt.WindowIsMaximised?.() };
    });
    if (flags && (flags.full || flags.max)) throw new Error(`the program's window stays ${flags.full ? "full screen" : "maximised"} before the scenario`);
    await ctx.waitFor(() => ctx.page.evaluate(() => document.documentElement.dataset.desktopMaximised !== "1" && document.documentElement.dataset.desktopFullscreen !== "1"), {
      timeoutMs: 5000,
      what: "the page's window flags back to a normal window",
    });
  }
}

// Where the page stood when a scenario failed: its address and the data
// attributes of the screens it shows, printed beside the error.
async function pageState(page) {
  let timer;
  try {
    return await Promise.race([
      page.evaluate(() => {
        const screens = [...document.querySelectorAll("[data-screen]")].slice(-3).map((el) => {
          const data = Object.entries(el.dataset).map(([k, v]) => `${k}=${v}`).join(" ");
          const heading = el.querySelector("h1, [data-heading]")?.textContent?.trim().slice(0, 80);
          return `[${data}]${heading ? ` "${heading}"` : ""}`;
        });
        return `${window.location.pathname}${window.location.search} ${screens.join(" ")}`;
      }),
      new Promise((resolve) => {
        timer = setTimeout(() => resolve("(the page did not answer)"), 3000);
      }),
    ]);
  } catch (err) {
    return `(no page state: ${err.message})`;
  } finally {
    clearTimeout(timer);
  }
}

// One try of a scenario from a fresh start (a newly loaded page when it asks
// for one or when force is set). A scenario that returns a note starting
// "skipped:" did not run its checks: it is counted as skipped, never as
// passed. Only a precondition outside the product (a sound server or network
// namespace this machine lacks) may skip; the product's own behaviour fails.
async function attempt(ctx, scenario, forceFreshPage) {
  const started = Date.now();
  try {
    await freshStart(ctx, forceFreshPage ? { ...scenario, freshPage: true } : scenario);
    const note = await scenario.run(ctx);
    const skipped = typeof note === "string" && /^skipped:/.test(note);
    return { ok: true, skipped, ms: Date.now() - started, note };
  } catch (err) {
    return { ok: false, ms: Date.now() - started, error: err, state: await pageState(ctx.page) };
  }
}

// A failure of the driver or the browser, not of the page: the DevTools
// connection lost, the page's target closed or its renderer crashed. An
// assertion, a wait that timed out or an error the page raised is the
// product's and is never tried again. The desktop program is the product:
// when it has ended, its failure is its own.
const ENGINE_FAILURE =
  /Target closed|Session closed|Attempted to use detached Frame|Connection closed|Page crashed|WebSocket is not open|socket hang up|ECONNRESET|Protocol error \((?:Target|Inspector)\.|browser has disconnected|Failed to launch the browser process/i;
function isEngineFailure(error, engine) {
  if (engine?.exited?.()) return false;
  if (engine?.page && (engine.page.isClosed() || !engine.page.browser().connected)) return true;
  const message = error instanceof Error ? `${error.name}: ${error.message}` : String(error);
  if (error?.name === "AssertionError" || error?.name === "TimeoutError") return false;
  return ENGINE_FAILURE.test(message);
}

async function launchEngine(name, service, args) {
  const engine =
    name === "chromium" ? await launchChromium({ service }) : await launchDesktop({ service, binary: args.desktopBin });
  try {
    await waitForFirstScreen(engine.page);
  } catch (err) {
    await engine.close();
    throw err;
  }
  return engine;
}

// The engine once more after a start that failed in the driver or browser
// (not a desktop program that ended by itself): its first failure is kept.
async function startEngine(name, service, args) {
  try {
    return { engine: await launchEngine(name, service, args) };
  } catch (err) {
    const message = String(err?.message);
    const driverWait = /^timed out waiting for (the DevTools endpoint|the page target)/.test(message) && !/VelmoraDesktop ended/.test(message);
    if (!driverWait && !isEngineFailure(err)) throw err;
    return { engine: await launchEngine(name, service, args), firstTry: { ok: false, ms: 0, error: err } };
  }
}

// A scenario whose try failed in the driver or the browser gets one more try
// on a newly started engine, and passes when that try passes (listed with its
// first failure). One that failed in the page fails the run; it runs once
// more on a newly loaded page only so that the log tells a fault a fresh page
// hides from one that stays.
async function runEngine(name, scenarios, args) {
  const service = await startService({ pageDir: args.pageDir });
  let engine;
  const results = [];
  try {
    const start = await startEngine(name, service, args);
    engine = start.engine;
    if (start.firstTry) results.push({ engine: name, name: "engine start", ok: true, ms: 0, firstTry: start.firstTry });
    let ctx = makeContext(engine, service, args);
    for (const scenario of scenarios) {
      if (scenario.engines && !scenario.engines.includes(name)) continue;
      const first = await attempt(ctx, scenario, false);
      let result = first;
      if (!first.ok && isEngineFailure(first.error, engine)) {
        await engine.close();
        engine = undefined;
        engine = await launchEngine(name, service, args);
        ctx = makeContext(engine, service, args);
        result = { ...(await attempt(ctx, scenario, true)), firstTry: first };
      } else if (!first.ok && !(scenario.knownFault && first.error?.knownFault === true)) {
        // A failure in the page (an assertion, a wait that ran out, the
        // page's own error) is the product's: the scenario fails whatever the
        // run on a newly loaded page shows. The known fault a scenario names
        // is counted as known at once instead.
        result = { ...(await attempt(ctx, scenario, true)), firstTry: first, failedInPage: true };
      }
      results.push({ engine: name, name: scenario.name, knownFault: scenario.knownFault, ...result });
    }
  } catch (err) {
    results.push({ engine: name, name: "engine start", ok: false, ms: 0, error: err });
  } finally {
    await engine?.close();
    await service.stop();
  }
  return results;
}

// A failure's whole message (an assertion's diff spans several lines), where
// the page stood, then at most `frames` lines of its stack.
function failureLines(r, frames = Infinity) {
  const e = r.error;
  const message = (e instanceof Error ? `${e.name}: ${e.message}` : String(e)).split("\n");
  const stack = String(e?.stack ?? "").split("\n").filter((l) => /^\s+at /.test(l));
  return [...message, ...(r.state ? [`page: ${r.state}`] : []), ...stack.slice(0, frames)];
}

const args = parseArgs(process.argv.slice(2));
const scenarios = (await loadScenarios())
  .filter((s) => !args.only || args.only.split("|").some((o) => s.name.includes(o)))
  .filter((s) => (args.alone === "skip" ? !s.alone : args.alone === "only" ? !!s.alone : true));
let passed = 0;
let failed = 0;
const retried = [];
const skipped = [];
const known = [];
for (const name of args.engines) {
  for (const r of await runEngine(name, scenarios, args)) {
    const label = `[${r.engine}] ${r.name}`;
    const firstTry = r.firstTry ? [`first try failed (${r.firstTry.ms} ms):`, ...failureLines(r.firstTry, 2)] : [];
    if (r.failedInPage) {
      failed += 1;
      const fresh = r.ok ? ["on a newly loaded page it then passed"] : ["on a newly loaded page:", ...failureLines(r)];
      console.log(`FAIL ${label} (${r.ms} ms) — failed in the page\n     ${[...firstTry, ...fresh].join("\n     ")}`);
      continue;
    }
    if (r.ok && r.firstTry) retried.push({ label, first: failureLines(r.firstTry, 0)[0] });
    if (r.ok && r.skipped) {
      skipped.push({ label, why: r.note.replace(/^skipped:\s*/, "") });
      console.log(`skip ${label} (${r.ms} ms) — ${r.note}`);
    } else if (r.ok) {
      if (r.name !== "engine start") passed += 1;
      console.log(`ok   ${label} (${r.ms} ms)${r.note ? ` — ${r.note}` : ""}`);
    } else if (r.knownFault && r.error?.knownFault === true) {
      known.push({ label, why: r.knownFault, failure: failureLines(r, 0)[0] });
      const second = r.firstTry ? ["second try:"] : [];
      console.log(`KNOWN ${label} (${r.ms} ms) — ${r.knownFault}\n     ${[...firstTry, ...second, ...failureLines(r)].join("\n     ")}`);
    } else {
      failed += 1;
      const second = r.firstTry ? ["second try:"] : [];
      console.log(`FAIL ${label} (${r.ms} ms)\n     ${[...firstTry, ...second, ...failureLines(r)].join("\n     ")}`);
    }
    if (r.ok && firstTry.length) console.log(`     passed on its second try; ${firstTry.join("\n     ")}`);
  }
}
// Machine-readable lines that scripts/test gathers into its closing summary.
for (const r of retried) console.log(`e2e second try: ${r.label} — first failure: ${r.first}`);
for (const s of skipped) console.log(`e2e skipped: ${s.label} — ${s.why}`);
for (const k of known) console.log(`e2e known fault: ${k.label} — ${k.why}: ${k.failure}`);
console.log(`e2e: ${passed} passed, ${failed} failed, ${skipped.length} skipped, ${retried.length} passed on a second try, ${known.length} known faults`);
process.exit(failed ? 1 : 0);
