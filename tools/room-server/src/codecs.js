// RTP payload helpers: keyframe detection and depacketisation for the codecs
// the room forwards and records.

const START_CODE = Buffer.from([0, 0, 0, 1]);

export function codecKind(mimeType) {
  const m = String(mimeType || '').toLowerCase();
  if (m === 'video/h264') return 'h264';
  if (m === 'video/vp8') return 'vp8';
  if (m === 'audio/opus') return 'opus';
  return 'other';
}

function h264NalIsKey(type) {
  return type === 5 || type === 7;
}

export function h264IsKeyframe(payload) {
  if (payload.length < 1) return false;
  const type = payload[0] & 0x1f;
  if (type >= 1 && type <= 23) return h264NalIsKey(type);
  if (type === 24) {
    for (let i = 1; i + 2 < payload.length;) {
      const size = payload.readUInt16BE(i);
      if (i + 2 < payload.length && h264NalIsKey(payload[i + 2] & 0x1f)) return true;
      i += 2 + size;
    }
    return false;
  }
  if (type === 28 && payload.length >= 2) return (payload[1] & 0x80) !== 0 && h264NalIsKey(payload[1] & 0x1f);
  return false;
}

// Returns the offset of the VP8 frame inside the payload and whether the packet
// starts a partition, or null when the descriptor is cut short.
function vp8Descriptor(payload) {
  if (payload.length < 1) return null;
  let i = 1;
  const start = (payload[0] & 0x10) !== 0 && (payload[0] & 0x07) === 0;
  if (payload[0] & 0x80) {
    if (payload.length < 2) return null;
    const x = payload[1];
    i = 2;
    if (x & 0x80) i += (payload[i] & 0x80) ? 2 : 1;
    if (x & 0x40) i += 1;
    if (x & 0x30) i += 1;
  }
  if (i > payload.length) return null;
  return { offset: i, start };
}

export function vp8IsKeyframe(payload) {
  const d = vp8Descriptor(payload);
  return !!d && d.start && d.offset < payload.length && (payload[d.offset] & 0x01) === 0;
}

export function isKeyframe(kind, payload) {
  if (kind === 'h264') return h264IsKeyframe(payload);
  if (kind === 'vp8') return vp8IsKeyframe(payload);
  return true;
}

// H.264 RTP (single NAL, STAP-A, FU-A) to Annex-B NAL units.
export class H264Depacketizer {
  constructor() {
    this.fu = null;
  }

  push(payload, out) {
    if (payload.length < 1) return;
    const type = payload[0] & 0x1f;
    if (type >= 1 && type <= 23) {
      out.push(START_CODE, payload);
    } else if (type === 24) {
      for (let i = 1; i + 2 <= payload.length;) {
        const size = payload.readUInt16BE(i);
        i += 2;
        if (size === 0 || i + size > payload.length) break;
        out.push(START_CODE, payload.subarray(i, i + size));
        i += size;
      }
    } else if (type === 28 && payload.length >= 2) {
      const header = payload[1];
      if (header & 0x80) {
        this.fu = [Buffer.from([(payload[0] & 0xe0) | (header & 0x1f)])];
      }
      if (!this.fu) return;
      this.fu.push(payload.subarray(2));
      if (header & 0x40) {
        out.push(START_CODE, Buffer.concat(this.fu));
        this.fu = null;
      }
    }
  }
}

// VP8 RTP to whole frames (a frame ends at the marker bit).
export class Vp8Depacketizer {
  constructor() {
    this.parts = null;
  }

  push(payload, marker) {
    const d = vp8Descriptor(payload);
    if (!d) return null;
    if (d.start) this.parts = [];
    if (!this.parts) return null;
    this.parts.push(payload.subarray(d.offset));
    if (!marker) return null;
    const frame = Buffer.concat(this.parts);
    this.parts = null;
    return frame;
  }
}

// Samples per channel in one Opus packet, from its TOC byte (RFC 6716, 3.1).
export function opusPacketSamples(packet) {
  if (packet.length < 1) return 0;
  const config = packet[0] >> 3;
  let frame;
  if (config < 12) frame = [480, 960, 1920, 2880][config & 3];
  else if (config < 16) frame = [480, 960][config & 1];
  else frame = [120, 240, 480, 960][config & 3];
  const code = packet[0] & 3;
  let frames = 1;
  if (code === 1 || code === 2) frames = 2;
  else if (code === 3) frames = packet.length >= 2 ? packet[1] & 0x3f : 0;
  return frame * frames;
}
