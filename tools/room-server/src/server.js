// HTTP and WebSocket front of the room server: the token check, the validate
// endpoints (readable cross-origin) and the signalling upgrade at /rtc.
import http from 'node:http';
import { gunzipSync } from 'node:zlib';
import https from 'node:https';
import { WebSocketServer } from 'ws';
import { TokenVerifier } from 'livekit-server-sdk';
import { DisconnectReason, WrappedJoinRequest, WrappedJoinRequest_Compression, JoinRequest, ClientInfo_SDK } from '@livekit/protocol';
import { Room } from './room.js';
import { Session } from './signal.js';
import { Journal } from './journal.js';

const CORS = {
  'Access-Control-Allow-Origin': '*',
  'Access-Control-Allow-Methods': 'GET, POST, OPTIONS',
  'Access-Control-Allow-Headers': 'Authorization, Content-Type',
  'Access-Control-Max-Age': '600',
};

function tokenFrom(req, url) {
  const auth = req.headers.authorization || '';
  if (/^bearer /i.test(auth)) return auth.slice(7).trim();
  return url.searchParams.get('access_token') || '';
}

const TWIRP_PREFIX = '/twirp/livekit.RoomService/';

// What a client says of itself when it joins: at /rtc in the query's
// parameters, at /rtc/v1 in the wrapped join request of "join_request".
export function clientOf(url) {
  const q = url.searchParams;
  if (!q.has('join_request')) {
    const num = (name) => (q.has(name) ? Number(q.get(name)) : null);
    return { sdk: q.get('sdk'), version: q.get('version'), protocol: num('protocol'), clientProtocol: num('client_protocol'), autoSubscribe: q.get('auto_subscribe') };
  }
  try {
    const b64 = q.get('join_request').replace(/-/g, '+').replace(/_/g, '/');
    const wrapped = WrappedJoinRequest.fromBinary(new Uint8Array(Buffer.from(b64, 'base64')));
    const gzip = wrapped.compression === WrappedJoinRequest_Compression.GZIP;
    if (!gzip && wrapped.compression !== WrappedJoinRequest_Compression.NONE) return { joinRequest: 'unknown compression' };
    const join = JoinRequest.fromBinary(gzip ? new Uint8Array(gunzipSync(wrapped.joinRequest)) : wrapped.joinRequest);
    const info = join.clientInfo;
    return {
      joinRequest: gzip ? 'gzip' : 'plain', sdk: info ? ClientInfo_SDK[info.sdk]?.toLowerCase() : null, version: info?.version ?? null,
      protocol: info?.protocol ?? null, clientProtocol: info?.clientProtocol ?? null,
      autoSubscribe: join.connectionSettings ? (join.connectionSettings.autoSubscribe ? '1' : '0') : null,
    };
  } catch (err) {
    return { joinRequest: 'malformed', error: String(err?.message || err) };
  }
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    req.on('data', (c) => {
      size += c.length;
      if (size > 1 << 20) reject(new Error('body too large'));
      else chunks.push(c);
    });
    req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
    req.on('error', reject);
  });
}

export class RoomServer {
  constructor({ apiKey, apiSecret, recordDir, journalFile, pingInterval = 5, pingTimeout = 15, refuseVideo = false, withholdAnswers = false, withholdFirstAnswers = 0, rtx = true, leftHook = null, stopReportLeadMs = null }) {
    // Publisher video may use RTX, as a LiveKit server takes it from a
    // publisher that offers it (off only with --no-rtx).
    this.rtx = rtx;
    // A room without video codecs: publisher offers get their video m-lines refused (port 0).
    this.refuseVideo = refuseVideo;
    // Publisher offers are journaled and never answered.
    this.withholdAnswers = withholdAnswers;
    // So are each participant's first this many offers.
    this.withholdFirstAnswers = withholdFirstAnswers;
    this.leftHook = leftHook;
    this.stopReportLeadMs = stopReportLeadMs;
    this.pingInterval = pingInterval;
    this.pingTimeout = pingTimeout;
    this.apiKey = apiKey;
    this.verifier = new TokenVerifier(apiKey, apiSecret);
    this.recordDir = recordDir;
    this.journal = new Journal(journalFile);
    this.rooms = new Map();
    this.sessions = new Set();
    this.listeners = [];
    this.wss = new WebSocketServer({ noServer: true, maxPayload: 4 * 1024 * 1024 });
  }

  // Checks a token; gives the claims, or throws an error whose text is the refusal.
  async check(token) {
    if (!token) throw new Error('authorization header or access_token is required');
    let claims;
    try {
      claims = await this.verifier.verify(token);
    } catch (err) {
      throw new Error('invalid token: ' + String(err?.message || err).replace(token, '<token>'));
    }
    if (!claims.video?.roomJoin || !claims.video?.room) throw new Error('permissions denied: no room join grant');
    if (!claims.sub) throw new Error('invalid token: identity is required');
    return claims;
  }

  listen(port, host, tls) {
    const handler = (req, res) => this.onRequest(req, res);
    const server = tls ? https.createServer({ cert: tls.cert, key: tls.key }, handler) : http.createServer(handler);
    server.on('upgrade', (req, socket, head) => this.onUpgrade(req, socket, head));
    this.listeners.push(server);
    return new Promise((resolve, reject) => {
      server.once('error', reject);
      server.listen(port, host, () => resolve(server.address().port));
    });
  }

  async onRequest(req, res) {
    const url = new URL(req.url, 'http://localhost');
    if (req.method === 'OPTIONS') {
      res.writeHead(204, CORS);
      res.end();
      return;
    }
    const reply = (status, text) => {
      res.writeHead(status, { ...CORS, 'Content-Type': 'text/plain; charset=utf-8' });
      res.end(text);
    };
    if (req.method === 'POST' && url.pathname.startsWith(TWIRP_PREFIX)) return this.onRoomService(req, url.pathname.slice(TWIRP_PREFIX.length), res);
    if (req.method !== 'GET') return reply(405, 'method not allowed');
    if (url.pathname === '/' || url.pathname === '/healthz') return reply(200, 'OK');
    if (url.pathname === '/rtc/validate' || url.pathname === '/rtc/validate/') {
      this.journal.write({ event: 'validate', path: url.pathname, authorization: req.headers.authorization ? 'bearer' : 'none' });
      try {
        await this.check(tokenFrom(req, url));
        return reply(200, 'success');
      } catch (err) {
        return reply(401, err.message);
      }
    }
    // Only the two-connection signalling at /rtc is served; a 404 here makes
    // clients fall back to it.
    if (url.pathname.startsWith('/rtc/v1')) return reply(404, 'not found');
    return reply(404, 'not found');
  }

  async onUpgrade(req, socket, head) {
    const url = new URL(req.url, 'http://localhost');
    const refuse = (status, text) => {
      this.journal.write({ event: 'refused', path: url.pathname, status, reason: text, client: clientOf(url) });
      socket.end(`HTTP/1.1 ${status} ${http.STATUS_CODES[status]}\r\nContent-Type: text/plain\r\nContent-Length: ${Buffer.byteLength(text)}\r\nConnection: close\r\n\r\n${text}`);
    };
    // As a server from before the one-connection signalling: nothing at
    // /rtc/v1, so clients fall back to /rtc (the refusal journals what the
    // client said of itself there).
    if (url.pathname !== '/rtc' && url.pathname !== '/rtc/') return refuse(404, 'not found');
    let claims;
    try {
      claims = await this.check(tokenFrom(req, url));
    } catch (err) {
      return refuse(401, err.message);
    }
    this.wss.handleUpgrade(req, socket, head, (ws) => {
      const name = claims.video.room;
      let room = this.rooms.get(name);
      if (!room) {
        room = new Room(name, this.recordDir, this.journal);
        this.rooms.set(name, room);
      }
      const session = new Session(this, ws, room, claims, url.searchParams, { path: url.pathname, ...clientOf(url) });
      this.sessions.add(session);
      session.start();
    });
  }

  // The room service calls moderation uses (Twirp with JSON bodies): remove
  // a participant, change its rights, mute one of its tracks, list a room.
  async onRoomService(req, method, res) {
    const answer = (status, body) => {
      res.writeHead(status, { ...CORS, 'Content-Type': 'application/json' });
      res.end(JSON.stringify(body));
    };
    const fail = (status, code, msg) => answer(status, { code, msg });
    let body;
    try {
      body = JSON.parse(await readBody(req));
    } catch {
      return fail(400, 'malformed', 'the body is not JSON');
    }
    const room = typeof body?.room === 'string' ? body.room : '';
    let claims;
    try {
      claims = await this.verifier.verify(tokenFrom(req, new URL(req.url, 'http://localhost')));
    } catch {
      return fail(401, 'unauthenticated', 'invalid token');
    }
    if (!claims.video?.roomAdmin || (claims.video.room && claims.video.room !== room)) return fail(403, 'permission_denied', 'requires room admin for this room');
    this.journal.write({ event: 'room-service', method, room, identity: body.identity });
    const target = this.rooms.get(room)?.participants.get(String(body.identity ?? ''));
    switch (method) {
      case 'ListParticipants':
        return answer(200, { participants: [...(this.rooms.get(room)?.participants.values() ?? [])].map((p) => p.info().toJson()) });
      case 'RemoveParticipant':
        if (!target) return fail(404, 'not_found', 'participant not found');
        target.session.kick(DisconnectReason.PARTICIPANT_REMOVED);
        return answer(200, {});
      case 'UpdateParticipant':
        if (!target) return fail(404, 'not_found', 'participant not found');
        if (typeof body.metadata === 'string' && body.metadata) target.metadata = body.metadata;
        if (body.attributes && typeof body.attributes === 'object') Object.assign(target.attributes, body.attributes);
        if (body.permission && typeof body.permission === 'object') target.session.updatePermission(body.permission);
        else target.session.announceSelf();
        return answer(200, target.info().toJson());
      case 'MutePublishedTrack': {
        const track = target?.tracks.get(String(body.trackSid ?? ''));
        if (!track) return fail(404, 'not_found', 'track not found');
        target.session.muteTrack(track.sid, body.muted === true);
        return answer(200, { track: track.info.toJson() });
      }
      default:
        return fail(404, 'bad_route', 'no such method');
    }
  }

  sessionClosed(session) {
    this.reportLeft(session);
    this.sessions.delete(session);
    const room = session.room;
    if (room.participants.size === 0 && this.rooms.get(room.name) === room) this.rooms.delete(room.name);
  }

  // Tells the service which participant left which room, as a room server's
  // webhook would; failures are only journalled. Once per session.
  reportLeft(session, stillIn = false) {
    if (!this.leftHook || session.leftReported || (!stillIn && session.room.participants.has(session.identity))) return Promise.resolve();
    session.leftReported = true;
    const body = JSON.stringify({ event: 'participant_left', room: session.room.name, identity: session.identity });
    return fetch(this.leftHook, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body })
      .then((res) => res.arrayBuffer())
      .then(() => {}, (err) => this.journal.write({ event: 'left-hook-failed', error: String(err?.message || err) }));
  }

  // Tells every participant the server is going away, then closes; with a
  // report lead, the service has heard of every leave that long before.
  async close() {
    if (this.stopReportLeadMs !== null) {
      await Promise.all([...this.sessions].map((s) => this.reportLeft(s, true)));
      await new Promise((r) => setTimeout(r, this.stopReportLeadMs));
    }
    for (const s of [...this.sessions]) s.kick(3);
    await Promise.all(this.listeners.map((l) => new Promise((r) => { l.closeAllConnections?.(); l.close(() => r()); })));
  }
}
