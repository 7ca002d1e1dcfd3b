// An Ogg Opus file written packet by packet: the identification and comment
// headers, then one page per packet whose granule position counts the decoded
// samples at 48 kHz including the pre-skip. The newest packet is held back so
// that the last page can carry the end-of-stream flag when the file is closed.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace velmora::room {

inline constexpr int kOggOpusPreSkip = 312;

// The Ogg page checksum (polynomial 0x04c11db7, no reflection, initial 0).
uint32_t OggCrc(std::span<const uint8_t> data);

class OggOpusWriter {
 public:
  OggOpusWriter() = default;
  ~OggOpusWriter() { Close(); }
  OggOpusWriter(const OggOpusWriter&) = delete;
  OggOpusWriter& operator=(const OggOpusWriter&) = delete;

  // Creates (or truncates) the file and writes both header pages.
  [[nodiscard]] base::Error Open(const std::string& path, int channels, uint32_t serial);
  // Adds one packet; fallbackSamples (48 kHz) counts it when its own header cannot be read.
  [[nodiscard]] base::Error WritePacket(std::span<const uint8_t> packet, int64_t fallbackSamples);
  // Writes the held packet as the last page and closes the file.
  void Close();

  int64_t granule() const { return granule_; }

 private:
  base::Error WritePage(std::span<const uint8_t> packet, uint8_t flags, int64_t granule);

  std::FILE* file_ = nullptr;
  uint32_t serial_ = 0;
  uint32_t pageSeq_ = 0;
  int64_t granule_ = kOggOpusPreSkip;
  std::vector<uint8_t> held_;
  bool holding_ = false;
  int64_t heldGranule_ = 0;
  std::vector<uint8_t> page_;  // reused for every page
};

}  // namespace velmora::room
