/*
 * Turns encoder media types into log text, and sizes, fills and inspects the buffers around an
 * encoder. The functions keep no state, and a caller sizes a buffer with InputBufferSize before
 * FillTestPattern paints it, both with the same subtype and dimensions.
 */
#include "internal/capture/engine/media_type.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "internal/h264/annexb.h"

namespace velmora::capture::engine {

const char* SubtypeName(Subtype subtype) {
  switch (subtype) {
    case Subtype::kH264: return "H264";
    case Subtype::kNV12: return "NV12";
    case Subtype::kYUY2: return "YUY2";
    case Subtype::kRGB32: return "RGB32";
    case Subtype::kARGB32: return "ARGB32";
    default: return "UNKNOWN";
  }
}

std::string MediaTypeSummary(const MediaType* t) {
  if (t == nullptr) return "unset";
  char buf[256];
  std::snprintf(buf, sizeof buf, "major=%s subtype=%s size=%ux%u fps=%u/%u interlace=%u bitrate=%u profile=%u",
                t->video ? "video" : "UNKNOWN", SubtypeName(t->subtype), t->width, t->height, t->fpsNum, t->fpsDen,
                t->interlace, t->bitrate, t->profile);
  return buf;
}

size_t InputBufferSize(Subtype subtype, int width, int height) {
  // Negative sizes are clamped before the cast, which would otherwise wrap them to huge values.
  // NV12 at 1280x720 gives 921600 * 3 / 2 = 1382400 bytes.
  const size_t w = size_t(std::max(width, 0)), h = size_t(std::max(height, 0));
  switch (subtype) {
    case Subtype::kNV12: return w * h * 3 / 2;
    case Subtype::kYUY2: return w * h * 2;
    default: return w * h * 4;
  }
}

void FillTestPattern(Subtype subtype, uint8_t* buf, size_t size, int width, int height) {
  const size_t w = size_t(std::max(width, 0)), h = size_t(std::max(height, 0));
  if (subtype == Subtype::kNV12) {
    // A short buffer cuts the luma plane first, so neither memset runs past size.
    const size_t luma = std::min(size, w * h);
    std::memset(buf, 16, luma);
    std::memset(buf + luma, 128, size - luma);
    // A bright square of up to 64x64 on black; the chroma value 128 is neutral.
    for (size_t y = 0; y < std::min<size_t>(64, h); ++y) {
      for (size_t x = 0; x < std::min<size_t>(64, w); ++x) {
        if (y * w + x < luma) buf[y * w + x] = 200;
      }
    }
    return;
  }
  if (subtype == Subtype::kYUY2) {
    std::memset(buf, 128, size);
    return;
  }
  for (size_t y = 0; y < h; ++y) {
    for (size_t x = 0; x < w; ++x) {
      size_t i = (y * w + x) * 4;
      // Stops at the first pixel that does not fit whole.
      if (i + 4 > size) return;
      buf[i] = uint8_t(x % 256);
      buf[i + 1] = uint8_t(y % 256);
      buf[i + 2] = 0x40;
      buf[i + 3] = 0xFF;
    }
  }
}

bool PayloadHasIdr(const uint8_t* d, size_t n) {
  // A start code needs a NAL header after it, so tiny payloads are refused before parsing.
  if (d == nullptr || n <= 4) return false;
  return velmora::h264::AnnexBNalTypes({d, n}).Has(velmora::h264::kNalIdr);
}

}  // namespace velmora::capture::engine
