// The one wrapper of the OpenH264 library that the capture encoders share:
// an encoder of I420 pictures of one size, one Annex-B access unit a picture.
// Its users choose the coding settings; this holds the library's calls.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "internal/base/error.h"
#include "internal/capture/media/frame_convert.h"

class ISVCEncoder;
struct TagEncParamExt;

namespace velmora::capture::media {

class OpenH264Encoder {
 public:
  // configure fills the library's default parameters with the user's
  // settings; the pictures are then width x height.
  static base::Result<std::unique_ptr<OpenH264Encoder>> Open(int width, int height,
                                                             const std::function<void(TagEncParamExt&)>& configure);
  ~OpenH264Encoder();  // closes; nobody is left to hear a close failure
  OpenH264Encoder(const OpenH264Encoder&) = delete;
  OpenH264Encoder& operator=(const OpenH264Encoder&) = delete;

  // Encodes one picture, timed in milliseconds for the rate control, into
  // out: the access unit, or empty when the picture was skipped. out's
  // buffer is reused.
  base::Error Encode(const I420Planes& picture, int64_t timestampMs, std::vector<uint8_t>& out);
  // The next picture is coded as an IDR picture.
  void ForceKeyFrame();
  void SetIntraPeriod(uint32_t frames);
  base::Error Close();

 private:
  OpenH264Encoder(ISVCEncoder* encoder, int width, int height) : encoder_(encoder), width_(width), height_(height) {}

  ISVCEncoder* encoder_;
  int width_, height_;
};

}  // namespace velmora::capture::media
