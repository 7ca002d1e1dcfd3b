// Turns a raw 32-bit frame sample into the H.264 encoder's planar 4:2:0
// input through the capture media converter: the sample's pixels are read
// where they are, scaled nearest-neighbour row by row into a small scratch
// when the size changes, and converted straight from their byte order. The
// planes and the scratch are kept between frames, so a steady stream
// allocates nothing.
#pragma once

#include <cstdint>
#include <vector>

#include "internal/base/error.h"
#include "internal/capture/media/frame_convert.h"
#include "internal/capture/model/media_sample.h"

namespace velmora::capture::softwareencoder {

using I420Planes = media::I420Planes;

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
  media::I420Converter converter_;
};

}  // namespace velmora::capture::softwareencoder
