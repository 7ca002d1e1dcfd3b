// Test helpers: start the room server as a child process, make tokens, serve
// a test page with livekit-client, and launch Chromium with fake media.
import { spawn } from 'node:child_process';
import http from 'node:http';
import { readFileSync } from 'node:fs';
import { readFile } from 'node:fs/promises';
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { AccessToken } from 'livekit-server-sdk';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(import.meta.url);

export async function startRoomServer(extraArgs = []) {
  const child = spawn(process.execPath, [path.join(here, '..', 'src', 'main.js'), ...extraArgs], { stdio: ['ignore', 'pipe', 'inherit'] });
  const info = await new Promise((resolve, reject) => {
    let buf = '';
    const timer = setTimeout(() => reject(new Error('room server did not start')), 30000);
    child.stdout.on('data', (d) => {
      buf += d;
      const nl = buf.indexOf('\n');
      if (nl >= 0) { clearTimeout(timer); resolve(JSON.parse(buf.slice(0, nl))); }
    });
    child.once('exit', (code) => { clearTimeout(timer); reject(new Error('room server exited ' + code)); });
  });
  info.child = child;
  // The journal's entries so far, one record a line.
  info.entries = () => readFileSync(info.journal, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
  info.stop = () => new Promise((resolve) => {
    if (child.exitCode !== null) return resolve();
    child.once('exit', () => resolve());
    child.kill('SIGTERM');
  });
  return info;
}

// The entries of a publisher's video tracks: the ids of those that were
// ready, and the first of them that has ended (its packets, loss reports and
// repaired packets), or null.
export function videoTracksOf(entries, publisher) {
  const ids = new Set(entries.filter((e) => e.event === 'track-ready' && e.participant === publisher && /^video\//i.test(e.mime || '')).map((e) => e.track));
  const ended = entries.find((e) => e.event === 'track-ended' && e.participant === publisher && ids.has(e.track)) ?? null;
  return { ids, ended };
}

export async function token(server, identity, room, grant = {}) {
  const at = new AccessToken(server.apiKey, server.apiSecret, { identity, ttl: '10m' });
  at.addGrant({ roomJoin: true, room, canPublish: true, canSubscribe: true, ...grant });
  return at.toJwt();
}

const PAGE = `<!doctype html><html><body><script src="/livekit-client.js"></script><script>
window.rooms = [];
window.join = async (url, token, publish) => {
  const room = new LivekitClient.Room({ adaptiveStream: false, dynacast: false });
  room.on(LivekitClient.RoomEvent.TrackSubscribed, (track) => {
    const el = track.attach();
    el.muted = true;
    el.autoplay = true;
    document.body.appendChild(el);
    if (track.kind === 'video') { watchFrames(el); watchDecoded(track.mediaStreamTrack); }
  });
  await room.connect(url, token);
  if (publish) await room.localParticipant.enableCameraAndMicrophone();
  window.rooms.push(room);
  return room.localParticipant.sid;
};
// Reads the frame index that the native test publisher draws as a row of
// 16 black and white blocks, and notes when each index was first shown.
window.frames = new Map();
window.gaps = { max: 0, freezes: 0, frozenMs: 0 };
window.received = new Map();
window.lastNewFrameAt = 0;
function watchFrames(video) {
  const canvas = document.createElement('canvas');
  const ctx = canvas.getContext('2d', { willReadFrequently: true });
  const onFrame = (now, meta) => {
    const w = video.videoWidth, h = video.videoHeight;
    if (w > 0 && h > 0) {
      const block = Math.floor(w / 16);
      const row = Math.floor(Math.min(block, h / 4) / 2);
      canvas.width = w; canvas.height = 1;
      ctx.drawImage(video, 0, row, w, 1, 0, 0, w, 1);
      const px = ctx.getImageData(0, 0, w, 1).data;
      let index = 0;
      for (let bit = 0; bit < 16; bit++) {
        const x = Math.floor((bit + 0.5) * block);
        if (px[x * 4] > 128) index |= 1 << bit;
      }
      if (!window.frames.has(index)) {
        // The longest wait for a new picture, and the waits over 200 ms
        // (freezes), from the first picture on.
        const at = performance.timeOrigin + now;
        if (window.lastNewFrameAt) {
          const gap = at - window.lastNewFrameAt;
          window.gaps.max = Math.max(window.gaps.max, gap);
          if (gap > 200) { window.gaps.freezes++; window.gaps.frozenMs += gap; }
        }
        window.lastNewFrameAt = at;
        window.frames.set(index, at);
        // When the frame's last packet arrived (WebRTC frames carry it).
        if (meta && meta.receiveTime) window.received.set(index, performance.timeOrigin + meta.receiveTime);
      }
    }
    video.requestVideoFrameCallback(onFrame);
  };
  video.requestVideoFrameCallback(onFrame);
}
// Every picture the viewer's decoder gives, read off the track itself (a
// copy of the index row), whether or not the page got to paint it: on a busy
// machine the page paints fewer pictures than it decodes. Its index, when it
// came out of the decoder, and the waits for a new index over 200 ms.
window.decoded = new Map();
window.decodedGaps = { max: 0, freezes: 0, frozenMs: 0 };
window.lastDecodedAt = 0;
function watchDecoded(mediaTrack) {
  if (typeof MediaStreamTrackProcessor === 'undefined' || !mediaTrack) return;
  const reader = new MediaStreamTrackProcessor({ track: mediaTrack.clone(), maxBufferSize: 90 }).readable.getReader();
  const pump = async () => {
    for (;;) {
      const { value: frame, done } = await reader.read();
      if (done) return;
      const at = performance.timeOrigin + performance.now();
      try {
        const w = frame.codedWidth & ~1, h = frame.codedHeight;
        const block = Math.floor(frame.displayWidth / 16);
        const row = Math.floor(Math.min(block, frame.displayHeight / 4) / 2) & ~1;
        if (w > 0 && h > 2 && (frame.format === 'I420' || frame.format === 'NV12' || frame.format === 'I420A')) {
          const rect = { x: 0, y: row, width: w, height: 2 };
          const buf = new Uint8Array(frame.allocationSize({ rect }));
          const layout = await frame.copyTo(buf, { rect });
          let index = 0;
          for (let bit = 0; bit < 16; bit++) {
            const x = Math.floor((bit + 0.5) * block);
            if (buf[layout[0].offset + x] > 128) index |= 1 << bit;
          }
          if (!window.decoded.has(index)) {
            if (window.lastDecodedAt) {
              const gap = at - window.lastDecodedAt;
              window.decodedGaps.max = Math.max(window.decodedGaps.max, gap);
              if (gap > 200) { window.decodedGaps.freezes++; window.decodedGaps.frozenMs += gap; }
            }
            window.lastDecodedAt = at;
            window.decoded.set(index, at);
          }
        }
      } finally {
        frame.close();
      }
    }
  };
  pump().catch(() => {});
}
// What the page's own publishers send: per frame the encoding, per packet
// the wait in the sender's pacer before the network.
window.outbound = async () => {
  const out = { framesEncoded: 0, encodeMs: 0, packetSendDelayMs: 0 };
  for (const room of window.rooms) for (const pub of room.localParticipant.videoTrackPublications.values()) {
    const report = await pub.track?.getRTCStatsReport();
    report?.forEach((s) => {
      if (s.type !== 'outbound-rtp' || s.kind !== 'video' || !s.framesEncoded) return;
      out.framesEncoded += s.framesEncoded;
      out.encodeMs = 1000 * (s.totalEncodeTime || 0) / s.framesEncoded;
      if (s.packetsSent) out.packetSendDelayMs = 1000 * (s.totalPacketSendDelay || 0) / s.packetsSent;
    });
  }
  return out;
};
window.frameTimes = () => [...window.frames.entries()];
window.frameGaps = () => window.gaps;
window.decodedTimes = () => [...window.decoded.entries()];
window.decodedFrameGaps = () => window.decodedGaps;
window.receiveTimes = () => [...window.received.entries()];
// The size the local camera captures at (the publisher's highest layer).
window.localVideoSize = () => {
  for (const room of window.rooms) for (const pub of room.localParticipant.videoTrackPublications.values()) {
    const { width, height } = pub.track?.mediaStreamTrack.getSettings() || {};
    if (width) return { width, height };
  }
  return null;
};
// What the subscriber decodes; videoMime is the codec it receives,
// announcedMime and announcedCodecs what the room's track info names.
window.inbound = async () => {
  const out = { video: 0, dropped: 0, nacks: 0, retransmitted: 0, packetsLost: 0, jitterBufferMs: 0, jitterTargetMs: 0, processingMs: 0, decodeMs: 0, assemblyMs: 0, interFrameMs: 0, interFrameSdMs: 0, audioSamples: 0, audioPackets: 0, audioEnergy: 0, audioLevel: 0, width: 0, height: 0, tracks: 0, videoMime: '', announcedMime: '', announcedCodecs: [] };
  for (const room of window.rooms) for (const p of room.remoteParticipants.values()) for (const pub of p.trackPublications.values()) {
    if (!pub.track) continue;
    out.tracks++;
    if (pub.kind === 'video') {
      out.announcedMime = pub.mimeType || '';
      out.announcedCodecs = (pub.trackInfo?.codecs || []).map((c) => c.mimeType);
    }
    const report = await pub.track.getRTCStatsReport();
    report?.forEach((s) => {
      if (s.type !== 'inbound-rtp') return;
      if (s.kind === 'video') {
        out.video += s.framesDecoded || 0;
        // Frames the receiver let go undecoded (late ones before a decodable key frame).
        out.dropped += s.framesDropped || 0;
        out.nacks += s.nackCount || 0;
        out.retransmitted += s.retransmittedPacketsReceived || 0;
        out.packetsLost += s.packetsLost || 0;
        // Per frame: the jitter buffer's hold and the delay it aims at (its
        // estimate of the jitter plus decode and render time), the time from
        // a frame's first packet to its decoded picture, the decoding alone,
        // the assembly from its first to its last packet, and the spread of
        // the decoded frames.
        if (s.jitterBufferEmittedCount) {
          out.jitterBufferMs = 1000 * s.jitterBufferDelay / s.jitterBufferEmittedCount;
          out.jitterTargetMs = 1000 * (s.jitterBufferTargetDelay || 0) / s.jitterBufferEmittedCount;
        }
        if (s.framesDecoded) {
          out.processingMs = 1000 * (s.totalProcessingDelay || 0) / s.framesDecoded;
          out.decodeMs = 1000 * (s.totalDecodeTime || 0) / s.framesDecoded;
        }
        if (s.framesAssembledFromMultiplePackets) out.assemblyMs = 1000 * (s.totalAssemblyTime || 0) / s.framesAssembledFromMultiplePackets;
        if (s.framesDecoded > 1 && s.totalInterFrameDelay) {
          const n = s.framesDecoded - 1, mean = s.totalInterFrameDelay / n;
          out.interFrameMs = 1000 * mean;
          out.interFrameSdMs = 1000 * Math.sqrt(Math.max(0, (s.totalSquaredInterFrameDelay || 0) / n - mean * mean));
        }
        out.width = Math.max(out.width, s.frameWidth || 0);
        out.height = Math.max(out.height, s.frameHeight || 0);
        if (s.codecId && report.get(s.codecId)) out.videoMime = report.get(s.codecId).mimeType;
      }
      if (s.kind === 'audio') {
        out.audioSamples += s.totalSamplesReceived || 0;
        out.audioPackets += s.packetsReceived || 0;
        out.audioEnergy += s.totalAudioEnergy || 0;
        out.audioLevel = Math.max(out.audioLevel, s.audioLevel || 0);
      }
    });
  }
  return out;
};
</script></body></html>`;

export async function startPageServer() {
  const lk = await readFile(path.join(path.dirname(require.resolve('livekit-client')), 'livekit-client.umd.js'));
  const server = http.createServer((req, res) => {
    if (req.url.startsWith('/livekit-client.js')) {
      res.writeHead(200, { 'Content-Type': 'text/javascript' });
      return res.end(lk);
    }
    res.writeHead(200, { 'Content-Type': 'text/html' });
    res.end(PAGE);
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return { url: `http://127.0.0.1:${server.address().port}/`, close: () => new Promise((r) => server.close(r)) };
}

export async function launchChromium(spki) {
  const { chromium } = await import('playwright-core');
  const args = [
    '--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync',
    '--no-first-run', '--disable-quic', '--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream',
    '--allow-loopback-in-peer-connection', '--autoplay-policy=no-user-gesture-required',
  ];
  if (spki) args.push('--ignore-certificate-errors-spki-list=' + spki);
  return chromium.launch({ executablePath: process.env.CHROMIUM || '/usr/bin/chromium', headless: true, args });
}

export async function waitFor(fn, { timeout = 20000, interval = 200, what = 'condition' } = {}) {
  const end = Date.now() + timeout;
  let last;
  while (Date.now() < end) {
    last = await fn();
    if (last) return last;
    await new Promise((r) => setTimeout(r, interval));
  }
  throw new Error(`timed out waiting for ${what}`);
}
