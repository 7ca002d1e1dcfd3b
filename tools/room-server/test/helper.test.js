// The capture helper against a room that refuses the video line (a room
// without our video codec), on both publish paths: the share goes on with its
// sound, the helper's state names the refused track and never reports the
// share as published video, and the helper ends on its shutdown rather than
// aborting, try after try. In the first try the sound is held back until the
// refusal is in the state, so the refusal comes before any sound sample.
// A room whose server never answers an offer: a stop sent while the offer
// waits is followed by the helper's leave within a second, on both publish
// paths, and the helper stays up for its shutdown. The level of the share's
// sound, as measured where it is encoded, reaches the room in the packets'
// audio level extension.
// Needs VELMORA_CAPTURE_HELPER (the built helper), an X display and
// PulseAudio with the sink test_sink; without them the test is skipped.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, existsSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startRoomServer, startPageServer, launchChromium, token, waitFor } from './harness.js';
import { startCaptureHelper } from './capture_helper.js';

const helperBin = process.env.VELMORA_CAPTURE_HELPER;
const pulse = process.env.XDG_RUNTIME_DIR && existsSync(path.join(process.env.XDG_RUNTIME_DIR, 'pulse', 'native'));
const skip = !helperBin ? 'VELMORA_CAPTURE_HELPER is not set'
  : !process.env.DISPLAY || !pulse ? 'needs an X display and PulseAudio (scripts/test starts both)' : false;

test('a room that refuses the video line gets the share\'s sound, and the helper never aborts', { skip, timeout: 600000 }, async (t) => {
  const server = await startRoomServer(['--refuse-video']);
  const pages = await startPageServer();
  const browser = await launchChromium(server.spki);
  const work = mkdtempSync(path.join(os.tmpdir(), 'helper-refused-'));
  t.after(async () => { await browser.close(); await pages.close(); await server.stop(); });

  // The engine path many times over; the sender path, whose start meets the
  // refusal before any capture, a few.
  for (const sender of [false, true]) {
    for (let round = 1; round <= (sender ? 3 : 10); round++) {
      const kind = sender ? 'sender' : 'engine';
      const room = `refused-${kind}-${round}`;
      const identity = `desktop-${kind}-${round}`;
      const viewer = await browser.newPage();
      await viewer.goto(pages.url);
      await viewer.evaluate(([u, tok]) => window.join(u, tok, false), [server.url, await token(server, 'viewer', room)]);
      // A suspended sink gives its monitor no samples.
      const soundLate = round === 1;
      if (soundLate) execFileSync('pactl', ['suspend-sink', 'test_sink', '1']);
      const helper = startCaptureHelper(helperBin, { work });
      helper.prepare({ url: server.url, token: await token(server, identity, room), room, sender });
      const context = () => `${kind} round ${round}; states ${[...new Set(helper.states)].join(',')}; last error ${helper.state?.lastError}\n${helper.stderr}`;
      // A helper that ended fails the wait at once, with what it wrote.
      const running = () => {
        if (helper.exit !== null || helper.signal !== null) throw new Error(`the helper ended (${helper.exit ?? helper.signal})`);
      };
      // The refusal names the video track; the sound reaches the viewer.
      const refused = await waitFor(() => {
        running();
        return /video track ".*" was refused by the room/.test(helper.state?.lastError || '') ? helper.state : null;
      }, { timeout: 60000, what: 'the refusal in the helper\'s state' }).catch((e) => { throw new Error(e.message + '\n' + context()); });
      assert.match(refused.lastError, /screen/, context());
      if (soundLate) execFileSync('pactl', ['suspend-sink', 'test_sink', '0']);
      // The sound's first packets come within 5 s of the refusal.
      await waitFor(() => { running(); return viewer.evaluate(() => window.inbound()).then((s) => (s.audioPackets > 0 ? s : null)); },
        { timeout: 5000, what: 'the viewer\'s first sound packets' }).catch((e) => { throw new Error(e.message + '\n' + context()); });
      const heard = await waitFor(() => { running(); return viewer.evaluate(() => window.inbound()).then((s) => (s.audioPackets > 100 ? s : null)); },
        { timeout: 60000, what: 'the viewer hearing the share' }).catch((e) => { throw new Error(e.message + '\n' + context()); });
      assert.equal(heard.video, 0);
      // Sound alone is no published video, and the refusal stays named.
      assert.equal(helper.state.readyToPublish, false, context());
      assert.equal(helper.state.publishedVideoSamples, 0, context());
      assert.notEqual(helper.state.state, 'video-published', context());
      assert.match(helper.state.lastError, /video track ".*" was refused by the room/, context());
      // One offer for each track, not one more on every retry.
      const offers = server.entries().filter((e) => e.participant === identity && e.dir === 'in' && e.type === 'offer').length;
      assert.ok(offers <= 3, `${kind} round ${round}: ${offers} offers\n${context()}`);
      assert.equal(helper.exit, null, context());
      const { code, signal } = await helper.finish();
      assert.equal(signal, null, context());
      assert.equal(code, 0, context());
      await viewer.close();
    }
  }
});

test('a stop sent while an offer waits for its answer is followed by the leave within a second', { skip, timeout: 300000 }, async (t) => {
  const server = await startRoomServer(['--withhold-answers']);
  const work = mkdtempSync(path.join(os.tmpdir(), 'helper-unanswered-'));
  t.after(() => server.stop());
  for (const sender of [false, true]) {
    for (let round = 1; round <= 3; round++) {
      const identity = `desktop-${sender ? 'sender' : 'engine'}-${round}`;
      const room = `unanswered-${identity}`;
      const helper = startCaptureHelper(helperBin, { work });
      t.after(() => helper.finish());
      helper.prepare({ url: server.url, token: await token(server, identity, room), room, sender });
      // The journal is written from the first message on.
      const entries = () => (existsSync(server.journal) ? server.entries() : []);
      const mine = (type) => entries().find((e) => e.participant === identity && e.dir === 'in' && e.type === type);
      const context = () => `${identity}; states ${[...new Set(helper.states)].join(',')}; last error ${helper.state?.lastError}\n${helper.stderr}`;
      await waitFor(() => mine('offer'), { timeout: 60000, what: 'the helper\'s offer' })
        .catch((e) => { throw new Error(e.message + '\n' + context()); });
      const stopAt = Date.now();
      helper.send({ type: 'stop' });
      const leave = await waitFor(() => mine('leave'), { timeout: 20000, what: 'the helper\'s leave' })
        .catch((e) => { throw new Error(e.message + '\n' + context()); });
      const ms = Date.parse(leave.time) - stopAt;
      console.log(`${sender ? 'desktop sender' : 'publisher engine'} round ${round}: leave ${ms} ms after the stop`);
      assert.ok(ms < 1000, `leave ${ms} ms after the stop\n${context()}`);
      await waitFor(() => helper.states.includes('stopped'), { timeout: 5000, what: 'the stopped state' });
      assert.equal(helper.exit, null, context());
      helper.send({ type: 'shutdown' });
      const { code, signal } = await helper.exited;
      assert.equal(signal, null, context());
      assert.equal(code, 0, context());
    }
  }
});

// A 440 Hz stereo tone of amplitude 0.5 for the given seconds, into test_sink.
function playTone(seconds) {
  const rate = 48000;
  const pcm = new Float32Array(rate * seconds * 2);
  for (let i = 0; i < rate * seconds; i++) pcm[2 * i] = pcm[2 * i + 1] = 0.5 * Math.sin(2 * Math.PI * 440 * i / rate);
  const child = spawn('pacat', ['--playback', '--device=test_sink', '--raw', '--format=float32le', `--rate=${rate}`, '--channels=2'],
    { stdio: ['pipe', 'ignore', 'inherit'] });
  child.stdin.on('error', () => {});
  child.stdin.end(Buffer.from(pcm.buffer));
  return new Promise((resolve) => child.on('exit', resolve));
}

// The level of each packet's sound, measured where it was encoded, reaches
// the room in the packets' audio level extension on both publish paths:
// silence before the tone at the bottom of the scale, the tone loud and
// voiced.
test('the share\'s sound carries its level to the room', { skip, timeout: 300000 }, async (t) => {
  const server = await startRoomServer();
  const work = mkdtempSync(path.join(os.tmpdir(), 'helper-levels-'));
  t.after(() => server.stop());
  // The journal is written from the first message on.
  const entries = () => (existsSync(server.journal) ? server.entries() : []);
  for (const sender of [false, true]) {
    const identity = `desktop-levels-${sender ? 'sender' : 'engine'}`;
    const helper = startCaptureHelper(helperBin, { work });
    t.after(() => helper.finish());
    helper.prepare({ url: server.url, token: await token(server, identity, `levels-${identity}`), room: `levels-${identity}`, sender });
    const context = () => `${identity}; states ${[...new Set(helper.states)].join(',')}; last error ${helper.state?.lastError}\n${helper.stderr}`;
    await waitFor(() => entries().find((e) => e.event === 'track-ready' && e.participant === identity && /^audio\//i.test(e.mime || '')),
      { timeout: 60000, what: 'the share\'s sound track' }).catch((e) => { throw new Error(e.message + '\n' + context()); });
    // A second of the silence before the tone.
    await new Promise((r) => setTimeout(r, 1000));
    await playTone(2);
    const { code, signal } = await helper.finish();
    assert.equal(signal, null, context());
    assert.equal(code, 0, context());
    const ended = await waitFor(() => entries().find((e) => e.event === 'track-ended' && e.participant === identity && e.audioLevels),
      { timeout: 10000, what: 'the end of the sound track' });
    const levels = ended.audioLevels;
    t.diagnostic(`${identity}: ${ended.packets} packets, levels ${JSON.stringify(levels)}`);
    // Every packet measured; the tone (about -10 dBov after the headroom)
    // for about 100 of them.
    assert.ok(levels.packets >= ended.packets - 5, JSON.stringify(ended));
    assert.ok(levels.voice >= 50, JSON.stringify(ended));
    assert.ok(levels.loudest <= 20, JSON.stringify(ended));
    assert.equal(levels.quietest, 127, JSON.stringify(ended));
  }
});
