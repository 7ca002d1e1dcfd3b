// What voice rooms use of the room server beyond media: attributes a
// participant sets, active speakers, connection quality, the room service's
// removal and rights calls, and the report of a participant that left (on a
// stop with a report lead, before the participant is told).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { RoomServiceClient } from 'livekit-server-sdk';
import { startRoomServer, startPageServer, launchChromium, token, waitFor } from './harness.js';

function startHookServer() {
  const reports = [];
  const server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (c) => (body += c));
    req.on('end', () => {
      reports.push({ path: req.url, body: JSON.parse(body), at: Date.now() });
      res.writeHead(204);
      res.end();
    });
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({
    url: `http://127.0.0.1:${server.address().port}/left`, reports, close: () => new Promise((r) => server.close(r)),
  })));
}

test('attributes, speakers, quality, room service calls and the left report', async (t) => {
  const hook = await startHookServer();
  const server = await startRoomServer(['--left-hook', hook.url, '--stop-report-lead', '300']);
  const pages = await startPageServer();
  const browser = await launchChromium(server.spki);
  t.after(async () => { await browser.close(); await pages.close(); await server.stop(); await hook.close(); });

  const room = 'voice-room';
  const alice = await browser.newPage();
  const bob = await browser.newPage();
  await alice.goto(pages.url);
  await bob.goto(pages.url);
  await alice.evaluate(([u, tok]) => window.join(u, tok, true), [server.url, await token(server, 'alice', room, { canUpdateOwnMetadata: true })]);
  await bob.evaluate(([u, tok]) => window.join(u, tok, false), [server.url, await token(server, 'bob', room)]);
  await bob.evaluate(() => {
    const r = window.rooms[0];
    window.seenSpeakers = new Set();
    r.on('activeSpeakersChanged', (list) => list.forEach((p) => window.seenSpeakers.add(p.identity)));
    r.on('disconnected', (reason) => (window.lastReason = reason));
  });

  // Attributes: the own ones are allowed with the grant and reach the others;
  // without it the request is refused.
  await alice.evaluate(() => window.rooms[0].localParticipant.setAttributes({ nickname: 'Алиса' }));
  await waitFor(() => bob.evaluate(() => window.rooms[0].remoteParticipants.get('alice')?.attributes.nickname === 'Алиса'), { what: 'attributes at bob' });
  const refused = await bob.evaluate(() => window.rooms[0].localParticipant.setAttributes({ nickname: 'x' }).then(() => 'ok', (e) => String(e?.message || e)));
  assert.notEqual(refused, 'ok');

  // The fake microphone's beeps make alice an active speaker; everyone is on
  // loopback, so the quality is excellent.
  await waitFor(() => bob.evaluate(() => window.seenSpeakers.has('alice') || window.rooms[0].activeSpeakers.some((p) => p.identity === 'alice')),
    { timeout: 20000, what: 'alice among the active speakers' });
  await waitFor(() => bob.evaluate(() => window.rooms[0].remoteParticipants.get('alice')?.connectionQuality === 'excellent'), { what: 'quality' });

  // Rights: without publishing, alice's tracks leave bob's view.
  const service = new RoomServiceClient(server.httpUrl, server.apiKey, server.apiSecret);
  await service.updateParticipant(room, 'alice', { permission: { canPublish: false, canSubscribe: true, canPublishData: true } });
  await waitFor(() => alice.evaluate(() => window.rooms[0].localParticipant.permissions?.canPublish === false), { what: 'alice told she may not publish' });
  await waitFor(() => bob.evaluate(() => window.rooms[0].remoteParticipants.get('alice')?.trackPublications.size === 0), { what: "alice's tracks gone" });

  // Removal: bob's room ends with the removal reason, and the service hears he left.
  await service.removeParticipant(room, 'bob');
  await waitFor(() => bob.evaluate(() => window.lastReason), { what: "bob's disconnect" });
  assert.equal(await bob.evaluate(() => window.lastReason), 4, 'PARTICIPANT_REMOVED');
  await waitFor(() => hook.reports.some((r) => r.body.identity === 'bob' && r.body.room === room), { what: 'left report for bob' });
  assert.equal(hook.reports.find((r) => r.body.identity === 'bob').body.event, 'participant_left');
  await assert.rejects(service.removeParticipant(room, 'nobody'));

  // A stop with a report lead: the service hears alice left before her room
  // is told the server is shutting down.
  await alice.evaluate(() => window.rooms[0].on('disconnected', (reason) => (window.ended = { reason, at: Date.now() })));
  await server.stop();
  await waitFor(() => alice.evaluate(() => window.ended), { what: "alice's disconnect" });
  const ended = await alice.evaluate(() => window.ended);
  assert.equal(ended.reason, 3, 'SERVER_SHUTDOWN');
  const report = hook.reports.find((r) => r.body.identity === 'alice');
  assert.ok(report && report.at < ended.at, `alice's left report (${report?.at}) before her disconnect (${ended.at})`);
});
