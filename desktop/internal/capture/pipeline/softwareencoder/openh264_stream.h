// A running OpenH264 encoder that takes its pictures from a frame source and
// gives one Annex-B access unit per picture.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "internal/base/error.h"
#include "internal/capture/pipeline/softwareencoder/software_encoder.h"

class ISVCEncoder;
struct TagEncParamExt;

namespace velmora::capture::softwareencoder {

struct OpenH264Settings {
  int width = 0;
  int height = 0;
  int64_t frameRate = kDefaultFrameRate;
  int64_t targetRate = 0;  // bits per second
  bool frameSkip = true;
};

// The encoder parameters for these settings: screen content in real time,
// bitrate rate control, an IDR every eight seconds of frames, the library's
// own thread count, and slices limited to kSliceSizeLimit bytes.
void FillOpenH264Params(const OpenH264Settings& settings, TagEncParamExt& params);

class OpenH264Stream {
 public:
  static base::Result<std::unique_ptr<OpenH264Stream>> Open(const OpenH264Settings& settings,
                                                           SingleFrameVideoReader& reader);
  ~OpenH264Stream();
  OpenH264Stream(const OpenH264Stream&) = delete;
  OpenH264Stream& operator=(const OpenH264Stream&) = delete;

  // Reads the next picture from the frame source and encodes it: the access
  // unit, or empty when rate control skipped the picture.
  base::Result<std::vector<uint8_t>> EncodeNext();
  base::Error Close();

 private:
  OpenH264Stream(ISVCEncoder* encoder, const OpenH264Settings& settings, SingleFrameVideoReader& reader);

  ISVCEncoder* encoder_;
  OpenH264Settings settings_;
  SingleFrameVideoReader& reader_;
  std::vector<uint8_t> i420_;
  int64_t frames_ = 0;
};

}  // namespace velmora::capture::softwareencoder
