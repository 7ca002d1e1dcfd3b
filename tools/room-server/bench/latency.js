// Benchmark: grab-to-display time and delivery into the room server, read by
// a livekit-client viewer in Chromium from the frame index drawn into each
// frame. Publishers, one after the other in the same run:
//  - the real share path (VELMORA_CAPTURE_HELPER and VELMORA_FRAME_PAINTER):
//    the painter draws numbered frames of a moving pattern on the X display
//    (DISPLAY), the capture helper, driven through its pipes as the desktop
//    program drives it, grabs and encodes the display and publishes it;
//  - the room client alone (VELMORA_ROOM_PROBE): real OpenH264 units of a
//    drawn picture written straight into the networked room client;
//  - as the references, livekit-client publishing from a page: a canvas with
//    the same drawing (captured as it is painted), and, with the painter,
//    the same X display shared through Chromium's own screen capture (grabbed
//    at the frame rate, as the helper grabs it).
// Prints p50, p95 and p99 of the time from a frame's drawing to its display,
// the frames delivered: the distinct frame indices the viewer showed against
// the indices drawn over the same stretch (the painter's own log), and beside
// it the frames the publisher encoded against those the viewer decoded; the
// freezes (no new picture for over 200 ms), and the machine's load; then a
// table of where the time goes for each publisher side by side (grab,
// encode, handing over, sending, the viewer's jitter buffer and decoding).
//   VELMORA_CAPTURE_HELPER=<helper> VELMORA_FRAME_PAINTER=<painter> VELMORA_ROOM_PROBE=<probe> \
//     node bench/latency.js [--seconds 60] [--width 1280 --height 720 --fps 30] [--no-audio] [--no-reference]
//       [--loss <percent>] [--server-arg=--no-rtx] [--keep <folder>]
// Run it inside a loopback-only network namespace (scripts/lib/netns), with
// the test services (X display, PulseAudio) for the helper. --loss drops that
// share of the namespace's UDP packets (the media; signalling stays on TCP) at
// random, with an nftables rule (nft), and prints how many it dropped.
import { parseArgs } from 'node:util';
import { mkdtempSync, mkdirSync, readFileSync, writeFileSync, existsSync, statSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { spawn } from 'node:child_process';
import { startRoomServer, startPageServer, launchChromium, token, videoTracksOf, waitFor } from '../test/harness.js';
import { startCaptureHelper } from '../test/capture_helper.js';
import { startUdpLoss } from '../test/loss.js';

const { values } = parseArgs({ options: {
  seconds: { type: 'string', default: '60' }, width: { type: 'string', default: '1280' },
  height: { type: 'string', default: '720' }, fps: { type: 'string', default: '30' },
  'no-reference': { type: 'boolean', default: false },
  // The publishers without their sound: the viewer then has no audio to
  // hold the video back for, as with the reference, which sends none.
  'no-audio': { type: 'boolean', default: false },
  // Server options (e.g. --no-rtx) for this run.
  'server-arg': { type: 'string', multiple: true, default: [] },
  loss: { type: 'string', default: '0' },
  // A folder for each publisher's frame times (index -> time: drawn, decoded,
  // shown), to look into which frames went missing where.
  keep: { type: 'string' },
} });
const seconds = Number(values.seconds), width = Number(values.width), height = Number(values.height), fps = Number(values.fps);
const probe = process.env.VELMORA_ROOM_PROBE;
const helperBin = process.env.VELMORA_CAPTURE_HELPER;
const painterBin = process.env.VELMORA_FRAME_PAINTER;
if (!probe && !(helperBin && painterBin)) {
  console.error('set VELMORA_ROOM_PROBE, or VELMORA_CAPTURE_HELPER and VELMORA_FRAME_PAINTER');
  process.exit(2);
}
const loss = Number(values.loss);
if (!(loss >= 0 && loss < 100)) { console.error('--loss takes a percentage from 0 to below 100'); process.exit(2); }
if (loss > 0 && !process.env.VELMORA_NETNS) { console.error('--loss changes the network: run it inside scripts/lib/netns'); process.exit(2); }
if (helperBin && !process.env.DISPLAY) { console.error('the capture helper needs an X display (DISPLAY is not set)'); process.exit(2); }

function quantile(sorted, q) {
  if (!sorted.length) return NaN;
  return sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
}

const load = () => os.loadavg().map((l) => l.toFixed(2)).join(' ');

// Indices the viewer read that were drawn at most 5 s before it read them:
// a picture read wrong (a broken one) gives an index drawn at another time.
function plausible(grabs, seen) {
  return [...seen.entries()].filter(([i, t]) => grabs.has(i) && t >= grabs.get(i) && t - grabs.get(i) < 5000).map(([i]) => i);
}

// grabs: index -> draw time; shown: index -> first display time. A frame is
// delivered when the viewer showed its index: the share counts the distinct
// indices shown against the indices drawn from the first shown to the last
// shown, so a drawing that was never grabbed, never encoded or dropped on the
// way counts as lost. Beside it, with encoded given, decoded over encoded: the
// publisher's own view, blind to frames it never grabbed or encoded.
function summarise(label, grabs, shown, decoded, gaps, encoded, received) {
  const lat = [];
  const known = new Set(plausible(grabs, shown));
  const first = Math.min(...known);
  const last = Math.max(...known);
  let drawn = 0, seen = 0;
  for (const [index, t] of grabs) {
    if (index < first || index > last) continue;
    drawn++;
    if (known.has(index)) { seen++; lat.push(shown.get(index) - t); }
  }
  lat.sort((a, b) => a - b);
  const share = drawn ? seen / drawn : 0;
  const ofEncoded = encoded !== undefined && encoded > 0 ? Math.min(decoded, encoded) / encoded : undefined;
  const pct = (v) => `${(100 * v).toFixed(2)} %`;
  const line = `${label}: frames drawn ${drawn}, shown ${seen}, delivered ${pct(share)} of the drawn; ` +
    (ofEncoded !== undefined ? `encoded ${encoded}, decoded ${decoded}, ${pct(ofEncoded)} of the encoded; ` : `decoded ${decoded}; `) +
    `grab to display p50 ${quantile(lat, 0.5).toFixed(1)} ms, p95 ${quantile(lat, 0.95).toFixed(1)} ms, p99 ${quantile(lat, 0.99).toFixed(1)} ms (${lat.length} frames matched); ` +
    `freezes over 200 ms ${gaps.freezes} (${gaps.frozenMs.toFixed(0)} ms), longest wait ${gaps.max.toFixed(0)} ms; load ${load()}`;
  console.log(line);
  if (received && received.size) {
    // Where the time goes: up to the viewer's receipt of the frame's last
    // packet (grab, encode, send, server), and from there to its display
    // (jitter buffer, decode, render).
    const before = [], after = [];
    for (const [index, r] of received) {
      if (grabs.has(index) && shown.has(index)) { before.push(r - grabs.get(index)); after.push(shown.get(index) - r); }
    }
    before.sort((a, b) => a - b); after.sort((a, b) => a - b);
    console.log(`${label}: grab to received p50 ${quantile(before, 0.5).toFixed(1)} ms, p95 ${quantile(before, 0.95).toFixed(1)} ms; ` +
      `received to display p50 ${quantile(after, 0.5).toFixed(1)} ms, p95 ${quantile(after, 0.95).toFixed(1)} ms`);
  }
  const stages = { total: `${ms(quantile(lat, 0.5))} / ${ms(quantile(lat, 0.95))} / ${ms(quantile(lat, 0.99))}`,
    delivered: pct(share), deliveredOfEncoded: ofEncoded !== undefined ? pct(ofEncoded) : undefined, freezes: `${gaps.freezes} (${gaps.frozenMs.toFixed(0)} ms)` };
  if (received) {
    stages.grabToReceived = between(grabs, received);
    stages.receivedToDisplay = between(received, shown);
  }
  return { p50: quantile(lat, 0.5), delivered: share, freezes: gaps.freezes, stages };
}

// The same count over the pictures the viewer's decoder gave (read off the
// track, painted or not): on a busy machine the viewer's page paints fewer
// pictures than it decodes, which the shown figures count against the
// publisher. Adds the figures to out and its stage table column.
async function addDecoded(label, view, grabs, out) {
  const decoded = new Map(await view.evaluate(() => (window.decodedTimes ? window.decodedTimes() : [])));
  if (values.keep) {
    mkdirSync(values.keep, { recursive: true });
    writeFileSync(path.join(values.keep, `${label.replace(/[^a-z0-9]+/gi, '-')}.json`),
      JSON.stringify({ drawn: [...grabs], decoded: [...decoded], shown: await view.evaluate(() => window.frameTimes()) }));
  }
  const gaps = await view.evaluate(() => (window.decodedFrameGaps ? window.decodedFrameGaps() : null));
  if (!decoded.size || !gaps) { console.log(`${label}: the viewer read no decoded pictures off the track`); return out; }
  const known = new Set(plausible(grabs, decoded));
  const first = Math.min(...known), last = Math.max(...known);
  let drawn = 0, seen = 0;
  for (const index of grabs.keys()) {
    if (index < first || index > last) continue;
    drawn++;
    if (known.has(index)) seen++;
  }
  out.decodedShare = drawn ? seen / drawn : 0;
  out.decodedFreezes = gaps.freezes;
  const pct = `${(100 * out.decodedShare).toFixed(2)} %`;
  console.log(`${label}: decoded by the viewer: frames drawn ${drawn}, decoded ${seen}, delivered ${pct} of the drawn; ` +
    `freezes over 200 ms ${gaps.freezes} (${gaps.frozenMs.toFixed(0)} ms), longest wait ${gaps.max.toFixed(0)} ms`);
  Object.assign(out.stages, { decodedDelivered: pct, decodedFreezes: `${gaps.freezes} (${gaps.frozenMs.toFixed(0)} ms)` });
  return out;
}

async function joinViewer(browser, pages, server, identity, room) {
  const viewer = await browser.newPage();
  await viewer.goto(pages.url);
  await viewer.evaluate(([u, t]) => window.join(u, t, false), [server.url, await token(server, identity, room)]);
  return viewer;
}

// framesDecoded is read while the track exists (it goes with the track).
function pollInbound(viewer) {
  const last = { video: 0, dropped: 0, nacks: 0, retransmitted: 0, packetsLost: 0, jitterBufferMs: 0, jitterTargetMs: 0, processingMs: 0, decodeMs: 0, assemblyMs: 0, interFrameMs: 0, interFrameSdMs: 0 };
  const timer = setInterval(() => {
    viewer.evaluate(() => window.inbound()).then((s) => {
      if (s.video >= last.video) Object.assign(last, s);
    }, () => {});
  }, 250);
  return { last, stop: () => clearInterval(timer) };
}

function extrasLine(label, s) {
  console.log(`${label}: viewer dropped frames ${s.dropped}, nacks ${s.nacks}, retransmitted packets ${s.retransmitted}, packets lost ${s.packetsLost}, ` +
    `per frame: jitter buffer ${s.jitterBufferMs.toFixed(1)} ms (target ${s.jitterTargetMs.toFixed(1)} ms), first to last packet ${s.assemblyMs.toFixed(1)} ms, ` +
    `first packet to decoded ${s.processingMs.toFixed(1)} ms, decode ${s.decodeMs.toFixed(1)} ms, between decoded frames ${s.interFrameMs.toFixed(1)} ± ${s.interFrameSdMs.toFixed(1)} ms`);
}

// Losses and repairs the room server saw for a publisher's video track: its
// packets, the loss reports it sent the publisher and the packets that came
// again, and for the viewer the loss reports it got and the packets it sent
// again. Read from the server's journal once the track has ended.
function repairLine(label, publisher, viewerIdentity) {
  const entries = server.entries();
  const { ids: video, ended: pub } = videoTracksOf(entries, publisher);
  const sub = entries.find((e) => e.event === 'unsubscribe' && e.participant === viewerIdentity && video.has(e.track));
  if (!pub) { console.log(`${label}: retransmissions: the server journal has no ended video track of ${publisher}`); return; }
  console.log(`${label}: retransmissions: publisher to server: packets ${pub.packets}, loss reports to the publisher ${pub.nacks}, packets sent again ${pub.repaired}; ` +
    `server to viewer: loss reports ${sub ? sub.nacks : '-'}, packets sent again ${sub ? sub.retransmitted : '-'}`);
}

const ms = (v) => (Number.isFinite(v) ? v.toFixed(1) : '-');
const p50p95 = (sorted) => (sorted.length ? `${ms(quantile(sorted, 0.5))} / ${ms(quantile(sorted, 0.95))}` : '-');

// Per frame, from a map index -> time to another, the sorted differences.
function between(from, to) {
  const out = [];
  for (const [index, t] of from) if (to.has(index)) out.push(to.get(index) - t);
  return out.sort((a, b) => a - b);
}

// Where the share path's time goes before the room client, from the capture
// helper's log: each drawn frame waits for the next grab, the grab is fitted,
// converted and encoded, and the unit passes the bridge to the track writer.
function helperStages(logText, grabs) {
  const wall = (stamp) => Date.parse(stamp.endsWith('Z') ? stamp : stamp + 'Z') + (Number((stamp.match(/\.(\d+)/) || [, '0'])[1].slice(3, 6).padEnd(3, '0')) / 1000);
  const grabAt = new Map(), encodedAt = [], handed = [];
  for (const line of logText.split('\n')) {
    const stamp = line.slice(0, line.indexOf(' '));
    if (line.includes('MARKER-5 loop-iteration')) grabAt.set(Number(line.match(/frameIndex=(\d+)/)[1]), wall(stamp));
    else if (line.includes('encoded-sample-produced')) encodedAt.push([Number(line.match(/frameIndex=(\d+)/)[1]), wall(stamp), Number(line.match(/bytes=(\d+)/)[1])]);
    else if (line.includes('bridge-sample-received') && line.includes('kind=video')) handed.push([wall(stamp), Number(line.match(/bytes=(\d+)/)[1])]);
  }
  const grabTimes = [...grabAt.values()].sort((a, b) => a - b);
  const drawToGrab = [];
  const firstGrab = grabTimes[0], lastGrab = grabTimes[grabTimes.length - 1];
  // The painter stamps a frame once the server has answered after its
  // drawing; a grab that follows the display's change report can begin just
  // before that stamp, so a grab up to 3 ms before it counts as the frame's.
  const early = 3;
  for (const t of grabs.values()) {
    if (t < firstGrab || t > lastGrab) continue;
    let lo = 0, hi = grabTimes.length - 1;
    while (lo < hi) { const mid = (lo + hi) >> 1; if (grabTimes[mid] >= t - early) hi = mid; else lo = mid + 1; }
    drawToGrab.push(grabTimes[lo] - t);
  }
  const grabToEncoded = encodedAt.filter(([i]) => grabAt.has(i)).map(([i, t]) => t - grabAt.get(i));
  // A unit is handed over when the track writer takes it from the bridge (same size, not before it was encoded).
  const encodedToHanded = [];
  let j = 0;
  for (const [, t, bytes] of encodedAt) {
    let k = j;
    while (k < handed.length && handed[k][0] < t - 1) k++;
    if (k < handed.length && handed[k][1] === bytes && handed[k][0] - t < 200) { encodedToHanded.push(handed[k][0] - t); j = k + 1; }
  }
  const sort = (a) => a.sort((x, y) => x - y);
  return { drawToGrab: sort(drawToGrab), grabToEncoded: sort(grabToEncoded), encodedToHanded: sort(encodedToHanded) };
}

// The stage figures of every publisher side by side (p50 / p95 per frame,
// or the viewer's and sender's own averages where marked).
function stageTable(columns) {
  const rows = [
    ['draw to grab', (c) => c.drawToGrab],
    ['grab to encoded', (c) => c.grabToEncoded],
    ['encoded to handed to the sender', (c) => c.encodedToHanded],
    ['sender pacer per packet (avg)', (c) => c.pacerAvg],
    ['handed over to received', (c) => c.handedToReceived],
    ['grab to received', (c) => c.grabToReceived],
    ['received to display', (c) => c.receivedToDisplay],
    ['viewer jitter buffer (avg)', (c) => c.inbound && ms(c.inbound.jitterBufferMs)],
    ['viewer jitter buffer target (avg)', (c) => c.inbound && ms(c.inbound.jitterTargetMs)],
    ['viewer first to last packet (avg)', (c) => c.inbound && ms(c.inbound.assemblyMs)],
    ['viewer decode (avg)', (c) => c.inbound && ms(c.inbound.decodeMs)],
    ['viewer frames dropped undecoded', (c) => c.inbound && String(c.inbound.dropped ?? '-')],
    ['grab to display p50 / p95 / p99', (c) => c.total],
    ['delivered of the drawn', (c) => c.delivered],
    ['decoded of the encoded', (c) => c.deliveredOfEncoded],
    ['freezes over 200 ms', (c) => c.freezes],
    ['decoded of the drawn', (c) => c.decodedDelivered],
    ['freezes over 200 ms, decoded', (c) => c.decodedFreezes],
  ];
  const cell = (v) => (v === undefined || v === null ? '-' : Array.isArray(v) ? p50p95(v) : String(v));
  const table = rows.map(([name, get]) => [name, ...columns.map((c) => cell(get(c)))]);
  const head = ['stage (ms, p50 / p95)', ...columns.map((c) => c.name)];
  const widths = head.map((h, i) => Math.max(h.length, ...table.map((r) => r[i].length)));
  const fmt = (r) => r.map((v, i) => v.padEnd(widths[i])).join(' | ');
  console.log(`stages, load ${load()}`);
  console.log(fmt(head));
  for (const r of table) console.log(fmt(r));
}

// The painter drawing numbered frames on the X display for `forSeconds`;
// `drawn()` reads its log (index -> draw time), `stop()` ends it.
async function startPainter(logPath, forSeconds) {
  const painter = spawn(painterBin, ['--log', logPath, '--fps', String(fps), '--seconds', String(forSeconds)], { stdio: ['ignore', 'inherit', 'inherit'] });
  await waitFor(() => existsSync(logPath) && statSync(logPath).size > 0, { timeout: 20000, what: 'the painter drawing' });
  return {
    drawn: () => new Map(readFileSync(logPath, 'utf8').trim().split('\n').map((l) => l.split(' ').map(Number))),
    stop: async () => {
      if (painter.exitCode !== null || painter.signalCode !== null) return;
      const exited = new Promise((r) => painter.on('exit', r));
      painter.kill('SIGTERM');
      await exited;
    },
  };
}

// The capture helper sharing the X display, driven through its pipes with
// the desktop program's prepare, stop and shutdown commands.
async function runHelper(browser, pages, server, work) {
  const room = 'bench-helper';
  const viewer = await joinViewer(browser, pages, server, 'viewer-helper', room);
  const painter = await startPainter(path.join(work, 'painted.txt'), seconds + 120);
  const helper = startCaptureHelper(helperBin, { work });
  helper.prepare({ url: server.url, token: await token(server, 'desktop-helper', room), room, width, height, fps, audio: !values['no-audio'] });
  const inbound = pollInbound(viewer);
  let encoded = 0;
  try {
    await waitFor(() => helper.state?.readyToPublish || helper.exit !== null, { timeout: 60000, what: 'the helper ready to publish' });
    if (!helper.state?.readyToPublish) throw new Error('helper: ' + (helper.state?.lastError || helper.stderr));
    await waitFor(() => inbound.last.video > 0, { timeout: 30000, what: 'the viewer decoding the helper\'s share' });
    await new Promise((r) => setTimeout(r, seconds * 1000));
  } finally {
    // What was encoded and what was decoded, read at the same moment.
    encoded = helper.state?.publishedVideoSamples ?? 0;
    inbound.stop();
    await helper.finish();
    await painter.stop();
  }
  await new Promise((r) => setTimeout(r, 500));
  const shown = new Map(await viewer.evaluate(() => window.frameTimes()));
  const gaps = await viewer.evaluate(() => window.frameGaps());
  const grabs = painter.drawn();
  const label = `helper display ${width}x${height}@${fps}${values['no-audio'] ? ' no audio' : ''}`;
  const received = new Map(await viewer.evaluate(() => window.receiveTimes()));
  const out = summarise(label, grabs, shown, inbound.last.video, gaps, encoded, received);
  await addDecoded(label, viewer, grabs, out);
  extrasLine(label, inbound.last);
  repairLine(label, 'desktop-helper', 'viewer-helper');
  const logPath = path.join(work, 'capture.log');
  if (existsSync(logPath)) Object.assign(out.stages, helperStages(readFileSync(logPath, 'utf8'), grabs));
  out.stages.inbound = { ...inbound.last };
  out.stages.name = 'helper';
  if (helper.exit !== 0) console.log(`helper exit ${helper.exit} ${helper.signal || ''}`);
  await viewer.close();
  return out;
}

// The room client alone: the probe's drawn frames, encoded, written into it.
async function runProbe(browser, pages, server, work) {
  const viewer = await joinViewer(browser, pages, server, 'viewer', 'bench');
  const log = path.join(work, 'frames.txt');
  const child = spawn(probe, ['--url', server.url, '--seconds', String(seconds), '--width', String(width), '--height', String(height),
    '--fps', String(fps), '--frame-log', log, ...(values['no-audio'] ? ['--no-audio'] : [])], { env: { ...process.env, VELMORA_ROOM_TOKEN: await token(server, 'desktop', 'bench') }, stdio: ['ignore', 'inherit', 'inherit'] });
  const inbound = pollInbound(viewer);
  const code = await new Promise((r) => child.on('exit', r));
  inbound.stop();
  if (code !== 0) throw new Error('probe exited ' + code);
  await new Promise((r) => setTimeout(r, 1000));
  const shown = new Map(await viewer.evaluate(() => window.frameTimes()));
  const gaps = await viewer.evaluate(() => window.frameGaps());
  const lines = readFileSync(log, 'utf8').trim().split('\n').map((l) => l.split(' ').map(Number));
  const grabs = new Map(lines.map(([i, g]) => [i, g]));
  const encode = lines.map(([, g, p]) => p - g).sort((a, b) => a - b);
  console.log(`room client: grab to unit handed over (drawing and encoding) p50 ${quantile(encode, 0.5).toFixed(1)} ms, p95 ${quantile(encode, 0.95).toFixed(1)} ms`);
  const label = `room client ${width}x${height}@${fps}${values['no-audio'] ? ' no audio' : ''}`;
  const received = new Map(await viewer.evaluate(() => window.receiveTimes()));
  const out = summarise(label, grabs, shown, inbound.last.video, gaps, undefined, received);
  await addDecoded(label, viewer, grabs, out);
  extrasLine(label, inbound.last);
  repairLine(label, 'desktop', 'viewer');
  out.stages.drawToGrab = 'draws on grab';
  out.stages.grabToEncoded = encode;
  out.stages.handedToReceived = between(new Map(lines.map(([i, , p]) => [i, p])), received);
  out.stages.inbound = { ...inbound.last };
  out.stages.name = 'room client';
  await viewer.close();
  return out;
}

// A reference publisher's figures, read once its share has run: what the
// viewer showed against what was drawn, and the publisher's own encoder and
// pacer averages for the stage table.
async function referenceResult(label, view, grabs, sent, encoded, stages) {
  const shown = new Map(await view.evaluate(() => window.frameTimes()));
  const gaps = await view.evaluate(() => window.frameGaps());
  const received = new Map(await view.evaluate(() => window.receiveTimes()));
  const inbound = stages.inbound;
  const out = summarise(label, grabs, shown, inbound.video, gaps, encoded, received);
  await addDecoded(label, view, grabs, out);
  extrasLine(label, inbound);
  console.log(`${label}: publisher per frame: encode ${ms(sent.encodeMs)} ms; per packet: pacer ${ms(sent.packetSendDelayMs)} ms`);
  Object.assign(out.stages, { grabToEncoded: `${ms(sent.encodeMs)} (avg encode)`, pacerAvg: ms(sent.packetSendDelayMs) }, stages);
  return out;
}

// Reference: livekit-client in a Chromium window on the X display, sharing
// that display (the painter's drawing) through getDisplayMedia. The window
// sits in the bottom corner, away from the row of index blocks.
async function runDisplayReference(pages, server, work) {
  const { chromium } = await import('playwright-core');
  const browser = await chromium.launch({ executablePath: process.env.CHROMIUM || '/usr/bin/chromium', headless: false, args: [
    '--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync',
    '--no-first-run', '--disable-quic', '--allow-loopback-in-peer-connection', '--auto-select-desktop-capture-source=Entire screen',
    // Host candidates as addresses (not mDNS names, which nothing resolves in the namespace).
    '--disable-features=WebRtcHideLocalIpsWithMdns',
    '--window-position=1380,860', '--window-size=520,200', `--ignore-certificate-errors-spki-list=${server.spki}`] });
  let painter = null;
  try {
    painter = await startPainter(path.join(work, 'painted-display-reference.txt'), seconds + 60);
    const pub = await browser.newPage();
    await pub.goto(pages.url);
    const view = await browser.newPage();
    await view.goto(pages.url);
    await view.evaluate(([u, t]) => window.join(u, t, false), [server.url, await token(server, 'viewer-display', 'ref-display')]);
    // getDisplayMedia needs the user's gesture: a click on the page.
    await pub.evaluate(([u, t, w, h, f]) => {
      const button = document.createElement('button');
      button.id = 'share';
      button.textContent = 'share';
      document.body.append(button);
      button.onclick = async () => {
        try {
          const stream = await navigator.mediaDevices.getDisplayMedia({ video: { width: w, height: h, frameRate: f }, audio: false });
          const room = new LivekitClient.Room({ adaptiveStream: false, dynacast: false });
          await room.connect(u, t);
          await room.localParticipant.publishTrack(stream.getVideoTracks()[0], {
            source: LivekitClient.Track.Source.ScreenShare, simulcast: false, videoCodec: 'h264',
            screenShareEncoding: { maxBitrate: 3_000_000, maxFramerate: f },
          });
          window.rooms.push(room);
          window.shared = 'ok';
        } catch (err) { window.shared = 'error ' + err; }
      };
    }, [server.url, await token(server, 'browser-display', 'ref-display'), width, height, fps]);
    await pub.click('#share');
    const shared = await waitFor(() => pub.evaluate(() => window.shared), { timeout: 30000, what: 'the page sharing the display' });
    if (shared !== 'ok') throw new Error('display reference: ' + shared);
    const inbound = pollInbound(view);
    await waitFor(() => inbound.last.video > 0, { timeout: 30000, what: 'the viewer decoding the shared display' });
    await new Promise((r) => setTimeout(r, seconds * 1000));
    const sent = await pub.evaluate(() => window.outbound());
    await new Promise((r) => setTimeout(r, 1500));
    inbound.stop();
    // Every drawing the capture took is a frame it encoded (the encoder's own count).
    return await referenceResult(`reference livekit-client display ${width}x${height}@${fps}`, view, painter.drawn(), sent,
      sent.framesEncoded || undefined, { drawToGrab: 'grabbed at the rate', inbound: { ...inbound.last }, name: 'livekit-client display' });
  } finally {
    await painter?.stop();
    await browser.close();
  }
}

// Reference: livekit-client publishing a canvas with the same drawing.
async function runReference(browser, pages, server) {
  const pub = await browser.newPage();
  await pub.goto(pages.url);
  const view2 = await joinViewer(browser, pages, server, 'viewer2', 'ref');
  await pub.evaluate(async ([u, t, w, h, f, secs]) => {
    const canvas = document.createElement('canvas');
    canvas.width = w; canvas.height = h;
    const ctx = canvas.getContext('2d');
    window.grabs = [];
    let index = 0;
    const block = Math.floor(w / 16);
    const draw = () => {
      ctx.fillStyle = `rgb(${(index * 4) % 256},90,90)`;
      ctx.fillRect(0, 0, w, h);
      for (let bit = 0; bit < 16; bit++) {
        ctx.fillStyle = ((index >> bit) & 1) ? '#ebebeb' : '#101010';
        ctx.fillRect(bit * block, 0, block, Math.min(block, h / 4));
      }
      window.grabs.push([index, performance.timeOrigin + performance.now()]);
      index++;
    };
    const room = new LivekitClient.Room({ adaptiveStream: false, dynacast: false });
    await room.connect(u, t);
    const stream = canvas.captureStream(f);
    draw();
    await room.localParticipant.publishTrack(stream.getVideoTracks()[0], {
      source: LivekitClient.Track.Source.ScreenShare, simulcast: false, videoCodec: 'h264',
      screenShareEncoding: { maxBitrate: 3_000_000, maxFramerate: f },
    });
    window.timer = setInterval(draw, 1000 / f);
    setTimeout(() => clearInterval(window.timer), secs * 1000);
    window.rooms.push(room);
  }, [server.url, await token(server, 'browser', 'ref'), width, height, fps, seconds]);
  const inbound = pollInbound(view2);
  await new Promise((r) => setTimeout(r, seconds * 1000));
  const sent = await pub.evaluate(() => window.outbound());
  await new Promise((r) => setTimeout(r, 1500));
  inbound.stop();
  const out = await referenceResult(`reference livekit-client canvas ${width}x${height}@${fps}`, view2, new Map(await pub.evaluate(() => window.grabs)), sent,
    undefined, { drawToGrab: 'captured on paint', inbound: { ...inbound.last }, name: 'livekit-client' });
  await pub.close();
  await view2.close();
  return out;
}

const lossRule = loss > 0 ? startUdpLoss(loss) : null;

const server = await startRoomServer(values['server-arg']);
const pages = await startPageServer();
const browser = await launchChromium(server.spki);
const work = mkdtempSync(path.join(os.tmpdir(), 'room-bench-'));
console.log(`load at start ${load()}; ${os.cpus().length} cores`);
try {
  const ours = [];
  if (helperBin && painterBin) ours.push(['helper', await runHelper(browser, pages, server, work)]);
  if (probe) ours.push(['room client', await runProbe(browser, pages, server, work)]);
  const reference = values['no-reference'] ? null : await runReference(browser, pages, server);
  const displayReference = values['no-reference'] || !painterBin ? null : await runDisplayReference(pages, server, work);
  stageTable([...ours.map(([, r]) => r.stages), ...[reference, displayReference].filter(Boolean).map((r) => r.stages)]);
  if (reference) for (const [name, r] of ours) console.log(`${name} p50 / reference p50: ${(r.p50 / reference.p50).toFixed(2)}`);
  if (displayReference) for (const [name, r] of ours) console.log(`${name} p50 / display reference p50: ${(r.p50 / displayReference.p50).toFixed(2)}`);
  const brief = (r) => `shown ${(100 * r.delivered).toFixed(2)} % of the drawn, freezes over 200 ms ${r.freezes}` +
    (r.decodedShare !== undefined ? `; decoded ${(100 * r.decodedShare).toFixed(2)} % of the drawn, freezes over 200 ms ${r.decodedFreezes}` : '');
  for (const [name, r] of ours) {
    console.log(`${name}: ${brief(r)}${displayReference ? `; display reference: ${brief(displayReference)}` : ''}; load ${load()}`);
  }
  if (loss > 0) {
    const { dropped, passed } = lossRule.counts();
    console.log(`loss ${loss} %: UDP packets dropped ${dropped} of ${dropped + passed} (${(100 * dropped / (dropped + passed)).toFixed(2)} %)`);
  }
  // Under loss, what is decoded may fall to 97 %.
  const floor = loss > 0 ? 0.97 : 0.99;
  process.exitCode = ours.every(([, r]) => r.p50 < 150 && r.delivered >= floor) ? 0 : 1;
} finally {
  lossRule?.stop();
  await browser.close();
  await pages.close();
  await server.stop();
}
