// A publisher that names its tracks by msid only (no mid-to-track map in its
// offers), as clients other than livekit-client do: the room pairs each
// m-section with the track whose cid is the msid's track id, also when the
// m-sections come in another order than the tracks were added and when a
// mid-to-track map says otherwise.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import WebSocket from 'ws';
import { RTCPeerConnection, RtpPacket, RtpHeader } from 'werift';
import { SignalRequest, SignalResponse, AddTrackRequest, SessionDescription, TrickleRequest, TrackType } from '@livekit/protocol';
import { peerConfig } from '../src/room.js';
import { startRoomServer, token, waitFor } from './harness.js';

// One signalling session over the protocol's binary messages.
async function connect(url, tok) {
  const ws = new WebSocket(`${url}/rtc?access_token=${tok}&auto_subscribe=0&protocol=16&sdk=go`);
  const waiters = [];
  const handlers = {};
  ws.on('message', (data) => {
    const { case: kase, value } = SignalResponse.fromBinary(new Uint8Array(data)).message;
    handlers[kase]?.(value);
    for (const w of waiters.filter((x) => x.kase === kase && x.match(value))) {
      waiters.splice(waiters.indexOf(w), 1);
      w.resolve(value);
    }
  });
  const next = (kase, match = () => true) => new Promise((resolve) => waiters.push({ kase, match, resolve }));
  const joined = next('join');
  await new Promise((resolve, reject) => { ws.once('open', resolve); ws.once('error', reject); });
  await joined;
  const send = (kase, value) => ws.send(new SignalRequest({ message: { case: kase, value } }).toBinary());
  return { ws, next, send, handlers };
}

test('tracks are paired by msid first, for a client that sends no mid map', async (t) => {
  const server = await startRoomServer();
  t.after(() => server.stop());

  // midMap: what the offer's mid-to-track map claims (nothing, or the wrong way round).
  for (const [identity, midMap] of [['msid-only', null], ['msid-and-map', (mids) => ({ [mids[0]]: 'cid-a', [mids[1]]: 'cid-b' })]]) {
    const s = await connect(server.url, await token(server, identity, 'msid'));
    for (const [cid, name] of [['cid-a', 'first-added'], ['cid-b', 'second-added']]) {
      const published = s.next('trackPublished', (v) => v.cid === cid);
      s.send('addTrack', new AddTrackRequest({ cid, name, type: TrackType.AUDIO }));
      await published;
    }

    // The m-sections come in the other order: the first one carries cid-b.
    // One transport for both m-sections, as bundling clients use.
    const pc = new RTCPeerConnection({ ...peerConfig(), bundlePolicy: 'max-bundle' });
    const transceivers = ['cid-b', 'cid-a'].map((cid) => {
      const tr = pc.addTransceiver('audio', { direction: 'sendonly' });
      tr.sender.streamId = 'stream';
      tr.sender.trackId = cid;
      return tr;
    });
    pc.onIceCandidate.subscribe((c) => {
      if (c) s.send('trickle', new TrickleRequest({ candidateInit: JSON.stringify(c.toJSON()), target: 0 }));
    });
    s.handlers.trickle = (v) => { if (v.target === 0) pc.addIceCandidate(JSON.parse(v.candidateInit)).catch(() => {}); };
    await pc.setLocalDescription(await pc.createOffer());
    const sdp = pc.localDescription.sdp;
    assert.match(sdp, /a=msid:stream cid-b/);
    const answer = s.next('answer');
    const offer = new SessionDescription({ type: 'offer', sdp, id: 1 });
    if (midMap) offer.midToTrackId = midMap(transceivers.map((tr) => tr.mid));
    s.send('offer', offer);
    await pc.setRemoteDescription({ type: 'answer', sdp: (await answer).sdp });

    // Media only on the first m-section: the track it pairs with becomes ready.
    let seq = 0;
    const timer = setInterval(() => {
      seq++;
      transceivers[0].sender.sendRtp(new RtpPacket(new RtpHeader({ sequenceNumber: seq & 0xffff, timestamp: seq * 960, marker: true }),
        Buffer.from([0xfc, 0xff, 0xfe]))).catch(() => {});
    }, 20);
    try {
      const ready = await waitFor(() => server.entries()
        .find((e) => e.event === 'track-ready' && e.participant === identity), { timeout: 20000, what: `${identity}: a ready track` });
      assert.equal(ready.name, 'second-added', identity);
    } finally {
      clearInterval(timer);
      await pc.close();
      s.ws.close();
    }
  }
});
