// A running OpenH264 encoder: one I420 picture in, one Annex-B access unit out.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "internal/base/error.h"
#include "internal/capture/media/openh264_encoder.h"
#include "internal/capture/pipeline/softwareencoder/frame_converter.h"
#include "internal/capture/pipeline/softwareencoder/software_encoder.h"

struct TagEncParamExt;

namespace velmora::capture::softwareencoder {

struct OpenH264Settings {
  int width = 0;
  int height = 0;
  int64_t frameRate = kDefaultFrameRate;
  int64_t targetRate = 0;  // bits per second
  bool frameSkip = true;
  // Frames between IDR pictures; 0: kIntraPeriodSeconds of frames.
  int64_t intraPeriod = 0;
  // false: one slice per picture instead of size-limited slices.
  bool sizeLimitedSlices = true;
};

// The encoder parameters for these settings: screen content in real time,
// bitrate rate control, an IDR every eight seconds of frames, the library's
// own thread count, and slices limited to kSliceSizeLimit bytes.
void FillOpenH264Params(const OpenH264Settings& settings, TagEncParamExt& params);

class OpenH264Stream {
 public:
  static base::Result<std::unique_ptr<OpenH264Stream>> Open(const OpenH264Settings& settings);
  ~OpenH264Stream();
  OpenH264Stream(const OpenH264Stream&) = delete;
  OpenH264Stream& operator=(const OpenH264Stream&) = delete;

  // Encodes the next picture (of the stream's size, timed at the nominal
  // frame rate) into out: the access unit, or empty when rate control
  // skipped the picture. out's buffer is reused.
  base::Error Encode(const I420Planes& picture, std::vector<uint8_t>& out);
  // The next picture is coded as an IDR picture.
  void ForceKeyFrame();
  void SetIntraPeriod(uint32_t frames);
  base::Error Close();

 private:
  OpenH264Stream(std::unique_ptr<media::OpenH264Encoder> encoder, const OpenH264Settings& settings)
      : encoder_(std::move(encoder)), settings_(settings) {}

  std::unique_ptr<media::OpenH264Encoder> encoder_;
  OpenH264Settings settings_;
  int64_t frames_ = 0;
};

}  // namespace velmora::capture::softwareencoder
