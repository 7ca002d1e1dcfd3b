// Turns a raw 32-bit frame into the H.264 encoder's planar 4:2:0 input in one
// pass: the sample's pixels are read where they are, scaled nearest-neighbour
// row by row into a small scratch when the size changes, and converted by
// libyuv straight from their byte order. The planes and the scratch are kept
// between frames, so a steady stream allocates nothing.
#pragma once

#include <cstdint>
#include <vector>

#include "internal/base/error.h"
#include "internal/capture/model/media_sample.h"

namespace velmora::capture::softwareencoder {

// One I420 picture in the caller's buffers.
struct I420Planes {
  const uint8_t* y = nullptr;
  const uint8_t* u = nullptr;
  const uint8_t* v = nullptr;
  int yStride = 0;
  int uStride = 0;
  int vStride = 0;
};

// "video/bgra8" (B, G, R, A bytes), "video/rgba8" (R, G, B, A) and
// "video/nrgba8" (R, G, B, A, alpha not premultiplied).
enum class RawPixelFormat { kBgra, kRgba, kNrgba };

// The checked facts of a raw frame: its pixel format and row distance.
struct RawFrameLayout {
  RawPixelFormat format = RawPixelFormat::kBgra;
  int64_t stride = 0;
};

// The sample's layout, or the error a frame of this shape or format gives
// ("raw video sample dimensions are invalid", "... payload is truncated",
// "software video encoder does not support raw format %q").
base::Result<RawFrameLayout> CheckRawVideoSample(const NativeMediaSample& sample);

class I420FrameConverter {
 public:
  // The sample (layout: what CheckRawVideoSample found for it) scaled to
  // width x height (each even and positive), pixel (x, y) taken from source
  // pixel (x * sourceWidth / width, y * sourceHeight / height). The planes
  // stay valid until the next call.
  base::Result<I420Planes> Convert(const NativeMediaSample& sample, const RawFrameLayout& layout, int width,
                                   int height);

 private:
  void PrepareColumns(int sourceWidth, int width);

  std::vector<uint8_t> planes_;
  std::vector<uint8_t> rows_;      // two scaled rows of 4-byte pixels
  std::vector<uint32_t> columns_;  // source byte offset of each target column
  int columnsSource_ = 0;
};

}  // namespace velmora::capture::softwareencoder
