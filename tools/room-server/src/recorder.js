// Recordings of published tracks: H.264 as Annex-B, VP8 in IVF, Opus in Ogg.
import { openSync, writeSync, closeSync } from 'node:fs';
import { H264Depacketizer, Vp8Depacketizer, opusPacketSamples, isKeyframe } from './codecs.js';

const CRC_TABLE = (() => {
  const t = new Uint32Array(256);
  for (let i = 0; i < 256; i++) {
    let r = i << 24;
    for (let j = 0; j < 8; j++) r = (r & 0x80000000) ? ((r << 1) ^ 0x04c11db7) : (r << 1);
    t[i] = r >>> 0;
  }
  return t;
})();

function oggCrc(buf) {
  let crc = 0;
  for (const b of buf) crc = ((crc << 8) ^ CRC_TABLE[((crc >>> 24) ^ b) & 0xff]) >>> 0;
  return crc >>> 0;
}

export class OggOpusWriter {
  constructor(file, channels = 2) {
    this.fd = openSync(file, 'w');
    this.serial = (Math.random() * 0xffffffff) >>> 0;
    this.seq = 0;
    this.firstTs = null;
    this.granule = 0n;
    const head = Buffer.alloc(19);
    head.write('OpusHead', 0);
    head[8] = 1;
    head[9] = channels;
    head.writeUInt16LE(0, 10);
    head.writeUInt32LE(48000, 12);
    head.writeInt16LE(0, 16);
    head[18] = 0;
    this.page(head, 0n, 0x02);
    const vendor = Buffer.from('velmora-room-server');
    const tags = Buffer.alloc(8 + 4 + vendor.length + 4);
    tags.write('OpusTags', 0);
    tags.writeUInt32LE(vendor.length, 8);
    vendor.copy(tags, 12);
    tags.writeUInt32LE(0, 12 + vendor.length);
    this.page(tags, 0n, 0);
  }

  page(packet, granule, flags) {
    const segments = [];
    let left = packet.length;
    while (left >= 255) { segments.push(255); left -= 255; }
    segments.push(left);
    const header = Buffer.alloc(27 + segments.length);
    header.write('OggS', 0);
    header[4] = 0;
    header[5] = flags;
    header.writeBigInt64LE(granule, 6);
    header.writeUInt32LE(this.serial, 14);
    header.writeUInt32LE(this.seq++, 18);
    header.writeUInt32LE(0, 22);
    header[26] = segments.length;
    segments.forEach((s, i) => { header[27 + i] = s; });
    const page = Buffer.concat([header, packet]);
    page.writeUInt32LE(oggCrc(page), 22);
    writeSync(this.fd, page);
  }

  // rtpTs: the packet's RTP timestamp (48 kHz), so that gaps (DTX) keep their time.
  push(packet, rtpTs) {
    if (packet.length === 0) return;
    if (this.firstTs === null) this.firstTs = rtpTs;
    const offset = BigInt(((rtpTs - this.firstTs) >>> 0));
    const end = offset + BigInt(opusPacketSamples(packet));
    this.granule = end > this.granule ? end : this.granule;
    this.page(packet, this.granule, 0);
  }

  close() {
    if (this.fd === null) return;
    this.page(Buffer.alloc(0), this.granule, 0x04);
    closeSync(this.fd);
    this.fd = null;
  }
}

export class AnnexBWriter {
  constructor(file) {
    this.fd = openSync(file, 'w');
    this.depacketizer = new H264Depacketizer();
    this.started = false;
  }

  push(payload) {
    if (!this.started) {
      // Start at a keyframe so that the file decodes from its first byte.
      if (!isKeyframe('h264', payload)) return;
      this.started = true;
    }
    const out = [];
    this.depacketizer.push(payload, out);
    for (const b of out) writeSync(this.fd, b);
  }

  close() {
    if (this.fd === null) return;
    closeSync(this.fd);
    this.fd = null;
  }
}

export class IvfWriter {
  constructor(file) {
    this.fd = openSync(file, 'w');
    this.depacketizer = new Vp8Depacketizer();
    this.frames = 0;
    this.headerWritten = false;
  }

  push(payload, marker, rtpTs) {
    const frame = this.depacketizer.push(payload, marker);
    if (!frame) return;
    if (!this.headerWritten) {
      if (frame.length < 10 || (frame[0] & 1) !== 0) return;
      const header = Buffer.alloc(32);
      header.write('DKIF', 0);
      header.writeUInt16LE(0, 4);
      header.writeUInt16LE(32, 6);
      header.write('VP80', 8);
      header.writeUInt16LE(frame.readUInt16LE(6) & 0x3fff, 12);
      header.writeUInt16LE(frame.readUInt16LE(8) & 0x3fff, 14);
      header.writeUInt32LE(90000, 16);
      header.writeUInt32LE(1, 20);
      header.writeUInt32LE(0, 24);
      writeSync(this.fd, header);
      this.headerWritten = true;
    }
    const fh = Buffer.alloc(12);
    fh.writeUInt32LE(frame.length, 0);
    fh.writeBigUInt64LE(BigInt(rtpTs >>> 0), 4);
    writeSync(this.fd, fh);
    writeSync(this.fd, frame);
    this.frames++;
  }

  close() {
    if (this.fd === null) return;
    closeSync(this.fd);
    this.fd = null;
  }
}

// One recorder per published track; rtp is a werift RtpPacket.
export function makeRecorder(kind, fileBase) {
  if (kind === 'h264') {
    const w = new AnnexBWriter(fileBase + '.h264');
    return { file: fileBase + '.h264', push: (rtp) => w.push(rtp.payload), close: () => w.close() };
  }
  if (kind === 'vp8') {
    const w = new IvfWriter(fileBase + '.ivf');
    return { file: fileBase + '.ivf', push: (rtp) => w.push(rtp.payload, rtp.header.marker, rtp.header.timestamp), close: () => w.close() };
  }
  if (kind === 'opus') {
    const w = new OggOpusWriter(fileBase + '.opus');
    return { file: fileBase + '.opus', push: (rtp) => w.push(rtp.payload, rtp.header.timestamp), close: () => w.close() };
  }
  return null;
}
