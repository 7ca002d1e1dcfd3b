// The networked room client of the desktop program against the room server:
// the native publisher sends real OpenH264 units and Opus packets, a
// livekit-client subscriber in Chromium decodes both, and the server's
// recordings decode at the source's size. Needs VELMORA_ROOM_PROBE (the
// built publisher); without it the test is skipped.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync, execFileSync } from 'node:child_process';
import { readdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { startRoomServer, startPageServer, launchChromium, token, videoTracksOf, waitFor } from './harness.js';
import { startUdpLoss } from './loss.js';

const probe = process.env.VELMORA_ROOM_PROBE;

export function runProbe(args, tok, env = {}) {
  const child = spawn(probe, args, { env: { ...process.env, ...env, VELMORA_ROOM_TOKEN: tok }, stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  let err = '';
  child.stdout.on('data', (d) => { out += d; });
  child.stderr.on('data', (d) => { err += d; });
  const done = new Promise((resolve) => child.on('exit', (code) => resolve({ code, out, err })));
  return { child, done, output: () => out + err };
}

test('native publisher reaches a livekit-client subscriber over ws and wss', { skip: !probe && 'VELMORA_ROOM_PROBE is not set' }, async (t) => {
  const server = await startRoomServer();
  const pages = await startPageServer();
  const browser = await launchChromium(server.spki);
  t.after(async () => { await browser.close(); await pages.close(); await server.stop(); });

  for (const [scheme, url] of [['ws', server.url], ['wss', server.tlsUrl]]) {
    const room = `native-${scheme}`;
    const viewer = await browser.newPage();
    await viewer.goto(pages.url);
    await viewer.evaluate(([u, tok]) => window.join(u, tok, false), [url, await token(server, 'viewer', room)]);
    const tok = await token(server, `desktop-${scheme}`, room);
    const run = runProbe(['--url', url, '--seconds', '6', '--width', '640', '--height', '360', '--fps', '30'], tok,
      { SSL_CERT_FILE: server.caFile });
    const stats = await waitFor(() => viewer.evaluate(() => window.inbound()).then((s) => (s.video > 30 && s.audioSamples > 48000 ? s : null)),
      { timeout: 20000, what: `${scheme}: the viewer decodes the native tracks` }).catch((e) => { throw new Error(e.message + '\n' + run.output()); });
    assert.equal(stats.width, 640);
    const result = await run.done;
    assert.equal(result.code, 0, result.out + result.err);
    assert.match(result.out, /failed=0/);
    assert.ok(!result.out.includes(tok) && !result.err.includes(tok), 'the token is never printed');
    await viewer.close();
  }

  // The recordings of the native tracks decode at the source's size.
  const files = readdirSync(server.recordDir);
  const h264 = files.filter((f) => /^desktop-ws-screen\.h264$/.test(f));
  assert.equal(h264.length, 1, files.join(','));
  const probeOut = execFileSync('ffprobe', ['-v', 'error', '-count_frames', '-show_entries', 'stream=width,height,nb_read_frames', '-of', 'json',
    path.join(server.recordDir, h264[0])]).toString();
  const stream = JSON.parse(probeOut).streams[0];
  assert.equal(stream.width, 640);
  assert.equal(stream.height, 360);
  assert.ok(Number(stream.nb_read_frames) > 100, probeOut);
  // The recording decodes from its first unit: the track began with a key
  // frame and its parameter sets, so the decoder has nothing to complain of.
  const decoded = spawnSync('ffmpeg', ['-v', 'error', '-i', path.join(server.recordDir, h264[0]), '-f', 'null', '-']);
  assert.equal(decoded.status, 0);
  assert.equal(decoded.stderr.toString(), '');
  const opus = execFileSync('ffprobe', ['-v', 'error', '-show_entries', 'format=duration', '-of', 'csv=p=0',
    path.join(server.recordDir, 'desktop-ws-screen-audio.opus')]).toString();
  assert.ok(Number(opus) > 4, opus);
  const journal = readFileSync(server.journal, 'utf8');
  assert.ok(journal.includes('"name":"screen"') && journal.includes('"name":"screen-audio"'));
});

// Lost video packets come back on the RTX stream the offers named, also when
// a second negotiation (the sound track) came before the first video packet:
// the server drops a retransmission with any other SSRC.
test('native publisher answers loss reports on its signalled RTX stream after a renegotiation', {
  skip: (!probe && 'VELMORA_ROOM_PROBE is not set') || (!process.env.VELMORA_NETNS && 'needs the loopback-only namespace (test/run)'),
}, async (t) => {
  const server = await startRoomServer();
  const loss = startUdpLoss(8, { mediaOnly: true });
  t.after(async () => { loss.stop(); await server.stop(); });
  const run = runProbe(['--url', server.url, '--seconds', '6', '--width', '1280', '--height', '720', '--fps', '30'],
    await token(server, 'desktop-rtx', 'native-rtx'));
  const result = await run.done;
  assert.equal(result.code, 0, result.out + result.err);
  const ended = await waitFor(() => videoTracksOf(server.entries(), 'desktop-rtx').ended, { timeout: 10000, what: 'the server journals the end of the video track' })
    .catch((e) => { throw new Error(e.message + '\n' + readFileSync(server.journal, 'utf8')); });
  const { dropped, passed } = loss.counts();
  t.diagnostic(`media packets dropped ${dropped} of ${dropped + passed}; loss reports ${ended.nacks}, packets sent again ${ended.repaired}`);
  assert.ok(dropped > 0 && ended.nacks > 0, `packets dropped ${dropped}, loss reports ${ended.nacks}`);
  // Most reports are answered (a report or its answer can be dropped too).
  assert.ok(ended.repaired >= ended.nacks / 2, `loss reports ${ended.nacks}, packets sent again ${ended.repaired}`);
});

// The native client's join and keep-alive beside livekit-client's in the
// same room: livekit-client tries /rtc/v1 first and, after the 404, says at
// /rtc in the query what it said there; the native client, which runs the
// two connections of /rtc, joins there at once with the same fields. Each
// sends both ping forms at the interval the join response set, and once
// connected lets everyone subscribe to its tracks.
test('the native client joins and keeps the connection alive as livekit-client does', { skip: !probe && 'VELMORA_ROOM_PROBE is not set' }, async (t) => {
  const server = await startRoomServer(['--ping-interval', '1']);
  const pages = await startPageServer();
  const browser = await launchChromium(server.spki);
  t.after(async () => { await browser.close(); await pages.close(); await server.stop(); });
  const room = 'native-signal';
  const viewer = await browser.newPage();
  await viewer.goto(pages.url);
  await viewer.evaluate(([u, tok]) => window.join(u, tok, false), [server.url, await token(server, 'viewer', room)]);
  const run = runProbe(['--url', server.url, '--seconds', '4', '--width', '320', '--height', '180', '--fps', '15'],
    await token(server, 'desktop', room));
  const result = await run.done;
  assert.equal(result.code, 0, result.out + result.err);

  const entries = server.entries();
  const seen = {};
  for (const [who, sdk] of [['viewer', 'js'], ['desktop', 'cpp']]) {
    const joinAt = entries.findIndex((e) => e.event === 'join' && e.participant === who);
    assert.ok(joinAt >= 0, `${who} joined`);
    const join = entries[joinAt];
    const tried = entries.slice(0, joinAt).filter((e) => e.event === 'refused' && e.client?.sdk === sdk);
    assert.equal(join.client.path, '/rtc');
    if (sdk === 'js') {
      assert.deepEqual(tried.map((e) => [e.path, e.status]), [['/rtc/v1', 404]], `${who}: ${JSON.stringify(tried)}`);
      const first = tried[0].client;
      assert.match(first.joinRequest, /^(plain|gzip)$/, JSON.stringify(first));
      for (const field of ['sdk', 'version', 'protocol', 'clientProtocol', 'autoSubscribe']) {
        assert.equal(join.client[field], first[field], `${who}: ${field} at /rtc as at /rtc/v1`);
      }
    } else {
      assert.deepEqual(tried, [], `${who}: ${JSON.stringify(tried)}`);
      assert.match(String(join.client.autoSubscribe), /^[01]$/, JSON.stringify(join.client));
    }
    assert.ok(Number.isInteger(join.client.protocol) && join.client.protocol >= 16, JSON.stringify(join.client));
    assert.ok(Number.isInteger(join.client.clientProtocol), JSON.stringify(join.client));
    const sent = (type) => entries.filter((e) => e.participant === who && e.dir === 'in' && e.type === type);
    const pings = sent('ping');
    const pingReqs = sent('pingReq');
    assert.ok(pings.length >= 2 && pingReqs.length >= 2, `${who}: ${pings.length} pings, ${pingReqs.length} ping requests`);
    assert.ok(pingReqs.every((e) => e.timestamp > 0 && e.rtt >= 0), JSON.stringify(pingReqs));
    seen[who] = sent('subscriptionPermission').map((e) => [e.allParticipants, e.trackPermissions]);
  }
  // Once its connection is up, each lets everyone subscribe to its tracks.
  assert.deepEqual(seen.viewer, [[true, 0]]);
  assert.deepEqual(seen.desktop, seen.viewer);
});
