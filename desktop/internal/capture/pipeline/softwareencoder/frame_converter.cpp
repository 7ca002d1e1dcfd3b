#include "internal/capture/pipeline/softwareencoder/frame_converter.h"

#include <libyuv/convert.h>

#include <climits>
#include <cstring>

#include "internal/base/strings.h"

namespace velmora::capture::softwareencoder {

base::Result<RawFrameLayout> CheckRawVideoSample(const NativeMediaSample& sample) {
  const int64_t rowBytes = int64_t(sample.width) * 4;
  const int64_t stride = sample.stride > 0 ? sample.stride : rowBytes;
  // A stride shorter than a row would make rows overlap and the last one run
  // past the payload.
  if (sample.width <= 0 || sample.height <= 0 || stride < rowBytes) {
    return base::Error::New("raw video sample dimensions are invalid");
  }
  const size_t payloadSize = sample.payload ? sample.payload->size() : 0;
  if (int64_t(payloadSize) < int64_t(sample.height) * stride) {
    return base::Error::New("raw video sample payload is truncated");
  }
  const std::string format = base::ToLower(base::TrimSpace(sample.format));
  if (format == "video/bgra8") return RawFrameLayout{RawPixelFormat::kBgra, stride};
  if (format == "video/rgba8") return RawFrameLayout{RawPixelFormat::kRgba, stride};
  if (format == "video/nrgba8") return RawFrameLayout{RawPixelFormat::kNrgba, stride};
  return base::Error::New("software video encoder does not support raw format " + base::Quote(sample.format));
}

void I420FrameConverter::PrepareColumns(int sourceWidth, int width) {
  if (columns_.size() == size_t(width) && columnsSource_ == sourceWidth) return;
  columns_.resize(size_t(width));
  for (int x = 0; x < width; ++x) columns_[size_t(x)] = uint32_t(int64_t(x) * sourceWidth / width) * 4;
  columnsSource_ = sourceWidth;
}

base::Result<I420Planes> I420FrameConverter::Convert(const NativeMediaSample& sample, const RawFrameLayout& layout,
                                                     int width, int height) {
  if (width <= 0 || height <= 0 || ((width | height) & 1) != 0 || layout.stride > INT_MAX) {
    return base::Error::New("raw video sample dimensions are invalid");
  }
  const size_t w = size_t(width), h = size_t(height), cw = w / 2, ch = h / 2;
  if (planes_.size() < w * h + 2 * cw * ch) planes_.resize(w * h + 2 * cw * ch);
  uint8_t* y = planes_.data();
  uint8_t* u = y + w * h;
  uint8_t* v = u + cw * ch;
  // libyuv names pixels by their order in a little-endian word: "ARGB" is
  // B, G, R, A in memory and "ABGR" is R, G, B, A. The conversion reads no
  // alpha, so non-premultiplied RGBA converts as RGBA.
  const auto convert = layout.format == RawPixelFormat::kBgra ? libyuv::ARGBToI420 : libyuv::ABGRToI420;
  const uint8_t* src = sample.payload->data();
  const int stride = int(layout.stride);

  if (sample.width == width && sample.height == height) {
    convert(src, stride, y, width, u, int(cw), v, int(cw), width, height);
    return I420Planes{y, u, v, width, int(cw), int(cw)};
  }
  // Two target rows at a time, so each pair of scaled rows is converted while
  // it is still in the cache.
  PrepareColumns(sample.width, width);
  if (rows_.size() < 8 * w) rows_.resize(8 * w);
  const uint32_t* columns = columns_.data();
  for (int row = 0; row < height; row += 2) {
    for (int k = 0; k < 2; ++k) {
      const uint8_t* in = src + size_t(int64_t(row + k) * sample.height / height) * size_t(stride);
      uint8_t* out = rows_.data() + size_t(k) * 4 * w;
      for (size_t x = 0; x < w; ++x) std::memcpy(out + 4 * x, in + columns[x], 4);
    }
    convert(rows_.data(), int(4 * w), y + size_t(row) * w, width, u + size_t(row / 2) * cw, int(cw),
            v + size_t(row / 2) * cw, int(cw), width, 2);
  }
  return I420Planes{y, u, v, width, int(cw), int(cw)};
}

}  // namespace velmora::capture::softwareencoder
