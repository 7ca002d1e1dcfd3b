// One signalling session: the WebSocket of one participant, its protobuf
// messages, and the publisher connection it offers.
import { randomBytes } from 'node:crypto';
import { RTCPeerConnection } from 'werift';
import {
  SignalRequest, SignalResponse, JoinResponse, Room as RoomInfo, ServerInfo, ServerInfo_Edition, SessionDescription,
  TrickleRequest, ParticipantUpdate, TrackPublishedResponse, TrackUnpublishedResponse, LeaveRequest, LeaveRequest_Action,
  DisconnectReason, Pong, Codec, MuteTrackRequest, RequestResponse, RequestResponse_Reason, ParticipantPermission,
} from '@livekit/protocol';
import { peerConfig, PublishedTrack, Participant } from './room.js';

export const SERVER_VERSION = '1.9.0';
export const PROTOCOL_VERSION = 16;

// mid → msid track id of each m-section of an offer.
function msidByMid(sdp) {
  const map = new Map();
  let mid = null;
  let msid = null;
  const flush = () => { if (mid !== null && msid) map.set(mid, msid); };
  for (const line of sdp.split(/\r?\n/)) {
    if (line.startsWith('m=')) { flush(); mid = null; msid = null; }
    else if (line.startsWith('a=mid:')) mid = line.slice(6).trim();
    else if (line.startsWith('a=msid:')) msid = line.slice(7).trim().split(' ')[1] || null;
  }
  flush();
  return map;
}

// The answer with every video m-section refused as libwebrtc refuses one:
// port 0, out of the bundle, with ICE credentials of its own (and the
// answer's fingerprint and role), inactive.
export function refuseVideo(sdp) {
  const lines = sdp.split(/\r?\n/).filter((l) => l !== '');
  const fingerprint = lines.find((l) => l.startsWith('a=fingerprint:'));
  const setup = lines.find((l) => l.startsWith('a=setup:'));
  const refused = [];
  const out = [];
  let section = null; // the video section being refused
  const close = () => {
    if (!section) return;
    if (section.mid !== null) refused.push(section.mid);
    const ufrag = randomBytes(3).toString('hex');
    out.push(`a=ice-ufrag:${ufrag}`, `a=ice-pwd:${randomBytes(12).toString('hex')}`, 'a=ice-options:trickle');
    if (fingerprint) out.push(fingerprint);
    if (setup) out.push(setup);
    if (section.mid !== null) out.push(`a=mid:${section.mid}`);
    out.push('a=inactive', 'a=rtcp-mux', ...section.codecs);
    section = null;
  };
  for (const line of lines) {
    if (line.startsWith('m=')) {
      close();
      if (line.startsWith('m=video ')) {
        section = { mid: null, codecs: [] };
        out.push(line.replace(/^m=video \d+ /, 'm=video 0 '), 'c=IN IP4 0.0.0.0');
        continue;
      }
      out.push(line);
      continue;
    }
    if (!section) { out.push(line); continue; }
    if (line.startsWith('a=mid:')) section.mid = line.slice(6).trim();
    else if (line.startsWith('a=rtpmap:') || line.startsWith('a=fmtp:')) section.codecs.push(line);
  }
  close();
  return out.map((l) => (l.startsWith('a=group:BUNDLE') ? ['a=group:BUNDLE', ...l.slice(15).split(' ').filter((m) => m && !refused.includes(m))].join(' ') : l)).join('\r\n') + '\r\n';
}

// werift takes a receiver's NACK and PLI support from its codec with the
// lowest payload type, which is an RTX one when the publisher numbered it
// below the media (webrtcbin does): the media codecs come first.
function mediaCodecsFirst(receiver) {
  Object.defineProperty(receiver, 'codecArray', {
    get() {
      const all = Object.values(this.codecs).sort((a, b) => a.payloadType - b.payloadType);
      const rtx = (c) => /\/rtx$/i.test(c.mimeType);
      return [...all.filter((c) => !rtx(c)), ...all.filter(rtx)];
    },
  });
}

// mids whose m-section no longer sends (the track was removed).
function stoppedMids(sdp) {
  const out = new Set();
  let mid = null;
  let stopped = false;
  const flush = () => { if (mid !== null && stopped) out.add(mid); };
  for (const line of sdp.split(/\r?\n/)) {
    if (line.startsWith('m=')) { flush(); mid = null; stopped = line.split(' ')[1] === '0'; }
    else if (line.startsWith('a=mid:')) mid = line.slice(6).trim();
    else if (line === 'a=inactive' || line === 'a=recvonly') stopped = true;
  }
  flush();
  return out;
}

export class Session {
  constructor(server, ws, room, claims, query, client = {}) {
    this.server = server;
    this.ws = ws;
    this.room = room;
    this.journal = room.journal;
    this.open = true;
    this.client = client;
    this.participant = new Participant(room, this, claims, query.get('auto_subscribe') !== '0' && query.get('auto_subscribe') !== 'false');
    // Track ids of the publisher offers' m-sections: from their msid lines,
    // and from the offers' mid-to-track maps.
    this.msidByMid = new Map();
    this.midMap = new Map();
    // Publisher offers left unanswered so far (--withhold-first-answers).
    this.withheldOffers = 0;
    this.pingTimer = null;
    ws.on('message', (data, isBinary) => this.onMessage(data, isBinary));
    ws.on('close', () => this.onClose());
    ws.on('error', () => this.onClose());
  }

  get identity() { return this.participant.identity; }

  send(kase, value) {
    if (!this.open) return;
    this.journal.write({ participant: this.identity, dir: 'out', type: kase, ...summary(kase, value) });
    this.ws.send(new SignalResponse({ message: { case: kase, value } }).toBinary());
  }

  start() {
    const p = this.participant;
    const old = this.room.participants.get(p.identity);
    if (old) old.session.kick(DisconnectReason.DUPLICATE_IDENTITY);
    this.room.participants.set(p.identity, p);
    this.journal.write({ event: 'join', participant: p.identity, sid: p.sid, room: this.room.name, autoSubscribe: p.autoSubscribe, client: this.client });
    this.send('join', new JoinResponse({
      room: new RoomInfo({
        sid: this.room.sid, name: this.room.name, emptyTimeout: 300, creationTime: BigInt(Math.floor(this.room.createdAt / 1000)),
        creationTimeMs: BigInt(this.room.createdAt), numParticipants: this.room.participants.size,
        enabledCodecs: [new Codec({ mime: 'video/H264' }), new Codec({ mime: 'video/VP8' }), new Codec({ mime: 'audio/opus' })],
      }),
      participant: p.info(),
      otherParticipants: this.room.others(p).map((o) => o.info()),
      serverVersion: SERVER_VERSION,
      subscriberPrimary: false,
      pingTimeout: this.server.pingTimeout,
      pingInterval: this.server.pingInterval,
      serverInfo: new ServerInfo({ edition: ServerInfo_Edition.Standard, version: SERVER_VERSION, protocol: PROTOCOL_VERSION, nodeId: 'local' }),
      enabledPublishCodecs: [new Codec({ mime: 'video/H264' }), new Codec({ mime: 'video/VP8' }), new Codec({ mime: 'audio/opus' })],
    }));
    this.room.broadcastUpdate(p);
    if (p.autoSubscribe) for (const o of this.room.others(p)) for (const t of o.tracks.values()) p.subscribe(t);
    this.room.startBeats();
    this.room.sendSpeakersTo(p);
    this.armPingTimeout();
  }

  armPingTimeout() {
    clearTimeout(this.pingTimer);
    this.pingTimer = setTimeout(() => {
      this.journal.write({ event: 'ping-timeout', participant: this.identity });
      this.close(DisconnectReason.CONNECTION_TIMEOUT);
    }, this.server.pingTimeout * 1000);
  }

  kick(reason) {
    this.send('leave', new LeaveRequest({ canReconnect: false, reason, action: LeaveRequest_Action.DISCONNECT }));
    this.close(reason);
  }

  close(reason) {
    if (!this.open) return;
    this.open = false;
    clearTimeout(this.pingTimer);
    this.journal.write({ event: 'leave', participant: this.identity, reason: DisconnectReason[reason] ?? String(reason) });
    this.room.leave(this.participant);
    try { this.ws.close(); } catch { /* already closed */ }
    this.server.sessionClosed(this);
  }

  onClose() {
    this.close(DisconnectReason.SIGNAL_CLOSE);
  }

  sendUpdate(infos) { this.send('update', new ParticipantUpdate({ participants: infos })); }

  // The participant's own record changed (metadata, attributes or rights):
  // it and everyone else hear the new version.
  announceSelf() {
    this.room.broadcastUpdate(this.participant);
    this.sendUpdate([this.participant.info()]);
  }

  // A track muted by the room service: its owner is told to mute it.
  muteTrack(sid, muted) {
    const t = this.participant.tracks.get(sid);
    if (!t) return;
    t.info.muted = muted;
    this.send('mute', new MuteTrackRequest({ sid, muted }));
    this.room.broadcastUpdate(this.participant);
  }

  // New rights from the room service (a whole permission record, its
  // absent fields false as in its JSON form); a participant that may no
  // longer publish loses its tracks.
  updatePermission(json) {
    const p = this.participant;
    const permission = ParticipantPermission.fromJson(json, { ignoreUnknownFields: true });
    p.grant.canPublish = permission.canPublish;
    p.grant.canSubscribe = permission.canSubscribe;
    p.grant.canPublishData = permission.canPublishData;
    if (!p.canPublish()) for (const sid of [...p.tracks.keys()]) this.room.unpublish(p, sid);
    if (!p.canSubscribe()) for (const sid of [...p.subscribed.keys()]) p.unsubscribe(sid);
    this.journal.write({ event: 'permission', participant: p.identity, canPublish: p.canPublish(), canSubscribe: p.canSubscribe() });
    this.announceSelf();
  }
  sendOffer(sdp, id) { this.send('offer', new SessionDescription({ type: 'offer', sdp, id })); }
  sendTrackUnpublished(sid) { this.send('trackUnpublished', new TrackUnpublishedResponse({ trackSid: sid })); }

  sendTrickle(candidate, target) {
    const init = typeof candidate.toJSON === 'function' ? candidate.toJSON() : candidate;
    this.send('trickle', new TrickleRequest({ candidateInit: JSON.stringify(init), target }));
  }

  onMessage(data, isBinary) {
    if (!this.open) return;
    let req;
    try {
      req = isBinary ? SignalRequest.fromBinary(new Uint8Array(data)) : SignalRequest.fromJsonString(data.toString());
    } catch (err) {
      this.journal.write({ participant: this.identity, dir: 'in', type: 'undecodable', error: String(err?.message || err) });
      return;
    }
    const { case: kase, value } = req.message;
    this.journal.write({ participant: this.identity, dir: 'in', type: kase, ...summary(kase, value) });
    // One message at a time, in order: a candidate that follows an offer
    // waits until the offer was applied instead of reaching a connection
    // without its remote description.
    this.queue = (this.queue || Promise.resolve()).then(() => this.handle(kase, value)).catch((err) => {
      this.journal.write({ event: 'error', participant: this.identity, where: kase, error: String(err?.message || err) });
    });
  }

  async handle(kase, value) {
    const p = this.participant;
    switch (kase) {
      case 'offer': return this.onPublisherOffer(value);
      case 'answer': return p.onSubscriberAnswer(value.sdp);
      case 'trickle': {
        const pc = value.target === 1 ? p.subscriber : p.publisher;
        if (!pc || !value.candidateInit) return;
        const init = JSON.parse(value.candidateInit);
        if (init.candidate) await pc.addIceCandidate(init);
        return;
      }
      case 'addTrack': {
        if (!p.canPublish()) return;
        const info = p.addTrack(value);
        this.send('trackPublished', new TrackPublishedResponse({ cid: value.cid, track: info }));
        return;
      }
      case 'mute': {
        const t = p.tracks.get(value.sid);
        if (!t) return;
        t.info.muted = value.muted;
        this.room.broadcastUpdate(p);
        for (const o of this.room.others(p)) if (o.subscribed.has(value.sid)) o.session.send('mute', new MuteTrackRequest({ sid: value.sid, muted: value.muted }));
        return;
      }
      case 'subscription': {
        const sids = [...value.trackSids, ...value.participantTracks.flatMap((pt) => pt.trackSids)];
        for (const sid of sids) {
          if (value.subscribe) { const t = this.room.findTrack(sid); if (t) p.subscribe(t); }
          else p.unsubscribe(sid);
        }
        return;
      }
      case 'updateMetadata': {
        if (!p.canUpdateMetadata()) {
          this.send('requestResponse', new RequestResponse({ requestId: value.requestId, reason: RequestResponse_Reason.NOT_ALLOWED, message: 'does not have permission to update own metadata' }));
          return;
        }
        p.updateMetadata(value);
        this.announceSelf();
        this.send('requestResponse', new RequestResponse({ requestId: value.requestId, reason: RequestResponse_Reason.OK }));
        return;
      }
      case 'leave':
        this.close(DisconnectReason.CLIENT_INITIATED);
        return;
      case 'ping':
        this.armPingTimeout();
        this.send('pong', value);
        return;
      case 'pingReq':
        this.armPingTimeout();
        this.send('pongResp', new Pong({ lastPingTimestamp: value.timestamp, timestamp: BigInt(Date.now()) }));
        return;
      case 'subscriptionPermission':
        // Who may subscribe to this participant's tracks: every participant
        // is allowed here, so the record is only journalled.
        return;
      default:
        return;
    }
  }

  async onPublisherOffer(desc) {
    if (this.server.withholdAnswers) return;
    if (this.withheldOffers < this.server.withholdFirstAnswers) {
      this.withheldOffers++;
      return;
    }
    const p = this.participant;
    if (!p.publisher) {
      const pc = new RTCPeerConnection(peerConfig({ publisher: true, rtx: this.server.rtx }));
      p.publisher = pc;
      p.startBandwidthFeedback();
      pc.onIceCandidate.subscribe((c) => { if (c) this.sendTrickle(c, 0); });
      pc.onTransceiverAdded.subscribe((transceiver) => {
        mediaCodecsFirst(transceiver.receiver);
        transceiver.onTrack.subscribe((track) => this.onPublisherTrack(track, transceiver));
      });
      pc.onDataChannel.subscribe(() => {});
    }
    for (const [mid, cid] of msidByMid(desc.sdp)) this.msidByMid.set(mid, cid);
    if (desc.midToTrackId) for (const [mid, cid] of Object.entries(desc.midToTrackId)) this.midMap.set(mid, cid);
    for (const mid of stoppedMids(desc.sdp)) {
      for (const t of [...p.tracks.values()]) if (t.mid === mid) this.room.unpublish(p, t.sid);
    }
    await p.publisher.setRemoteDescription({ type: 'offer', sdp: desc.sdp });
    const answer = await p.publisher.createAnswer();
    await p.publisher.setLocalDescription(answer);
    let sdp = p.publisher.localDescription.sdp;
    const audioLevel = /a=extmap:(\d+)(?:\/\w+)? urn:ietf:params:rtp-hdrext:ssrc-audio-level/.exec(sdp);
    p.audioLevelExtId = audioLevel ? Number(audioLevel[1]) : 0;
    if (this.server.refuseVideo) sdp = refuseVideo(sdp);
    this.send('answer', new SessionDescription({ type: 'answer', sdp, id: desc.id }));
  }

  onPublisherTrack(track, transceiver) {
    const p = this.participant;
    const mid = transceiver.mid;
    let published = [...p.tracks.values(), ...(this.readying || [])].find((t) => t.mid === mid && t.transceiver === transceiver);
    if (!published) {
      const msid = this.msidByMid.get(mid) || transceiver.receiver.remoteTrackId;
      const info = p.takePendingTrack([msid, this.midMap.get(mid)], transceiver.kind);
      if (!info) {
        this.journal.write({ event: 'error', participant: p.identity, where: 'track', error: `no published track for mid ${mid}` });
        return;
      }
      info.mid = mid;
      published = new PublishedTrack(this.room, p, info);
      published.mid = mid;
      this.readying = [...(this.readying || []), published];
      // The track is announced once its first packet arrived, so that
      // subscribers get its codec.
      const sub = track.onReceiveRtp.subscribe(() => {
        sub.unSubscribe();
        this.readying = this.readying.filter((t) => t !== published);
        if (!published.codec && track.codec) published.setCodec(track.codec);
        if (this.open && !p.tracks.has(published.sid)) this.room.trackReady(p, published);
      });
    }
    published.attachLayer(track, transceiver);
  }
}

// The layout of an SDP text: its m-sections (kind and mid), the mids of the
// bundle group and the mids of the sections with port 0.
function sdpShape(sdp) {
  const sections = [];
  let bundle = [];
  for (const line of sdp.split(/\r?\n/)) {
    if (line.startsWith('a=group:BUNDLE')) bundle = line.slice(14).trim().split(' ').filter(Boolean);
    else if (line.startsWith('m=')) sections.push({ kind: line.slice(2).split(' ')[0], port: line.split(' ')[1], mid: null });
    else if (line.startsWith('a=mid:') && sections.length) sections[sections.length - 1].mid = line.slice(6).trim();
  }
  return {
    sections: sections.map((m) => `${m.kind}:${m.mid}`),
    bundle,
    rejected: sections.filter((m) => m.port === '0').map((m) => m.mid),
  };
}

function summary(kase, v) {
  if (!v) return {};
  switch (kase) {
    case 'offer': case 'answer': return { sdpType: v.type, id: v.id, sdpBytes: v.sdp?.length ?? 0, ...sdpShape(v.sdp || '') };
    case 'trickle': return { target: v.target };
    case 'addTrack': return { cid: v.cid, name: v.name, trackType: v.type, source: v.source, width: v.width, height: v.height, stereo: v.stereo, disableDtx: v.disableDtx };
    case 'trackPublished': return { cid: v.cid, sid: v.track?.sid, name: v.track?.name };
    case 'trackUnpublished': return { sid: v.trackSid };
    case 'mute': return { sid: v.sid, muted: v.muted };
    case 'updateMetadata': return { attributes: v.attributes };
    case 'subscription': return { subscribe: v.subscribe, tracks: v.trackSids };
    case 'leave': return { reason: DisconnectReason[v.reason] ?? v.reason, action: v.action };
    case 'speakersChanged': return { speakers: v.speakers.map((i) => ({ sid: i.sid, active: i.active })) };
    case 'requestResponse': return { requestId: v.requestId, reason: v.reason };
    case 'ping': return { timestamp: v };
    case 'pingReq': return { timestamp: v.timestamp, rtt: v.rtt };
    case 'subscriptionPermission': return { allParticipants: v.allParticipants, trackPermissions: v.trackPermissions.length };
    case 'update': return { participants: v.participants.map((i) => ({ identity: i.identity, state: i.state, tracks: i.tracks.length })) };
    case 'join': return { sid: v.participant?.sid, others: v.otherParticipants?.length ?? 0 };
    default: return {};
  }
}
