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
  // Frames between IDR pictures; 0: kIntraPeriodSeconds of frames.
  int64_t intraPeriod = 0;
};

// One I420 picture in the caller's buffers.
struct I420Planes {
  const uint8_t* y = nullptr;
  const uint8_t* u = nullptr;
  const uint8_t* v = nullptr;
  int yStride = 0;
  int uStride = 0;
  int vStride = 0;
};

// The encoder parameters for these settings: screen content in real time,
// bitrate rate control, an IDR every eight seconds of frames, the library's
// own thread count, and slices limited to kSliceSizeLimit bytes.
void FillOpenH264Params(const OpenH264Settings& settings, TagEncParamExt& params);

class OpenH264Stream {
 public:
  static base::Result<std::unique_ptr<OpenH264Stream>> Open(const OpenH264Settings& settings,
                                                           SingleFrameVideoReader& reader);
  // A stream that is given its pictures as I420 planes (EncodePlanes).
  static base::Result<std::unique_ptr<OpenH264Stream>> OpenPlanar(const OpenH264Settings& settings);
  ~OpenH264Stream();
  OpenH264Stream(const OpenH264Stream&) = delete;
  OpenH264Stream& operator=(const OpenH264Stream&) = delete;

  // Reads the next picture from the frame source and encodes it: the access
  // unit, or empty when rate control skipped the picture.
  base::Result<std::vector<uint8_t>> EncodeNext();
  // Encodes one picture of the stream's size into out (its buffer is reused;
  // empty when rate control skipped the picture).
  base::Error EncodePlanes(const I420Planes& picture, int64_t timestampMs, std::vector<uint8_t>& out);
  // The next picture is coded as an IDR picture.
  void ForceKeyFrame();
  void SetIntraPeriod(uint32_t frames);
  base::Error Close();

 private:
  OpenH264Stream(ISVCEncoder* encoder, const OpenH264Settings& settings, SingleFrameVideoReader* reader);

  ISVCEncoder* encoder_;
  OpenH264Settings settings_;
  SingleFrameVideoReader* reader_;
  std::vector<uint8_t> i420_;
  int64_t frames_ = 0;
};

}  // namespace velmora::capture::softwareencoder
