// The room server's HTTP face: token checks, the validate endpoints (readable
// cross-origin) and the refusal of a bad token at the signalling upgrade.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import https from 'node:https';
import WebSocket from 'ws';
import { startRoomServer, token } from './harness.js';

let server;
before(async () => { server = await startRoomServer(); });
after(async () => { await server.stop(); });

test('validate endpoints', async () => {
  const good = await token(server, 'alice', 'r');
  const bad = await token({ ...server, apiSecret: 'another-secret-another-secret-00' }, 'alice', 'r');
  const cases = [
    ['/rtc/validate', { Authorization: `Bearer ${good}` }, 200, /success/],
    [`/rtc/validate?access_token=${good}`, {}, 200, /success/],
    ['/rtc/validate', { Authorization: `Bearer ${bad}` }, 401, /invalid token/],
    ['/rtc/validate', {}, 401, /required/],
    ['/rtc/v1/validate', { Authorization: `Bearer ${good}` }, 404, /not found/],
  ];
  for (const [path, headers, status, body] of cases) {
    const res = await fetch(server.httpUrl + path, { headers });
    assert.equal(res.status, status, path);
    assert.equal(res.headers.get('access-control-allow-origin'), '*', path);
    const text = await res.text();
    assert.match(text, body, path);
    assert.ok(!text.includes(bad) && !text.includes(good), 'the token is never echoed');
  }
  const pre = await fetch(server.httpUrl + '/rtc/validate', { method: 'OPTIONS', headers: { Origin: 'velmora://app', 'Access-Control-Request-Headers': 'authorization' } });
  assert.equal(pre.status, 204);
  assert.match(pre.headers.get('access-control-allow-headers'), /Authorization/i);
});

test('validate over TLS trusts the test CA', async () => {
  const good = await token(server, 'alice', 'r');
  const ca = readFileSync(server.caFile);
  const status = await new Promise((resolve, reject) => {
    https.get(server.httpsUrl + '/rtc/validate', { ca, headers: { Authorization: `Bearer ${good}` } }, (res) => { res.resume(); resolve(res.statusCode); }).on('error', reject);
  });
  assert.equal(status, 200);
});

test('a bad token is refused at the upgrade with the reason', async () => {
  const bad = await token({ ...server, apiSecret: 'another-secret-another-secret-00' }, 'alice', 'r');
  const res = await new Promise((resolve) => {
    const ws = new WebSocket(`${server.url}/rtc?access_token=${bad}&auto_subscribe=0&protocol=16`);
    ws.on('unexpected-response', (_req, r) => { let body = ''; r.on('data', (d) => { body += d; }); r.on('end', () => resolve({ status: r.statusCode, body })); });
    ws.on('open', () => resolve({ status: 101 }));
    ws.on('error', () => {});
  });
  assert.equal(res.status, 401);
  assert.match(res.body, /invalid token/);
  const journal = readFileSync(server.journal, 'utf8');
  assert.ok(!journal.includes(bad));
});
