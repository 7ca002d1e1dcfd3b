// The desktop program's software H.264 encoder for raw frames: frames are
// scaled down to fit the session's target size, converted to I420 and encoded
// by OpenH264 in its screen-content real-time mode.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/capture/model/records.h"
#include "internal/capture/model/video_encoder.h"
#include "internal/capture/model/media_sample.h"
#include "internal/capture/pipeline/softwareencoder/frame_converter.h"

namespace velmora::capture::softwareencoder {

inline constexpr char kBackendName[] = "software-openh264-screen-content";
inline constexpr int kDefaultFrameRate = 12;
inline constexpr int kIntraPeriodSeconds = 8;
inline constexpr unsigned kSliceSizeLimit = 12800;

// Bits per second: the session's bitrate, else a ladder by its target size.
int64_t SoftwareTargetBitrate(const Session& session);
// Frames per second: the session's rate, else 12.
int64_t SoftwareFrameRate(const Session& session);

struct VideoSize {
  int width = 0;
  int height = 0;
  bool operator==(const VideoSize&) const = default;
};

// w x h fitted into the box tw x th (never scaled up; no box when either side
// is not positive), each side then made even and at least 2. A source side
// below 1 gives 0 x 0.
VideoSize NormalizeSoftwareVideoDimensions(int64_t w, int64_t h, int64_t tw, int64_t th);

// Pixels as R, G, B, A bytes, rows stride bytes apart.
struct RgbaPicture {
  int width = 0;
  int height = 0;
  int stride = 0;
  std::vector<uint8_t> pixels;
};

// The raw frame as an RGBA picture ("video/bgra8", "video/rgba8", "video/nrgba8").
// The encoder does not go through it (I420FrameConverter reads the frame
// where it is); it states what the encoder's picture is.
base::Result<RgbaPicture> RawVideoSampleToImage(const NativeMediaSample& sample);

// Nearest-neighbour scaling; a picture that already has the size is returned as it is.
RgbaPicture ResizeNRGBANearest(RgbaPicture picture, int w, int h);

class OpenH264Stream;

struct EncoderOptions {
  // Rate control may drop frames to hold the bitrate. Only tests that count
  // frames turn it off.
  bool frameSkip = true;
  // Slices of at most kSliceSizeLimit bytes; false codes one slice per
  // picture (for comparisons with encoders that have no size limit).
  bool sizeLimitedSlices = true;
};

class WindowsOpenH264Encoder : public SoftwareVideoEncoder {
 public:
  WindowsOpenH264Encoder(int64_t frameRate, int64_t targetRate, EncoderOptions options = {});
  ~WindowsOpenH264Encoder() override;

  std::string BackendName() const override { return kBackendName; }
  base::Error Close() override;
  base::Result<std::vector<uint8_t>> Encode(const NativeMediaSample& sample, int width,
                                            int height) override;
  base::Error Reconfigure(const Session& session) override;
  void ForceKeyFrame() override { keyFramePending_.store(true); }

  // Builds the OpenH264 encoder at this size (replacing a running one).
  base::Error Rebuild(int width, int height);

 private:
  base::Error RebuildLocked(int width, int height);

  // Held by Encode, Reconfigure and Close for their whole run: the
  // converter's buffers are reused between frames.
  std::mutex mu_;
  I420FrameConverter converter_;
  std::unique_ptr<OpenH264Stream> encoder_;
  int width_ = 0;
  int height_ = 0;
  int64_t frameRate_;
  int64_t targetRate_;
  EncoderOptions options_;
  // Asked for from other threads while a frame may be encoding; served by the next Encode.
  std::atomic<bool> keyFramePending_{false};
};

class WindowsOpenH264EncoderFactory : public SoftwareVideoEncoderFactory {
 public:
  explicit WindowsOpenH264EncoderFactory(EncoderOptions options = {}) : options_(options) {}

  bool Available() const override { return true; }
  std::string BackendName() const override { return kBackendName; }
  base::Result<std::unique_ptr<SoftwareVideoEncoder>> Create(
      const NativeMediaSample& sample, const Session& session) const override;
  bool Supports(std::string_view format) const override;

 private:
  EncoderOptions options_;
};

}  // namespace velmora::capture::softwareencoder
