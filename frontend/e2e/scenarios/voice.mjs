// The microphone path end to end: a page publishes a WAV microphone (voiced
// phrases, pauses, steady noise) through the microphone controller into a
// room of the local room server, a second page receives it. Checks the gate
// (the received level falls after each phrase, the gate attribute follows
// speech and pauses), RNNoise against no local denoise on the noise, the
// DeepFilterNet fallback and the files it asks for, and which records reach
// the desktop program's store. The publisher runs in the engine under test;
// the receiver is a Chromium.
// WebRTC needs a network namespace with only loopback (scripts/lib/netns).
// A second scenario plays a remote voice aloud on the test sound server
// while the echo canceller's playback reference copies it, and records the
// sound server's null sink to show the voice is still heard. A third signs
// in, joins a voice channel and photographs the user panel with its menus.
import { execFileSync, spawn } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import os from "node:os";
import path from "node:path";

import { launchChromium, launchDesktop, repoRoot, waitForFirstScreen } from "../harness.mjs";
import { claimOnline, IN_NETNS, join, NEEDS_NETNS, RTC_FLAGS, signInAs, startRoomServer } from "../rooms.mjs";
import { shot, uploadAvatar, waitForPicture } from "../steps.mjs";

const RATE = 48000;
const PHRASE_S = 1.4;
const PAUSE_S = 2.2;
const LOOP_S = 3 * (PHRASE_S + PAUSE_S);

// A 16-bit mono WAV: three voiced phrases (a glottal pulse train through two
// formant resonators, syllable envelope) with pauses, over steady noise.
function speechWav() {
  const n = Math.round(LOOP_S * RATE);
  const pcm = new Int16Array(n);
  let seed = 12345;
  const noise = () => ((seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648 - 0.5) * 2;
  const resonator = (f, bw) => {
    const r = Math.exp((-Math.PI * bw) / RATE);
    return { a1: 2 * r * Math.cos((2 * Math.PI * f) / RATE), a2: -r * r, y1: 0, y2: 0 };
  };
  const f1 = resonator(700, 130);
  const f2 = resonator(1200, 170);
  const voiced = new Float32Array(n);
  let phase = 0;
  let peak = 0;
  for (let i = 0; i < n; i++) {
    const t = i / RATE;
    const inLoop = t % (PHRASE_S + PAUSE_S);
    if (inLoop >= PHRASE_S) continue;
    const pitch = 130 + 25 * Math.sin(2 * Math.PI * 0.7 * t);
    phase += pitch / RATE;
    let y = phase >= 1 ? 1 : 0;
    if (phase >= 1) phase -= 1;
    for (const f of [f1, f2]) {
      const out = y + f.a1 * f.y1 + f.a2 * f.y2;
      f.y2 = f.y1;
      f.y1 = out;
      y = out;
    }
    const syllable = 0.55 + 0.45 * Math.sin(2 * Math.PI * 4 * inLoop - Math.PI / 2);
    const edge = Math.min(1, inLoop / 0.03, (PHRASE_S - inLoop) / 0.03);
    voiced[i] = y * syllable * edge;
    peak = Math.max(peak, Math.abs(voiced[i]));
  }
  // Speech peaks at -10 dBFS; the noise sits near -65 dBFS RMS, well under the close threshold of sensitivity 75 (67).
  for (let i = 0; i < n; i++) {
    const sample = (0.3 * voiced[i]) / peak + 0.001 * noise();
    pcm[i] = Math.max(-32767, Math.min(32767, Math.round(sample * 32767)));
  }
  const header = Buffer.alloc(44);
  header.write("RIFF", 0);
  header.writeUInt32LE(36 + pcm.byteLength, 4);
  header.write("WAVEfmt ", 8);
  header.writeUInt32LE(16, 16);
  header.writeUInt16LE(1, 20);
  header.writeUInt16LE(1, 22);
  header.writeUInt32LE(RATE, 24);
  header.writeUInt32LE(RATE * 2, 28);
  header.writeUInt16LE(2, 32);
  header.writeUInt16LE(16, 34);
  header.write("data", 36);
  header.writeUInt32LE(pcm.byteLength, 40);
  return Buffer.concat([header, Buffer.from(pcm.buffer)]);
}

function desktopBinary() {
  const at = process.argv.indexOf("--desktop-bin");
  return at >= 0 ? path.resolve(process.argv[at + 1]) : path.join(repoRoot, "build/dev/desktop/main/VelmoraDesktop");
}

// The page's own live modules, found through the build's manifest.
async function modulesUrl() {
  const pageFetch = window.__VL_NATIVE_FETCH__ ?? window.fetch;
  const manifest = await (await pageFetch(new URL("/.vite/manifest.json", location.href).href)).json();
  return `/${manifest["src/pageModules.ts"].file}`;
}

// Runs entry[name](...args) of the voice test entry in a page.
function voiceCall(page, name, ...args) {
  return page.evaluate(
    `(async () => { const m = await import(await (${modulesUrl.toString()})()); const e = await m.voiceTest(); return e[${JSON.stringify(name)}](...${JSON.stringify(args)}); })()`,
  );
}

const median = (values) => {
  const s = [...values].sort((a, b) => a - b);
  return s.length ? s[Math.floor(s.length / 2)] : NaN;
};

// Speech and pause stretches of a received level trace: speech above the
// midpoint of the loud and quiet ends of the trace.
function segments(samples) {
  const dbs = samples.map((s) => s.db).sort((a, b) => a - b);
  const quiet = dbs[Math.floor(dbs.length * 0.1)];
  const loud = dbs[Math.floor(dbs.length * 0.95)];
  const mid = (quiet + loud) / 2;
  const out = [];
  for (const s of samples) {
    const speech = s.db > mid;
    const last = out[out.length - 1];
    if (last && last.speech === speech) {
      last.end = s.at;
      last.dbs.push(s.db);
    } else out.push({ speech, start: s.at, end: s.at, dbs: [s.db] });
  }
  // Drop flickers shorter than 150 ms, then join the neighbours they split:
  // a phrase with a short dip is one phrase, not two.
  const parts = [];
  for (const p of out.filter((q) => q.end - q.start >= 150)) {
    const last = parts[parts.length - 1];
    if (last && last.speech === p.speech) {
      last.end = p.end;
      last.dbs.push(...p.dbs);
    } else parts.push(p);
  }
  return { quiet, loud, parts };
}

async function withPublisher(ctx, wavFile, fn, { audible = false } = {}) {
  const flags = [...RTC_FLAGS, ...(wavFile ? [`--use-file-for-fake-audio-capture=${wavFile}`] : [])];
  const engine =
    ctx.engine === "desktop"
      ? await launchDesktop({ service: ctx.service, binary: desktopBinary(), extraEnv: { QTWEBENGINE_CHROMIUM_FLAGS: flags.join(" ") } })
      : await launchChromium({ service: ctx.service, extraArgs: flags, audible });
  if (process.env.VOICE_E2E_LOGS) engine.page.on("console", (m) => console.log(`publisher: ${m.text()}`));
  try {
    await waitForFirstScreen(engine.page);
    return await fn(engine);
  } finally {
    await engine.close();
  }
}

// A room token of the local room server, signed by the stand-in service.
const voiceToken = (ctx, identity, room) => ctx.service.control("POST", "/voice-token", { identity, room });

// Receives the room until the trace covers ms of audio.
async function listenFor(ctx, room, listener, ms) {
  await voiceCall(listener.page, "listen", room.url, (await voiceToken(ctx, "listener", room.name)).token);
  await ctx.waitFor(
    async () => {
      const { samples } = await voiceCall(listener.page, "listened");
      return samples.length > 1 && samples[samples.length - 1].at - samples[0].at >= ms;
    },
    { timeoutMs: ms + 20000, intervalMs: 250, what: `${ms} ms of received audio` },
  );
  const heard = await voiceCall(listener.page, "listened");
  await voiceCall(listener.page, "leaveAll");
  return heard;
}

// The default sink of the test sound server (its null sink), or null when
// no sound server answers.
function defaultSink() {
  if (!process.env.PULSE_SERVER) return null;
  try {
    return execFileSync("pactl", ["get-default-sink"], { encoding: "utf8", timeout: 10000 }).trim() || null;
  } catch {
    return null;
  }
}

// Records ms of the sink's monitor (mono, 48 kHz) and returns the levels of
// its 100 ms windows in dBFS.
async function recordMonitor(ctx, sink, ms) {
  const child = spawn("parec", [`--device=${sink}.monitor`, "--format=float32le", `--rate=${RATE}`, "--channels=1", "--raw", "--latency-msec=20"], {
    stdio: ["ignore", "pipe", "pipe"],
  });
  const chunks = [];
  let bytes = 0;
  let stderr = "";
  child.stdout.on("data", (c) => {
    chunks.push(c);
    bytes += c.length;
  });
  child.stderr.on("data", (c) => (stderr += c));
  const exited = new Promise((resolve) => child.once("exit", resolve));
  const want = Math.round((ms / 1000) * RATE) * 4;
  try {
    await ctx.waitFor(
      () => {
        if (child.exitCode !== null) throw new Error(`parec ended: ${stderr}`);
        return bytes >= want;
      },
      { timeoutMs: ms + 20000, intervalMs: 100, what: `${ms} ms of ${sink}.monitor` },
    );
  } finally {
    child.kill("SIGTERM");
    await exited;
  }
  const raw = Buffer.concat(chunks).subarray(0, want);
  const pcm = new Float32Array(raw.buffer.slice(raw.byteOffset, raw.byteOffset + raw.length));
  const window = RATE / 10;
  const levels = [];
  for (let at = 0; at + window <= pcm.length; at += window) {
    let energy = 0;
    for (let i = at; i < at + window; i++) energy += pcm[i] * pcm[i];
    levels.push(20 * Math.log10(Math.max(Math.sqrt(energy / window), 1e-7)));
  }
  return levels;
}

const loudest = (levels) => Math.max(...levels);

// The gate attribute over a received trace: the share of the time it read
// "1" and how often it opened again. The attribute travels with the
// signalling, the sound through the media path, whose delay wanders on a
// loaded machine: the attribute must close and open again for every phrase,
// and read "1" for a good part of the time (the pauses less hold and release).
function gateAttribute(heard, parts) {
  const t0 = heard.samples[0].at;
  const windowEnd = heard.samples[heard.samples.length - 1].at;
  let closedMs = 0;
  for (let i = 0; i < heard.gate.length; i++) {
    const from = Math.max(t0, heard.gate[i].at);
    const to = Math.min(windowEnd, heard.gate[i + 1]?.at ?? windowEnd);
    if (heard.gate[i].value === "1" && to > from) closedMs += to - from;
  }
  const timeline = `parts ${parts.map((p) => `${p.speech ? "S" : "P"}${Math.round(p.start - t0)}-${Math.round(p.end - t0)}`).join(" ")}; gate ${heard.gate.map((g) => `${g.value}@${Math.round(g.at - t0)}`).join(" ")}`;
  return {
    closedShare: closedMs / (windowEnd - t0),
    reopenings: heard.gate.filter((g, i) => g.value === "0" && heard.gate[i - 1]?.value === "1").length,
    timeline,
  };
}

export default [
  {
    name: "voice microphone path",
    async run(ctx) {
      const { assert } = ctx;
      const tmp = mkdtempSync(path.join(os.tmpdir(), "velmora-voice-"));
      const wavFile = path.join(tmp, "speech.wav");
      writeFileSync(wavFile, speechWav());
      const roomServer = await startRoomServer();
      const listener = await launchChromium({ service: ctx.service, extraArgs: RTC_FLAGS });
      const notes = [];
      const logs = [];
      listener.page.on("console", (m) => logs.push(`listener: ${m.text()}`));
      try {
        await ctx.service.settings({ liveKitUrl: roomServer.url });
        await waitForFirstScreen(listener.page);
        await withPublisher(ctx, wavFile, async (publisher) => {
          // Local processing only: the browser's own suppression would hide the difference.
          const local = { standardProcessing: false, noiseSuppression: false, echoCancellation: false, autoGainControl: false, adaptiveGain: false };
          const join = async (name, prefs) => {
            const { url, token } = await voiceToken(ctx, `speaker-${name}`, name);
            await voiceCall(publisher.page, "publish", url, token, prefs);
            return { url, name };
          };

          // 1. The gate: custom profile, a threshold between noise and speech.
          const gated = await join("gate", { ...local, selectedProfile: "custom", inputSensitivity: 75, denoiseBackend: "fallback" });
          const heard = await listenFor(ctx, gated, listener, LOOP_S * 1000 + 2000);
          const { parts, quiet, loud } = segments(heard.samples);
          const phrases = parts.filter((p, i) => p.speech && i > 0 && i < parts.length - 1);
          assert.ok(phrases.length >= 2, `phrases heard: ${phrases.length} (levels ${quiet.toFixed(1)}..${loud.toFixed(1)} dB)`);
          for (const phrase of phrases) {
            const speechDb = median(phrase.dbs);
            const after = heard.samples.filter((s) => s.at > phrase.end && s.at <= phrase.end + 1000);
            assert.ok(after.some((s) => s.db <= speechDb - 20), `no 20 dB fall within 1 s after a phrase at ${speechDb.toFixed(1)} dB`);
          }
          const attribute = gateAttribute(heard, parts);
          assert.ok(attribute.reopenings >= phrases.length - 1, `the gate attribute reopened ${attribute.reopenings} times for ${phrases.length} phrases: ${attribute.timeline}`);
          assert.ok(attribute.closedShare > 0.25 && attribute.closedShare < 0.85, `the gate attribute read "1" for ${(100 * attribute.closedShare).toFixed(0)} % of the time: ${attribute.timeline}`);
          const closedShare = attribute.closedShare;
          notes.push(`${phrases.length} phrases, gate attribute closed ${(100 * closedShare).toFixed(0)} % of the time, speech ${loud.toFixed(0)} dB, gated pauses ${quiet.toFixed(0)} dB`);
          const snapshot = await voiceCall(publisher.page, "publisherSnapshot");
          assert.equal(snapshot.processorAttached, true);
          await voiceCall(publisher.page, "leaveAll");

          // 1b. The default profile ("auto", RNNoise, adaptive thresholds) closes
          // the gate in the pauses over the recording's noise, near -65 dBFS.
          const auto = await join("gate-auto", { selectedProfile: "auto" });
          const autoHeard = await listenFor(ctx, auto, listener, LOOP_S * 1000 + 2000);
          const autoParts = segments(autoHeard.samples).parts;
          const autoPhrases = autoParts.filter((p, i) => p.speech && i > 0 && i < autoParts.length - 1);
          const autoAttribute = gateAttribute(autoHeard, autoParts);
          assert.ok(autoPhrases.length >= 2, `phrases heard in "auto": ${autoPhrases.length}: ${autoAttribute.timeline}`);
          assert.ok(autoAttribute.reopenings >= autoPhrases.length - 1, `"auto": the gate attribute reopened ${autoAttribute.reopenings} times for ${autoPhrases.length} phrases: ${autoAttribute.timeline}`);
          assert.ok(autoAttribute.closedShare > 0.1, `"auto": the gate attribute read "1" for ${(100 * autoAttribute.closedShare).toFixed(0)} % of the time: ${autoAttribute.timeline}`);
          notes.push(`"auto": gate attribute closed ${(100 * autoAttribute.closedShare).toFixed(0)} % of the time`);
          await voiceCall(publisher.page, "leaveAll");

          // 2. Noise in the pauses with the gate off: RNNoise against none.
          const pauseLevel = async (backend) => {
            const room = await join(`denoise-${backend}`, { ...local, selectedProfile: "custom", inputSensitivity: 0, denoiseBackend: backend });
            const trace = await listenFor(ctx, room, listener, LOOP_S * 1000 + 1500);
            const snap = await voiceCall(publisher.page, "publisherSnapshot");
            await voiceCall(publisher.page, "leaveAll");
            const { parts: ps } = segments(trace.samples);
            return { db: median(ps.filter((p) => !p.speech).flatMap((p) => p.dbs)), resolved: snap.denoiseBackendResolved };
          };
          const plain = await pauseLevel("fallback");
          const rnnoise = await pauseLevel("rnnoise");
          assert.equal(rnnoise.resolved, "rnnoise");
          assert.ok(rnnoise.db <= plain.db - 10, `RNNoise noise ${rnnoise.db.toFixed(1)} dB against ${plain.db.toFixed(1)} dB without`);
          notes.push(`noise: rnnoise ${rnnoise.db.toFixed(0)} dB, none ${plain.db.toFixed(0)} dB`);

          // 3. DeepFilterNet without its files: only the page's own folder is asked, RNNoise runs.
          const requests = [];
          const onRequest = (request) => requests.push(request.url());
          publisher.page.on("request", onRequest);
          await join("deepfilter", { ...local, selectedProfile: "custom", inputSensitivity: 0, denoiseBackend: "deepfilternet" });
          // The graph reports once its denoise stage has settled; on a machine
          // of the low processor class the policy never tries the filter.
          let snap = null;
          await ctx.waitFor(
            async () => {
              snap = await voiceCall(publisher.page, "publisherSnapshot");
              return snap.denoiseBackendRequested === "deepfilternet" && (snap.denoiseModelLoadError || snap.denoiseDeviceClass === "low");
            },
            { timeoutMs: 30000, intervalMs: 200, what: "the DeepFilterNet fallback in the snapshot" },
          );
          publisher.page.off("request", onRequest);
          await voiceCall(publisher.page, "leaveAll");
          assert.equal(snap.denoiseBackendResolved, "rnnoise");
          // By the address's path only: a query's token may spell anything.
          const filterRequests = requests.filter((u) => /deepfilter|df_bg|onnx/i.test(new URL(u).pathname));
          if (snap.denoiseDeviceClass === "low") {
            assert.equal(filterRequests.length, 0, `DeepFilterNet files asked on a low-class machine: ${filterRequests}`);
            notes.push(`DeepFilterNet: downgraded on ${snap.denoiseCpuHint}, no files asked`);
          } else {
            // The page's root as text: a page of the desktop program's own scheme has the opaque origin "null".
            const pageUrl = new URL(publisher.page.url());
            const root = `${pageUrl.protocol}//${pageUrl.host}`;
            assert.ok(filterRequests.length > 0, `no DeepFilterNet file was asked for (${snap.denoiseModelLoadError})`);
            for (const url of filterRequests) assert.ok(url.startsWith(`${root}/deepfilternet3/v2/`), `DeepFilterNet asked ${url}`);
            assert.equal(snap.denoiseFallbackApplied, true);
            notes.push(`DeepFilterNet: ${filterRequests.map((u) => u.slice(root.length)).join(", ")} asked, ${snap.denoiseModelLoadError}`);
          }

          // 4. Inside the desktop program the preferences reach the store, the live records never.
          if (ctx.engine === "desktop") {
            await ctx.waitFor(() => existsSync(publisher.storePath) && readFileSync(publisher.storePath, "utf8").includes("vl:voicePrefs"), {
              timeoutMs: 8000,
              what: "vl:voicePrefs in desktop-store.json",
            });
            const store = readFileSync(publisher.storePath, "utf8");
            assert.ok(!store.includes("vl:voiceUi"), "vl:voiceUi reached the store");
            assert.ok(!store.includes("vl:voiceAudioDiagnostics"), "vl:voiceAudioDiagnostics reached the store");
          }
        });
      } catch (err) {
        if (process.env.VOICE_E2E_LOGS) console.log(logs.join("\n"));
        throw err;
      } finally {
        await listener.close();
        await roomServer.stop();
        rmSync(tmp, { recursive: true, force: true });
      }
      return notes.join("; ");
    },
  },
  {
    name: "voice reference tap keeps the remote voice heard",
    async run(ctx) {
      const { assert } = ctx;
      if (!IN_NETNS) return NEEDS_NETNS;
      const sink = defaultSink();
      if (!sink) return "skipped: no sound server answers (start the test services: scripts/lib/services.sh)";
      const tmp = mkdtempSync(path.join(os.tmpdir(), "velmora-voice-"));
      const wavFile = path.join(tmp, "speech.wav");
      writeFileSync(wavFile, speechWav());
      const roomServer = await startRoomServer();
      // The remote voice: a Chromium whose microphone is the speech WAV, gate and denoise off.
      const speaker = await launchChromium({ service: ctx.service, extraArgs: [...RTC_FLAGS, `--use-file-for-fake-audio-capture=${wavFile}`] });
      try {
        await ctx.service.settings({ liveKitUrl: roomServer.url });
        await waitForFirstScreen(speaker.page);
        const local = { standardProcessing: false, noiseSuppression: false, autoGainControl: false, adaptiveGain: false, selectedProfile: "custom", inputSensitivity: 0 };
        const room = "tap";
        await voiceCall(speaker.page, "publish", roomServer.url, (await voiceToken(ctx, "speaker", room)).token, { ...local, echoCancellation: false, denoiseBackend: "fallback" });
        return await withPublisher(ctx, wavFile, async (engine) => {
          // The engine's page publishes with our echo canceller and plays the remote voice aloud.
          await voiceCall(engine.page, "joinWithTap", roomServer.url, (await voiceToken(ctx, "listener", room)).token, {
            ...local,
            echoCancellation: true,
            // A local denoise backend, so the microphone runs through the processing graph.
            denoiseBackend: "rnnoise",
          });
          // A click on the page lets it play sound without further gestures.
          await engine.page.mouse.click(5, 5);
          await ctx.waitFor(async () => (await voiceCall(engine.page, "tapState")).playing, { timeoutMs: 20000, what: "the remote voice playing" });
          const before = await recordMonitor(ctx, sink, 5000);

          const tappedAt = await engine.page.evaluate(() => performance.now());
          assert.equal(await voiceCall(engine.page, "tapRemote", true, 1), true);
          // The reference now carries the remote voice.
          let tapDb = -Infinity;
          await ctx.waitFor(
            async () => {
              const { reference } = await voiceCall(engine.page, "tapState");
              tapDb = Math.max(tapDb, ...reference.filter((r) => r.at > tappedAt).map((r) => r.db));
              return tapDb > -40;
            },
            { timeoutMs: 15000, intervalMs: 200, what: `the remote voice in the playback reference (${tapDb.toFixed(1)} dB)` },
          );
          const during = await recordMonitor(ctx, sink, 5000);
          const state = await voiceCall(engine.page, "tapState");
          const snapshot = await voiceCall(engine.page, "publisherSnapshot");
          await voiceCall(engine.page, "leaveAll");

          const heardBefore = loudest(before);
          const heardDuring = loudest(during);
          const echo = JSON.stringify(Object.fromEntries(Object.entries(snapshot ?? {}).filter(([k]) => /^echo|processorAttached|processorReady/.test(k))));
          assert.equal(snapshot.processorAttached, true, `the microphone processor is not attached: ${echo}`);
          assert.equal(snapshot.echoBackendResolved, "advanced", echo);
          // The canceller's reference input carries the remote voice.
          assert.equal(snapshot.echoReferenceAvailable, true, echo);
          assert.equal(state.muted, false);
          assert.ok(heardBefore > -45, `the remote voice on ${sink}.monitor before the tap: ${heardBefore.toFixed(1)} dB`);
          assert.ok(
            heardDuring > -45 && heardDuring >= heardBefore - 6,
            `the remote voice on ${sink}.monitor with the tap: ${heardDuring.toFixed(1)} dB against ${heardBefore.toFixed(1)} dB before`,
          );
          return `${sink}.monitor: remote voice ${heardBefore.toFixed(1)} dB before the tap, ${heardDuring.toFixed(1)} dB with it; reference ${tapDb.toFixed(1)} dB`;
        }, { audible: true });
      } finally {
        await voiceCall(speaker.page, "leaveAll").catch(() => {});
        await speaker.close();
        await roomServer.stop();
        rmSync(tmp, { recursive: true, force: true });
      }
    },
  },
  {
    name: "voice user panel in a signed-in call",
    async run(ctx) {
      const { assert, service } = ctx;
      if (!IN_NETNS) return NEEDS_NETNS;
      const roomServer = await startRoomServer();
      try {
        const user = await service.addUser({ login: "panelist", password: "password123", nickname: "Панелист" });
        await uploadAvatar(service, user.id, { width: 72, height: 90 });
        const ids = await service.control("POST", "/voice/server", { ownerId: user.id, memberIds: [], name: "Голос", plan: "free" });
        await service.settings({ liveKitUrl: ctx.engine === "desktop" ? roomServer.tlsUrl : roomServer.url });
        return await withPublisher(ctx, null, async (engine) => {
          const { page } = engine;
          await page.evaluateOnNewDocument(claimOnline);
          await engine.reload();
          await signInAs(page, "panelist");
          await join(ctx, page, ids, 30000);
          const panel = ".vl-user-panel";
          await page.waitForSelector(`${panel} .vl-user-panel__call`, { timeout: 15000 });
          const text = await page.evaluate((p) => document.querySelector(p)?.textContent ?? "", panel);
          assert.ok(text.includes("Панелист"), `the panel names the signed-in user: ${text}`);
          // The user's own tile draws the avatar he uploaded.
          await waitForPicture(ctx, page, '.vl-voice-tile[data-tile-kind="avatar"] img.vl-voice-avatar', { width: 72, height: 90 }, "the uploaded avatar drawn in the voice tile");
          const tileShot = await shot(ctx, "voice-tile-avatar", page);

          // The status menu, then the microphone's device menu.
          await page.click(`${panel} .vl-user-panel__avatar`);
          await page.waitForSelector(`${panel} .vl-user-panel__status-menu [role="menuitemradio"]`, { timeout: 8000 });
          const statusShot = await shot(ctx, "voice-user-panel-status", page);
          await page.click(`${panel} .vl-user-panel__avatar`);
          await page.waitForSelector(`${panel} .vl-user-panel__status-menu`, { hidden: true, timeout: 8000 });
          await page.click(`${panel} button[aria-label="Микрофон"]`);
          await page.waitForSelector(".vl-device-menu .vl-device-menu__option", { timeout: 8000 });
          const deviceShot = await shot(ctx, "voice-user-panel", page);
          await page.click(`${panel} button[aria-label="Отключиться"]`);
          return `${path.basename(tileShot)}, ${path.basename(statusShot)}, ${path.basename(deviceShot)}`;
        });
      } finally {
        await roomServer.stop();
      }
    },
  },
];
