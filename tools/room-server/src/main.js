// Starts the room server on loopback ports and prints one JSON line with its
// URLs, API key and secret, the test CA and the recording folder.
import { mkdtempSync, mkdirSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { parseArgs } from 'node:util';
import { RoomServer } from './server.js';
import { keepTestCertificates, makeTestCertificates } from './certs.js';

const { values } = parseArgs({
  options: {
    host: { type: 'string', default: '127.0.0.1' },
    port: { type: 'string', default: '0' },
    'tls-port': { type: 'string', default: '0' },
    dir: { type: 'string' },
    key: { type: 'string', default: process.env.ROOM_SERVER_API_KEY || 'devkey' },
    secret: { type: 'string', default: process.env.ROOM_SERVER_API_SECRET || 'velmora-room-server-test-secret-0001' },
    'ping-interval': { type: 'string', default: '5' },
    'ping-timeout': { type: 'string', default: '15' },
    'refuse-video': { type: 'boolean', default: false },
    // Publisher offers are taken but never answered (a server that hangs).
    'withhold-answers': { type: 'boolean', default: false },
    // Each participant's first N publisher offers are taken but never
    // answered; the later ones are (a server that hangs for a while).
    'withhold-first-answers': { type: 'string', default: '0' },
    // Publishers' retransmissions (RTX) are taken unless --no-rtx; --rtx is
    // kept for callers that still pass it.
    rtx: { type: 'boolean', default: true },
    'no-rtx': { type: 'boolean', default: false },
    'left-hook': { type: 'string' },
    // On stop, report every participant gone this many milliseconds before
    // telling the participants: the order in which a stopping server's
    // reports may reach the service before its clients hear of the stop.
    'stop-report-lead': { type: 'string', default: '' },
    'tls-dir': { type: 'string' },
  },
});

if (!['127.0.0.1', '::1', 'localhost'].includes(values.host)) {
  console.error('room-server: listens on loopback only');
  process.exit(2);
}

// The participant-left report goes to a service on this machine only.
const leftHook = values['left-hook'] || process.env.ROOM_SERVER_LEFT_HOOK || null;
if (leftHook && !['127.0.0.1', 'localhost', '[::1]'].includes(new URL(leftHook).hostname)) {
  console.error('room-server: the left hook must be on loopback');
  process.exit(2);
}

const dir = values.dir ? path.resolve(values.dir) : mkdtempSync(path.join(os.tmpdir(), 'room-server-'));
const recordDir = path.join(dir, 'recordings');
const tlsDir = values['tls-dir'] ? path.resolve(values['tls-dir']) : path.join(dir, 'tls');
mkdirSync(recordDir, { recursive: true });
mkdirSync(tlsDir, { recursive: true, mode: 0o700 });

const tls = values['tls-dir'] ? await keepTestCertificates(tlsDir) : await makeTestCertificates(tlsDir);
const server = new RoomServer({
  apiKey: values.key, apiSecret: values.secret, recordDir, journalFile: path.join(dir, 'journal.jsonl'),
  pingInterval: Number(values['ping-interval']), pingTimeout: Number(values['ping-timeout']), refuseVideo: values['refuse-video'], withholdAnswers: values['withhold-answers'], withholdFirstAnswers: Number(values['withhold-first-answers']), rtx: values.rtx && !values['no-rtx'], leftHook,
  stopReportLeadMs: values['stop-report-lead'] === '' ? null : Number(values['stop-report-lead']),
});
const port = await server.listen(Number(values.port), values.host, null);
const tlsPort = await server.listen(Number(values['tls-port']), values.host, tls);
const host = values.host.includes(':') ? `[${values.host}]` : values.host;

console.log(JSON.stringify({
  url: `ws://${host}:${port}`,
  tlsUrl: `wss://${host}:${tlsPort}`,
  httpUrl: `http://${host}:${port}`,
  httpsUrl: `https://${host}:${tlsPort}`,
  apiKey: values.key,
  apiSecret: values.secret,
  caFile: tls.caFile,
  spki: tls.spki,
  dir,
  recordDir,
  journal: path.join(dir, 'journal.jsonl'),
  pid: process.pid,
}));

let stopping = false;
const stop = async () => {
  if (stopping) return;
  stopping = true;
  await server.close();
  process.exit(0);
};
process.on('SIGTERM', stop);
process.on('SIGINT', stop);
