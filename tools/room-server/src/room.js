// Rooms, participants and their published tracks. Each published track is
// forwarded RTP packet by RTP packet (no decoding) to every participant that
// subscribes to it, and recorded.
import { randomBytes } from 'node:crypto';
import path from 'node:path';
import {
  MediaStreamTrack, RTCPeerConnection, RTCRtpCodecParameters,
  useSdesMid, useSdesRTPStreamId, useRepairedRtpStreamId, useTransportWideCC, useAbsSendTime, useAudioLevelIndication,
  useNACK, usePLI, useFIR, useREMB, useTWCC, RtcpPayloadSpecificFeedback, ReceiverEstimatedMaxBitrate,
} from 'werift';
import {
  ParticipantInfo, ParticipantInfo_State, ParticipantPermission, TrackInfo, TrackType, SimulcastCodecInfo, VideoLayer, VideoQuality,
  SpeakersChanged, SpeakerInfo, ConnectionQualityUpdate, ConnectionQualityInfo, ConnectionQuality,
} from '@livekit/protocol';
import { codecKind, isKeyframe } from './codecs.js';
import { makeRecorder } from './recorder.js';

export function newSid(prefix) {
  return prefix + randomBytes(6).toString('hex');
}

function safeName(s) {
  return String(s || '').replace(/[^A-Za-z0-9._-]/g, '_').slice(0, 80) || '_';
}

const RID_RANK = { q: 1, h: 2, f: 3 };

// Audio at or above -50 dBov is speech; a speaker stays active for a short
// hold after the last loud packet. Speakers and connection qualities go out
// on their own beats.
const SPEAKING_LEVEL = 50;
const SPEAKING_HOLD_MS = 400;
const SPEAKERS_BEAT_MS = 100;
const QUALITY_BEAT_MS = 2000;

// What the REMB feedback to publishers states, and how often it goes out.
const REMB_BITRATE = 20_000_000;
const REMB_INTERVAL_MS = 500;
function ridRank(rid) {
  return rid ? (RID_RANK[rid] ?? 0) : 4;
}

// The publisher connection answers without transport-wide feedback: the
// publisher then estimates its bandwidth from the REMB messages the room
// sends (see Participant.sendBandwidthFeedback) instead of from
// per-packet reports this server does not give.
export function peerConfig({ publisher = false, rtx = false } = {}) {
  const twcc = publisher ? [] : [useTWCC()];
  const rtcpFeedback = () => [useNACK(), usePLI(), useFIR(), useREMB(), ...twcc];
  const twccExtension = publisher ? [] : [useTransportWideCC()];
  return {
    codecs: {
      audio: [new RTCRtpCodecParameters({ mimeType: 'audio/opus', clockRate: 48000, channels: 2, payloadType: 111,
        parameters: 'minptime=10;useinbandfec=1', rtcpFeedback: twcc })],
      video: [
        new RTCRtpCodecParameters({ mimeType: 'video/H264', clockRate: 90000, payloadType: 102,
          parameters: 'level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f', rtcpFeedback: rtcpFeedback() }),
        new RTCRtpCodecParameters({ mimeType: 'video/H264', clockRate: 90000, payloadType: 104,
          parameters: 'level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f', rtcpFeedback: rtcpFeedback() }),
        new RTCRtpCodecParameters({ mimeType: 'video/H264', clockRate: 90000, payloadType: 106,
          parameters: 'level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=640c1f', rtcpFeedback: rtcpFeedback() }),
        new RTCRtpCodecParameters({ mimeType: 'video/VP8', clockRate: 90000, payloadType: 96, rtcpFeedback: rtcpFeedback() }),
        // With rtx, publishers retransmit lost video packets on their RTX streams.
        ...(publisher && rtx ? [[102, 103], [104, 105], [106, 107], [96, 97]].map(([apt, payloadType]) =>
          new RTCRtpCodecParameters({ mimeType: 'video/rtx', clockRate: 90000, payloadType, parameters: `apt=${apt}` })) : []),
      ],
    },
    headerExtensions: {
      audio: [useSdesMid(), ...twccExtension, ...(publisher ? [useAudioLevelIndication()] : [])],
      video: [useSdesMid(), useSdesRTPStreamId(), useRepairedRtpStreamId(), ...twccExtension, useAbsSendTime()],
    },
    iceUseIpv6: false,
    iceUseTcp: false,
    iceAdditionalHostAddresses: ['127.0.0.1'],
  };
}

// Whether RTP sequence number seq comes before highest, across the 16-bit wrap.
export function seqBehind(seq, highest) {
  const ahead = (seq - highest) & 0xffff;
  return ahead !== 0 && ahead >= 0x8000;
}

// A track one participant publishes: its layers (one per simulcast rid), the
// layer being forwarded, and the subscriptions fed from it.
export class PublishedTrack {
  constructor(room, owner, info) {
    this.room = room;
    this.owner = owner;
    this.info = info;
    this.sid = info.sid;
    this.layers = new Map();
    this.current = undefined;
    this.wanted = undefined;
    this.lastPli = 0;
    this.pliTimer = null;
    this.pliLayer = undefined;
    this.closed = false;
    this.subscriptions = new Set();
    this.codec = null;
    this.kind = 'other';
    this.recorder = null;
    this.transceiver = null;
    this.receivedPackets = 0;
    // The audio levels the publisher's packets carried: how many packets had
    // one, how many said voice, and the loudest, quietest and last (-dBov).
    this.levels = { packets: 0, voice: 0, loudest: null, quietest: null, last: null };
    // Packets that came in behind a later one: on loopback, the ones the
    // publisher sent again after a loss was reported to it.
    this.repairedPackets = 0;
  }

  attachLayer(track, transceiver) {
    this.transceiver = transceiver;
    if (!this.codec && track.codec) this.setCodec(track.codec);
    const layer = { rid: track.rid, track, lastAt: 0, ssrc: undefined, highestSeq: undefined };
    this.layers.set(track.rid ?? '', layer);
    track.onReceiveRtp.subscribe((rtp) => this.onRtp(layer, rtp));
  }

  // The codec the publisher connection negotiated, which may differ from the
  // one the client asked for: the track info carries what is actually sent.
  setCodec(codec) {
    this.codec = codec;
    this.kind = codecKind(codec.mimeType);
    const mime = codec.mimeType;
    this.info.mimeType = mime;
    const asked = this.info.codecs.find((c) => c.mimeType.toLowerCase() === mime.toLowerCase()) || this.info.codecs[0];
    if (asked) {
      asked.mimeType = mime;
      this.info.codecs = [asked];
    }
    if (this.room.recordDir && !this.recorder) {
      const base = path.join(this.room.recordDir, `${safeName(this.owner.identity)}-${safeName(this.info.name || this.sid)}`);
      this.recorder = makeRecorder(this.kind, base);
      if (this.recorder) this.room.journal.write({ event: 'recording', participant: this.owner.identity, track: this.sid, file: path.basename(this.recorder.file) });
    }
  }

  // At most one picture-loss request per 300 ms; one asked for sooner is sent
  // when that time is up rather than lost (a subscriber that connects just
  // after a request would otherwise wait for the next key frame on its own).
  requestKeyframe(layer) {
    if (!this.transceiver || !layer || layer.ssrc === undefined) return;
    const wait = this.lastPli + 300 - Date.now();
    if (wait > 0) {
      this.pliLayer = layer;
      if (!this.pliTimer) {
        this.pliTimer = setTimeout(() => {
          this.pliTimer = null;
          if (!this.closed) this.requestKeyframe(this.pliLayer);
        }, wait);
        this.pliTimer.unref?.();
      }
      return;
    }
    this.lastPli = Date.now();
    this.transceiver.receiver.sendRtcpPLI(layer.ssrc).catch(() => {});
  }

  bestActiveLayer(now) {
    let best;
    for (const l of this.layers.values()) {
      if (now - l.lastAt > 1000) continue;
      if (!best || ridRank(l.rid) > ridRank(best.rid)) best = l;
    }
    return best;
  }

  onRtp(layer, rtp) {
    if (!this.codec && layer.track.codec) this.setCodec(layer.track.codec);
    const now = Date.now();
    if (this.info.type === TrackType.AUDIO) this.noteAudioLevel(rtp, now);
    layer.lastAt = now;
    const newStream = layer.ssrc !== rtp.header.ssrc;
    layer.ssrc = rtp.header.ssrc;
    const seq = rtp.header.sequenceNumber;
    if (newStream || layer.highestSeq === undefined || !seqBehind(seq, layer.highestSeq)) layer.highestSeq = seq;
    else this.repairedPackets++;
    // A new stream hears about the bandwidth at once, while the publisher
    // still takes the first estimates as its starting rate.
    if (newStream && this.info.type === TrackType.VIDEO) this.owner.sendBandwidthFeedback();
    this.receivedPackets++;
    const best = this.bestActiveLayer(now);
    if (best && best !== this.current) {
      // Switch layers only at a keyframe of the new one, so subscribers never
      // get a stream they cannot decode.
      if (layer === best && isKeyframe(this.kind, rtp.payload)) {
        const switching = this.current !== undefined;
        this.current = layer;
        if (switching) for (const s of this.subscriptions) s.sender.replaceRTP(rtp.header);
      } else {
        this.requestKeyframe(best);
      }
    }
    if (layer !== this.current) return;
    if (this.recorder) this.recorder.push(rtp);
    if (this.subscriptions.size === 0) return;
    for (const s of this.subscriptions) {
      const out = rtp.clone();
      // The publisher's extension ids mean nothing on the subscriber's connection.
      out.header.extensions = [];
      s.sender.sendRtp(out).catch(() => {});
    }
  }

  // The publisher's audio level (RFC 6464: 0 loudest to 127 silent, in
  // -dBov) from the negotiated header extension; the room turns it into
  // active speakers.
  noteAudioLevel(rtp, now) {
    const id = this.owner.audioLevelExtId;
    if (!id) return;
    const ext = rtp.header.extensions?.find((e) => e.id === id);
    if (!ext?.payload?.length) return;
    const level = ext.payload[0] & 0x7f;
    const voice = (ext.payload[0] & 0x80) !== 0;
    const l = this.levels;
    l.packets++;
    if (voice) l.voice++;
    l.loudest = Math.min(l.loudest ?? 127, level);
    l.quietest = Math.max(l.quietest ?? 0, level);
    l.last = level;
    if (level <= SPEAKING_LEVEL) {
      this.loudAt = now;
      this.loudLevel = level;
    }
  }

  close() {
    this.closed = true;
    if (this.pliTimer) clearTimeout(this.pliTimer);
    this.pliTimer = null;
    for (const s of [...this.subscriptions]) s.subscriber.unsubscribe(this.sid, false);
    if (this.recorder) this.recorder.close();
    this.recorder = null;
  }
}

export class Participant {
  constructor(room, session, claims, autoSubscribe) {
    this.room = room;
    this.session = session;
    this.sid = newSid('PA_');
    this.identity = claims.sub;
    this.name = claims.name || '';
    this.metadata = claims.metadata || '';
    this.attributes = { ...(claims.attributes || {}) };
    this.grant = { ...(claims.video || {}) };
    this.audioLevelExtId = 0;
    this.autoSubscribe = autoSubscribe;
    this.joinedAt = Date.now();
    this.version = 1;
    this.pendingTracks = new Map();
    this.tracks = new Map();
    this.publisher = null;
    this.subscriber = null;
    this.subscribed = new Map();
    this.subNegotiating = false;
    this.subNeedsOffer = false;
    this.subOfferId = 0;
    this.feedbackTimer = null;
  }

  canPublish() { return this.grant.canPublish !== false; }
  // Whether any audio track of this participant was loud just now, and how loud.
  speaking(now) {
    let best = null;
    for (const t of this.tracks.values()) {
      if (t.info.type !== TrackType.AUDIO || t.info.muted || !t.loudAt || now - t.loudAt > SPEAKING_HOLD_MS) continue;
      if (best === null || t.loudLevel < best) best = t.loudLevel;
    }
    return best === null ? null : Math.max(0, Math.min(1, 1 - best / 127));
  }
  canSubscribe() { return this.grant.canSubscribe !== false; }
  canUpdateMetadata() { return this.grant.canUpdateOwnMetadata === true; }

  // UpdateParticipantMetadata: name and metadata replaced when given,
  // attributes merged (an empty value removes the key).
  updateMetadata(req) {
    if (req.name) this.name = req.name;
    if (req.metadata) this.metadata = req.metadata;
    for (const [key, value] of Object.entries(req.attributes || {})) {
      if (value === '') delete this.attributes[key];
      else this.attributes[key] = value;
    }
  }

  info() {
    return new ParticipantInfo({
      sid: this.sid,
      identity: this.identity,
      name: this.name,
      metadata: this.metadata,
      attributes: { ...this.attributes },
      state: ParticipantInfo_State.ACTIVE,
      tracks: [...this.tracks.values()].map((t) => t.info),
      joinedAt: BigInt(Math.floor(this.joinedAt / 1000)),
      joinedAtMs: BigInt(this.joinedAt),
      version: this.version,
      permission: new ParticipantPermission({
        canSubscribe: this.canSubscribe(), canPublish: this.canPublish(), canPublishData: this.grant.canPublishData !== false,
        canUpdateMetadata: this.canUpdateMetadata(),
      }),
      isPublisher: this.tracks.size > 0,
    });
  }

  // AddTrackRequest → TrackInfo kept until the media arrives on the publisher connection.
  addTrack(req) {
    const sid = newSid('TR_');
    const codecs = (req.simulcastCodecs || []).map((c) => new SimulcastCodecInfo({ mimeType: mimeFromCodec(c.codec, req.type), cid: c.cid || req.cid, layers: c.layers }));
    const info = new TrackInfo({
      sid, type: req.type, name: req.name, muted: req.muted, width: req.width, height: req.height,
      simulcast: (req.layers || []).length > 1, disableDtx: req.disableDtx, source: req.source,
      layers: (req.layers || []).length ? req.layers : (req.type === TrackType.VIDEO ? [new VideoLayer({ quality: VideoQuality.HIGH, width: req.width, height: req.height })] : []),
      mimeType: codecs[0]?.mimeType || (req.type === TrackType.AUDIO ? 'audio/opus' : ''),
      codecs, stereo: req.stereo, disableRed: req.disableRed, stream: req.stream,
    });
    this.pendingTracks.set(req.cid, info);
    return info;
  }

  // Match a transceiver of the publisher connection to a pending track, as a
  // LiveKit server does: by the track id of the offer's msid (the track's
  // cid), then by the offer's mid-to-track map, then the oldest pending track
  // of the same kind. A cid may also name one of a track's simulcast codecs.
  takePendingTrack(cids, kind) {
    for (const cid of cids) {
      if (!cid) continue;
      if (this.pendingTracks.has(cid)) {
        const info = this.pendingTracks.get(cid);
        this.pendingTracks.delete(cid);
        return info;
      }
      for (const [k, info] of this.pendingTracks) {
        if (info.codecs.some((c) => c.cid === cid)) { this.pendingTracks.delete(k); return info; }
      }
    }
    const type = kind === 'audio' ? TrackType.AUDIO : TrackType.VIDEO;
    for (const [k, info] of this.pendingTracks) {
      if (info.type === type) { this.pendingTracks.delete(k); return info; }
    }
    return null;
  }

  // Receiver-side bandwidth feedback for the publisher connection: a REMB
  // naming every video stream received on it. Loopback has no bottleneck to
  // estimate, so the figure is the link's capacity and the publisher sends
  // every simulcast layer it is configured for.
  sendBandwidthFeedback() {
    const ssrcs = [];
    let receiver;
    for (const t of [...this.tracks.values(), ...(this.session.readying || [])]) {
      if (t.info.type !== TrackType.VIDEO || !t.transceiver) continue;
      receiver = receiver || t.transceiver.receiver;
      for (const l of t.layers.values()) if (l.ssrc !== undefined && !ssrcs.includes(l.ssrc)) ssrcs.push(l.ssrc);
    }
    if (!receiver || !ssrcs.length || receiver.stopped) return;
    let exp = 0;
    while (Math.floor(REMB_BITRATE / 2 ** exp) > 0x3ffff) exp++;
    const remb = new ReceiverEstimatedMaxBitrate({
      senderSsrc: receiver.rtcpSsrc, mediaSsrc: 0, ssrcNum: ssrcs.length,
      brExp: exp, brMantissa: Math.floor(REMB_BITRATE / 2 ** exp), ssrcFeedbacks: ssrcs,
    });
    receiver.dtlsTransport.sendRtcp([new RtcpPayloadSpecificFeedback({ feedback: remb })]).catch(() => {});
  }

  startBandwidthFeedback() {
    if (this.feedbackTimer) return;
    this.feedbackTimer = setInterval(() => this.sendBandwidthFeedback(), REMB_INTERVAL_MS);
  }

  subscribe(track) {
    if (this.subscribed.has(track.sid) || track.owner === this || !this.canSubscribe()) return;
    const pc = this.ensureSubscriber();
    const local = new MediaStreamTrack({ kind: track.kind === 'opus' ? 'audio' : (track.info.type === TrackType.AUDIO ? 'audio' : 'video') });
    const transceiver = pc.addTransceiver(local, { direction: 'sendonly' });
    transceiver.sender.trackId = track.sid;
    transceiver.sender.streamId = `${track.owner.sid}|${track.sid}`;
    if (track.codec) {
      const same = pc.config.codecs[local.kind].filter((c) => c.mimeType.toLowerCase() === track.codec.mimeType.toLowerCase()
        && (c.parameters || '') === (track.codec.parameters || ''));
      const prefs = same.length ? same : pc.config.codecs[local.kind].filter((c) => c.mimeType.toLowerCase() === track.codec.mimeType.toLowerCase());
      if (prefs.length) transceiver.setCodecPreferences(prefs);
    }
    const sub = { subscriber: this, track, transceiver, sender: transceiver.sender };
    transceiver.sender.onRtcp.subscribe((packet) => {
      if (packet instanceof RtcpPayloadSpecificFeedback && !(packet.feedback?.constructor?.name === 'ReceiverEstimatedMaxBitrate')) {
        track.requestKeyframe(track.current);
      }
    });
    this.subscribed.set(track.sid, sub);
    track.subscriptions.add(sub);
    this.room.journal.write({ event: 'subscribe', participant: this.identity, track: track.sid });
    this.negotiateSubscriber();
  }

  unsubscribe(trackSid, renegotiate = true) {
    const sub = this.subscribed.get(trackSid);
    if (!sub) return;
    this.subscribed.delete(trackSid);
    sub.track.subscriptions.delete(sub);
    try { sub.transceiver.sender.replaceTrack(null); } catch { /* already stopped */ }
    try { this.subscriber?.removeTrack(sub.transceiver.sender); } catch { /* the connection is gone */ }
    // How many losses the subscriber reported and how many packets were sent to it again.
    const { nackCount = 0, retransmittedPacketsSent = 0 } = sub.transceiver.sender;
    this.room.journal.write({ event: 'unsubscribe', participant: this.identity, track: trackSid, nacks: nackCount, retransmitted: retransmittedPacketsSent });
    if (renegotiate && this.session.open) this.negotiateSubscriber();
  }

  ensureSubscriber() {
    if (this.subscriber) return this.subscriber;
    const pc = new RTCPeerConnection(peerConfig());
    this.subscriber = pc;
    pc.onIceCandidate.subscribe((c) => { if (c) this.session.sendTrickle(c, 1); });
    pc.connectionStateChange.subscribe((state) => {
      if (state === 'connected') for (const s of this.subscribed.values()) s.track.requestKeyframe(s.track.current);
    });
    return pc;
  }

  async negotiateSubscriber() {
    if (this.subNegotiating) { this.subNeedsOffer = true; return; }
    this.subNegotiating = true;
    this.subNeedsOffer = false;
    try {
      const offer = await this.subscriber.createOffer();
      await this.subscriber.setLocalDescription(offer);
      this.session.sendOffer(this.subscriber.localDescription.sdp, ++this.subOfferId);
    } catch (err) {
      this.subNegotiating = false;
      this.room.journal.write({ event: 'error', participant: this.identity, where: 'subscriber-offer', error: String(err?.message || err) });
    }
  }

  async onSubscriberAnswer(sdp) {
    if (!this.subscriber) return;
    await this.subscriber.setRemoteDescription({ type: 'answer', sdp });
    this.subNegotiating = false;
    for (const s of this.subscribed.values()) s.track.requestKeyframe(s.track.current);
    if (this.subNeedsOffer) await this.negotiateSubscriber();
  }

  close() {
    clearInterval(this.feedbackTimer);
    for (const sid of [...this.subscribed.keys()]) this.unsubscribe(sid, false);
    for (const t of this.tracks.values()) t.close();
    this.tracks.clear();
    try { this.publisher?.close(); } catch { /* closing twice */ }
    try { this.subscriber?.close(); } catch { /* closing twice */ }
  }
}

function mimeFromCodec(codec, type) {
  const c = String(codec || '').toLowerCase();
  if (!c) return type === TrackType.AUDIO ? 'audio/opus' : '';
  if (c.includes('/')) return c;
  return (type === TrackType.AUDIO ? 'audio/' : 'video/') + (c === 'h264' ? 'H264' : c === 'vp8' ? 'VP8' : c === 'vp9' ? 'VP9' : c === 'av1' ? 'AV1' : c);
}

export class Room {
  constructor(name, recordDir, journal) {
    this.name = name;
    this.sid = newSid('RM_');
    this.createdAt = Date.now();
    this.recordDir = recordDir;
    this.journal = journal;
    this.participants = new Map();
    this.speakers = new Map(); // participant sid -> level of the active speakers last sent
    this.beats = [];
  }

  // The speaker and connection-quality beats run while the room has anyone.
  startBeats() {
    if (this.beats.length) return;
    this.beats = [setInterval(() => this.speakerBeat(), SPEAKERS_BEAT_MS), setInterval(() => this.qualityBeat(), QUALITY_BEAT_MS)];
  }

  // A newcomer hears who is speaking already.
  sendSpeakersTo(p) {
    if (!this.speakers.size) return;
    const speakers = [...this.speakers].map(([sid, level]) => new SpeakerInfo({ sid, level, active: true }));
    p.session.send('speakersChanged', new SpeakersChanged({ speakers }));
  }

  stopBeats() {
    for (const t of this.beats) clearInterval(t);
    this.beats = [];
  }

  // Sends the speakers whose activity changed (LiveKit's speakersChanged).
  speakerBeat() {
    const now = Date.now();
    const changed = [];
    const seen = new Set();
    for (const p of this.participants.values()) {
      const level = p.speaking(now);
      seen.add(p.sid);
      const was = this.speakers.get(p.sid);
      if (level !== null && was === undefined) {
        this.speakers.set(p.sid, level);
        changed.push(new SpeakerInfo({ sid: p.sid, level, active: true }));
      } else if (level === null && was !== undefined) {
        this.speakers.delete(p.sid);
        changed.push(new SpeakerInfo({ sid: p.sid, level: 0, active: false }));
      }
    }
    for (const sid of [...this.speakers.keys()]) if (!seen.has(sid)) this.speakers.delete(sid);
    if (!changed.length) return;
    const message = new SpeakersChanged({ speakers: changed });
    for (const p of this.participants.values()) p.session.send('speakersChanged', message);
  }

  // Every participant is on loopback, so the quality reported is excellent.
  qualityBeat() {
    const updates = [...this.participants.values()].map((p) => new ConnectionQualityInfo({
      participantSid: p.sid, quality: ConnectionQuality.EXCELLENT, score: 4.5,
    }));
    if (!updates.length) return;
    const message = new ConnectionQualityUpdate({ updates });
    for (const p of this.participants.values()) p.session.send('connectionQuality', message);
  }

  others(p) {
    return [...this.participants.values()].filter((o) => o !== p);
  }

  broadcastUpdate(p, infoOverride) {
    p.version++;
    const info = infoOverride || p.info();
    for (const o of this.others(p)) o.session.sendUpdate([info]);
  }

  // Called once the media of a published track arrived.
  trackReady(owner, track) {
    owner.tracks.set(track.sid, track);
    this.journal.write({ event: 'track-ready', participant: owner.identity, track: track.sid, name: track.info.name, mime: track.info.mimeType });
    this.broadcastUpdate(owner);
    for (const o of this.others(owner)) if (o.autoSubscribe) o.subscribe(track);
  }

  unpublish(owner, sid) {
    const track = owner.tracks.get(sid);
    if (!track) return;
    owner.tracks.delete(sid);
    track.close();
    for (const o of this.others(owner)) if (o.subscribed.has(sid)) o.unsubscribe(sid);
    this.journal.write({ event: 'unpublished', participant: owner.identity, track: sid });
    this.journalTrackEnd(owner, track, 'unpublished');
    owner.session.sendTrackUnpublished(sid);
    this.broadcastUpdate(owner);
  }

  findTrack(sid) {
    for (const p of this.participants.values()) if (p.tracks.has(sid)) return p.tracks.get(sid);
    return null;
  }

  // What came from a publisher's track: its packets, the loss reports this
  // server sent the publisher, and the packets that came again.
  journalTrackEnd(owner, track, reason) {
    const nacks = Object.values(track.transceiver?.receiver?.nackCountBySsrc ?? {}).reduce((a, b) => a + b, 0);
    this.journal.write({ event: 'track-ended', participant: owner.identity, track: track.sid, name: track.info.name, reason,
      packets: track.receivedPackets, nacks, repaired: track.repairedPackets,
      ...(track.info.type === TrackType.AUDIO ? { audioLevels: { ...track.levels } } : {}) });
  }

  leave(p) {
    if (this.participants.get(p.identity) !== p) return;
    this.participants.delete(p.identity);
    for (const [sid, track] of p.tracks) {
      for (const o of this.others(p)) o.unsubscribe(sid);
      this.journalTrackEnd(p, track, 'left');
    }
    p.close();
    p.version++;
    const info = p.info();
    info.state = ParticipantInfo_State.DISCONNECTED;
    for (const o of this.others(p)) o.session.sendUpdate([info]);
    this.speakers.delete(p.sid);
    if (this.participants.size === 0) this.stopBeats();
  }
}
