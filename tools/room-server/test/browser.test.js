// The room server against the official browser client: one page publishes a
// fake camera and microphone, another subscribes and decodes both, up to the
// publisher's highest simulcast layer.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync, statSync } from 'node:fs';
import path from 'node:path';
import { startRoomServer, startPageServer, launchChromium, token, waitFor } from './harness.js';

test('livekit-client publishes and another livekit-client decodes, over ws and wss', async (t) => {
  const server = await startRoomServer();
  const pages = await startPageServer();
  const browser = await launchChromium(server.spki);
  t.after(async () => { await browser.close(); await pages.close(); await server.stop(); });

  for (const [scheme, url] of [['ws', server.url], ['wss', server.tlsUrl]]) {
    const room = `room-${scheme}`;
    const publisher = await browser.newPage();
    const subscriber = await browser.newPage();
    await publisher.goto(pages.url);
    await subscriber.goto(pages.url);
    await publisher.evaluate(([u, tok]) => window.join(u, tok, true), [url, await token(server, 'alice', room)]);
    await subscriber.evaluate(([u, tok]) => window.join(u, tok, false), [url, await token(server, 'bob', room)]);

    const first = await waitFor(() => subscriber.evaluate(() => window.inbound()).then((s) => (s.video > 0 && s.audioSamples > 0 ? s : null)),
      { timeout: 30000, what: `${scheme}: decoded video and audio` });
    const later = await waitFor(() => subscriber.evaluate(() => window.inbound()).then((s) => (s.video > first.video + 10 ? s : null)),
      { timeout: 15000, what: `${scheme}: framesDecoded rising` });
    assert.ok(later.audioSamples > first.audioSamples, 'audio samples keep arriving');
    assert.ok(later.width > 0);
    // The track info names the codec the publisher actually sends.
    for (const mime of [later.announcedMime, ...later.announcedCodecs]) {
      assert.equal(mime.toLowerCase(), later.videoMime.toLowerCase(), `${scheme}: announced codecs ${later.announcedCodecs}`);
    }
    if (scheme === 'ws') {
      // With the room's bandwidth feedback the publisher sends its highest
      // simulcast layer, and the subscriber gets it.
      const full = await publisher.evaluate(() => window.localVideoSize());
      const high = await waitFor(() => subscriber.evaluate(() => window.inbound()).then((s) => (s.width >= full.width ? s : null)),
        { timeout: 30000, what: `the publisher's high layer (${full.width}x${full.height}) at the subscriber` });
      console.log(`subscriber decodes ${high.width}x${high.height} ${high.videoMime}; the publisher captures ${full.width}x${full.height}`);
    }
    await publisher.close();
    await subscriber.close();
  }

  // Both published tracks were recorded, and the journal shows the signalling.
  await waitFor(() => readdirSync(server.recordDir).length >= 2, { what: 'recordings' });
  const files = readdirSync(server.recordDir);
  assert.ok(files.some((f) => /^alice-.*\.(ivf|h264)$/.test(f)), files.join(','));
  assert.ok(files.some((f) => /^alice-.*\.opus$/.test(f)), files.join(','));
  for (const f of files) assert.ok(statSync(path.join(server.recordDir, f)).size > 1000, f);
  const journal = server.entries();
  for (const type of ['addTrack', 'trackPublished', 'offer', 'answer']) assert.ok(journal.some((e) => e.type === type), type);
});
