// Real H.264 access units of a moving screen pattern for tests and
// benchmarks: OpenH264 with rate control and without frame skipping; with an
// intra period, every period-th unit is an IDR picture (so a reader that
// joins late soon finds one, and the units can be replayed in a loop).
#pragma once

#include <cstdint>
#include <vector>

#include "internal/base/error.h"
#include "internal/capture/pipeline/softwareencoder/openh264_stream.h"
#include "internal/capture/pipeline/softwareencoder/screen_pattern.h"

namespace velmora::capture::testing {

inline base::Result<std::vector<std::vector<uint8_t>>> EncodeScreenUnits(int width, int height, int frames,
                                                                        int64_t intraPeriod = 0,
                                                                        int64_t bitsPerSecond = 2000000) {
  softwareencoder::OpenH264Settings settings{width, height, 30, bitsPerSecond, false, intraPeriod};
  auto stream = softwareencoder::OpenH264Stream::Open(settings);
  if (!stream.ok()) return stream.error();
  softwareencoder::I420FrameConverter converter;
  std::vector<std::vector<uint8_t>> units;
  for (int i = 0; i < frames; ++i) {
    // The pattern's bytes read as R, G, B, A: the units these tests always had.
    auto frame = softwareencoder::testing::ScreenFrame(width, height, i);
    auto planes = converter.Convert(frame, {softwareencoder::RawPixelFormat::kRgba, int64_t(width) * 4}, width, height);
    if (!planes.ok()) return planes.error();
    std::vector<uint8_t> unit;
    if (auto err = (*stream)->Encode(*planes, unit)) return err;
    if (unit.empty()) return base::Error::New("encoder skipped a picture");
    units.push_back(std::move(unit));
  }
  if (auto err = (*stream)->Close()) return err;
  return units;
}

}  // namespace velmora::capture::testing
