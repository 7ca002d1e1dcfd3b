/*
 * Wraps each Opus packet in one Ogg page and streams the pages to a file. Open writes the two
 * header pages, WritePacket writes the previously held packet and keeps the new one, and Close
 * writes the last one with the end flag. All of them go through WritePage, which numbers the pages
 * and adds the checksum, so Open has to succeed before packets are accepted.
 */
#include "internal/room/ogg_opus.h"

#include <opus/opus.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace velmora::room {
namespace {

const std::array<uint32_t, 256>& CrcTable() {
  // A function-local static is built once, on first use, even when several threads arrive
  // together.
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t r = i << 24;
      for (int k = 0; k < 8; ++k) r = (r & 0x80000000u) ? (r << 1) ^ 0x04c11db7u : r << 1;
      t[i] = r;
    }
    return t;
  }();
  return table;
}

void PutLe32(std::vector<uint8_t>& out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = uint8_t(v >> (8 * i));
}

}  // namespace

uint32_t OggCrc(std::span<const uint8_t> data) {
  const auto& table = CrcTable();
  uint32_t crc = 0;
  for (uint8_t b : data) crc = (crc << 8) ^ table[((crc >> 24) & 0xff) ^ b];
  return crc;
}

base::Error OggOpusWriter::Open(const std::string& path, int channels, uint32_t serial) {
  Close();
  file_ = std::fopen(path.c_str(), "wb");
  if (file_ == nullptr) return base::Error::New("open " + path + ": " + std::strerror(errno));
  serial_ = serial;
  pageSeq_ = 0;
  granule_ = kOggOpusPreSkip;
  holding_ = false;

  // A channel count below 1 is written as 2.
  std::vector<uint8_t> head = {'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, uint8_t(channels < 1 ? 2 : channels)};
  head.push_back(kOggOpusPreSkip & 0xff);
  head.push_back(kOggOpusPreSkip >> 8);
  head.insert(head.end(), {0x80, 0xbb, 0x00, 0x00});  // input rate 48000
  head.insert(head.end(), {0, 0, 0});                 // output gain, mapping family 0
  if (auto err = WritePage(head, 0x02, 0)) return err;

  static constexpr char kVendor[] = "velmora";
  std::vector<uint8_t> tags = {'O', 'p', 'u', 's', 'T', 'a', 'g', 's'};
  size_t vendorLen = sizeof(kVendor) - 1;
  tags.insert(tags.end(), {uint8_t(vendorLen), 0, 0, 0});
  tags.insert(tags.end(), kVendor, kVendor + vendorLen);
  tags.insert(tags.end(), {0, 0, 0, 0});
  return WritePage(tags, 0, 0);
}

base::Error OggOpusWriter::WritePacket(std::span<const uint8_t> packet, int64_t fallbackSamples) {
  if (file_ == nullptr) return base::Error::New("ogg opus file is not open");
  int samples = packet.empty() ? OPUS_INVALID_PACKET
                               : opus_packet_get_nb_samples(packet.data(), opus_int32(packet.size()), 48000);
  // A packet whose header cannot be read still has to advance the position: by the caller's
  // fallback or, without one, by 960 samples, which is 20 ms at 48 kHz.
  int64_t count = samples > 0 ? samples : (fallbackSamples > 0 ? fallbackSamples : 960);
  if (holding_) {
    // When this write fails, the new packet is not taken and the position does not advance.
    if (auto err = WritePage(held_, 0, heldGranule_)) return err;
  }
  held_.assign(packet.begin(), packet.end());
  granule_ += count;
  heldGranule_ = granule_;
  holding_ = true;
  return {};
}

void OggOpusWriter::Close() {
  // Makes repeated calls harmless: Open and the destructor both call this whether or not a file is
  // open.
  if (file_ == nullptr) return;
  if (holding_) (void)WritePage(held_, 0x04, heldGranule_);
  holding_ = false;
  std::fclose(file_);
  file_ = nullptr;
}

base::Error OggOpusWriter::WritePage(std::span<const uint8_t> packet, uint8_t flags, int64_t granule) {
  // Lacing: 255-byte segments and a final shorter one (0 when the size is a multiple of 255).
  size_t segments = packet.size() / 255 + 1;
  // One page holds at most 255 segments, so 65024 bytes is the largest packet that fits.
  if (segments > 255) return base::Error::New("opus packet too large for one ogg page");
  page_.assign(27 + segments, 0);
  std::memcpy(page_.data(), "OggS", 4);
  page_[4] = 0;
  page_[5] = flags;
  uint64_t g = uint64_t(granule);
  for (int i = 0; i < 8; ++i) page_[6 + i] = uint8_t(g >> (8 * i));
  PutLe32(page_, 14, serial_);
  PutLe32(page_, 18, pageSeq_++);
  page_[26] = uint8_t(segments);
  // 600 bytes give 255, 255, 90; 510 bytes give 255, 255, 0, where the 0 marks the packet's end.
  for (size_t i = 0; i < segments; ++i) page_[27 + i] = i + 1 < segments ? 255 : uint8_t(packet.size() % 255);
  page_.insert(page_.end(), packet.begin(), packet.end());
  // Must come last: the checksum covers the finished page with its own four bytes still zero.
  PutLe32(page_, 22, OggCrc(page_));
  if (std::fwrite(page_.data(), 1, page_.size(), file_) != page_.size())
    return base::Error::New(std::string("write ogg page: ") + std::strerror(errno));
  std::fflush(file_);
  return {};
}

}  // namespace velmora::room
