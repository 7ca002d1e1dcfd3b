// Benchmark: the native publisher (networked room client, real OpenH264 at
// the given size and rate) into the room server, a livekit-client viewer in
// Chromium reading the frame index drawn into each frame. Prints the time from
// a frame's grab to its display in the viewer (p50, p95, p99) and the share of
// frames delivered. As a reference, the same measurement with livekit-client
// publishing a canvas with the same drawing, in the same run.
//   VELMORA_ROOM_PROBE=<probe> node bench/latency.js [--seconds 60] [--width 1280 --height 720 --fps 30] [--no-audio]
// Run it inside a loopback-only network namespace (scripts/lib/netns).
import { parseArgs } from 'node:util';
import { mkdtempSync, readFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { spawn } from 'node:child_process';
import { startRoomServer, startPageServer, launchChromium, token, waitFor } from '../test/harness.js';

const { values } = parseArgs({ options: {
  seconds: { type: 'string', default: '60' }, width: { type: 'string', default: '1280' },
  height: { type: 'string', default: '720' }, fps: { type: 'string', default: '30' },
  'no-reference': { type: 'boolean', default: false },
  // The native publisher without its tone: the viewer then has no audio to
  // hold the video back for, as with the reference, which sends none.
  'no-audio': { type: 'boolean', default: false },
} });
const seconds = Number(values.seconds), width = Number(values.width), height = Number(values.height), fps = Number(values.fps);
const probe = process.env.VELMORA_ROOM_PROBE;
if (!probe) { console.error('VELMORA_ROOM_PROBE is not set'); process.exit(2); }

function quantile(sorted, q) {
  if (!sorted.length) return NaN;
  return sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
}

function summarise(label, grabs, shown, decoded) {
  const lat = [];
  const first = Math.min(...shown.keys());
  let expected = 0;
  for (const [index, t] of grabs) {
    if (index < first) continue;
    expected++;
    if (shown.has(index)) lat.push(shown.get(index) - t);
  }
  lat.sort((a, b) => a - b);
  const delivered = Math.min(decoded, expected);
  const line = `${label}: frames sent ${grabs.size}, expected from first shown ${expected}, decoded ${decoded}, delivered ${(100 * delivered / expected).toFixed(2)} %; ` +
    `grab to display p50 ${quantile(lat, 0.5).toFixed(1)} ms, p95 ${quantile(lat, 0.95).toFixed(1)} ms, p99 ${quantile(lat, 0.99).toFixed(1)} ms (${lat.length} frames matched)`;
  console.log(line);
  return { p50: quantile(lat, 0.5), delivered: delivered / expected };
}

const server = await startRoomServer();
const pages = await startPageServer();
const browser = await launchChromium(server.spki);
const work = mkdtempSync(path.join(os.tmpdir(), 'room-bench-'));
try {
  // Native publisher.
  const viewer = await browser.newPage();
  await viewer.goto(pages.url);
  await viewer.evaluate(([u, t]) => window.join(u, t, false), [server.url, await token(server, 'viewer', 'bench')]);
  const log = path.join(work, 'frames.txt');
  const child = spawn(probe, ['--url', server.url, '--seconds', String(seconds), '--width', String(width), '--height', String(height),
    '--fps', String(fps), '--frame-log', log, ...(values['no-audio'] ? ['--no-audio'] : [])], { env: { ...process.env, VELMORA_ROOM_TOKEN: await token(server, 'desktop', 'bench') }, stdio: ['ignore', 'inherit', 'inherit'] });
  // framesDecoded is read while the track exists (it goes with the track).
  let decoded = 0;
  const poll = setInterval(() => { viewer.evaluate(() => window.inbound()).then((s) => { decoded = Math.max(decoded, s.video); }, () => {}); }, 250);
  const code = await new Promise((r) => child.on('exit', r));
  clearInterval(poll);
  if (code !== 0) throw new Error('probe exited ' + code);
  await new Promise((r) => setTimeout(r, 1000));
  const shown = new Map(await viewer.evaluate(() => window.frameTimes()));
  const stats = { video: decoded };
  const grabs = new Map(readFileSync(log, 'utf8').trim().split('\n').map((l) => l.split(' ').map(Number)));
  const native = summarise(`native ${width}x${height}@${fps}`, grabs, shown, stats.video);

  if (!values['no-reference']) {
    // Reference: livekit-client publishing a canvas with the same drawing.
    const pub = await browser.newPage();
    const view2 = await browser.newPage();
    await pub.goto(pages.url);
    await view2.goto(pages.url);
    await view2.evaluate(([u, t]) => window.join(u, t, false), [server.url, await token(server, 'viewer2', 'ref')]);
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
    await new Promise((r) => setTimeout(r, seconds * 1000 + 1500));
    const shown2 = new Map(await view2.evaluate(() => window.frameTimes()));
    const stats2 = await view2.evaluate(() => window.inbound());
    const grabs2 = new Map(await pub.evaluate(() => window.grabs));
    summarise(`reference livekit-client canvas ${width}x${height}@${fps}`, grabs2, shown2, stats2.video);
  }
  process.exitCode = native.p50 < 150 && native.delivered >= 0.99 ? 0 : 1;
} finally {
  await browser.close();
  await pages.close();
  await server.stop();
}
