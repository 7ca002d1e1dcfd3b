// Shares, one after the other, from the capture helper into the recording
// room, on both publish paths (the publisher engine, and a desktop sender
// named by a sender bootstrap), while the frame painter draws a moving
// picture on the display. Every recording must decode from its first unit
// with `ffmpeg -v error` printing nothing. Prints the count per path and what
// ffmpeg said of any that failed; exits 1 when one did.
//   VELMORA_CAPTURE_HELPER=<helper> VELMORA_FRAME_PAINTER=<painter> node bench/recordings.js [--shares 20] [--frames 45]
// Needs the test services (X display, PulseAudio). About 5 s a share.
import { parseArgs } from 'node:util';
import { mkdtempSync, mkdirSync, readdirSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { spawn, spawnSync } from 'node:child_process';
import { waitFor } from '../test/harness.js';
import { startCaptureHelper } from '../test/capture_helper.js';

const { values } = parseArgs({ options: {
  shares: { type: 'string', default: '20' },
  // Published video samples to wait for in each share.
  frames: { type: 'string', default: '45' },
} });
const helperBin = process.env.VELMORA_CAPTURE_HELPER;
const painterBin = process.env.VELMORA_FRAME_PAINTER;
if (!helperBin || !painterBin || !process.env.DISPLAY) {
  console.error('set VELMORA_CAPTURE_HELPER and VELMORA_FRAME_PAINTER, with an X display');
  process.exit(2);
}

const work = mkdtempSync(path.join(os.tmpdir(), 'room-recordings-'));
const painter = spawn(painterBin, ['--log', path.join(work, 'painted.txt'), '--seconds', '36000'], { stdio: 'ignore' });
const started = Date.now();
let failed = 0;
try {
  for (const [name, sender] of [['publisher engine', false], ['desktop sender', true]]) {
    let clean = 0;
    const problems = [];
    for (let share = 1; share <= Number(values.shares); share++) {
      const dir = path.join(work, `${sender ? 'sender' : 'engine'}-${share}`);
      mkdirSync(path.join(dir, 'room'), { recursive: true });
      const helper = startCaptureHelper(helperBin, { work: dir, env: { VL_DESKTOP_ROOM_RECORD_DIR: path.join(dir, 'room') } });
      helper.prepare({ url: 'ws://127.0.0.1:9', token: 'recording-room-token', room: 'recording-room', sender });
      try {
        await waitFor(() => (helper.state?.publishedVideoSamples ?? 0) >= Number(values.frames) || helper.exit !== null,
          { timeout: 60000, what: 'published video' });
      } catch (e) {
        problems.push(`share ${share}: ${e.message}; last error ${helper.state?.lastError}`);
      }
      const { code, signal } = await helper.finish();
      if (code !== 0) problems.push(`share ${share}: helper exit ${code} ${signal || ''}`);
      const files = readdirSync(path.join(dir, 'room')).filter((f) => f.endsWith('.h264'));
      if (files.length !== 1) { problems.push(`share ${share}: recordings ${files.join(',') || 'none'}`); continue; }
      const ff = spawnSync('ffmpeg', ['-v', 'error', '-i', path.join(dir, 'room', files[0]), '-f', 'null', '-']);
      const said = ff.stderr.toString();
      if (ff.status === 0 && said === '') clean++;
      else problems.push(`share ${share}: ${files[0]}: ${said.trim().split('\n').slice(0, 3).join(' | ')}`);
    }
    console.log(`${name}: ${clean} of ${values.shares} recordings decode from their first unit with ffmpeg silent`);
    for (const p of problems) console.log('  ' + p);
    failed += Number(values.shares) - clean;
  }
} finally {
  painter.kill('SIGTERM');
}
console.log(`${((Date.now() - started) / 1000).toFixed(0)} s; load ${os.loadavg().map((l) => l.toFixed(2)).join(' ')}`);
process.exitCode = failed ? 1 : 0;
