/*
 * Vets a raw 32-bit frame and hands its pixels, without copying them here, to the media converter
 * that produces I420 planes. CheckRawVideoSample has to run first: it proves that the payload
 * holds the rows and settles the stride and byte order. Convert relies on that layout and checks
 * just the output size and whether the stride fits an int.
 */
#include "internal/capture/pipeline/softwareencoder/frame_converter.h"

#include <climits>

#include "internal/base/strings.h"

namespace velmora::capture::softwareencoder {

base::Result<RawFrameLayout> CheckRawVideoSample(const NativeMediaSample& sample) {
  const int64_t rowBytes = int64_t(sample.width) * 4;
  // A zero or negative stride means packed rows: width 10 then gives 40 bytes.
  const int64_t stride = sample.stride > 0 ? sample.stride : rowBytes;
  // A stride shorter than a row would make rows overlap and the last one run
  // past the payload.
  if (sample.width <= 0 || sample.height <= 0 || stride < rowBytes) {
    return base::Error::New("raw video sample dimensions are invalid");
  }
  // A missing payload counts as zero bytes, so it is reported as truncated.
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

base::Result<I420Planes> I420FrameConverter::Convert(const NativeMediaSample& sample, const RawFrameLayout& layout,
                                                     int width, int height) {
  // The OR has its low bit set when either side is odd, so 640x361 is refused. The stride limit
  // protects the narrowing to int below.
  if (width <= 0 || height <= 0 || ((width | height) & 1) != 0 || layout.stride > INT_MAX) {
    return base::Error::New("raw video sample dimensions are invalid");
  }
  // Non-premultiplied RGBA converts as RGBA: the conversion reads no alpha.
  const media::FrameView view{sample.payload->data(), sample.width, sample.height, int(layout.stride)};
  return converter_.Convert(view, layout.format != RawPixelFormat::kBgra, width, height);
}

}  // namespace velmora::capture::softwareencoder
