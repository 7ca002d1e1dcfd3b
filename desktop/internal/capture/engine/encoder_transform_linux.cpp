// The software H.264 encoder transform: OpenH264 behind the transform calls
// the engine makes. It takes NV12 frames, gives one Annex-B access unit per
// frame (no frame skipping, like the system encoders the engine was built
// for), and supports GOP size and forced key frames.
//
// Its settings are chosen for 1080p at 30 frames a second on one core: the
// general-purpose (camera) coding tools, low complexity, one thread and one
// slice per picture. OpenH264's screen-content tools cost about five times as
// much CPU on busy screens and cannot keep 30 frames a second at 1080p;
// several threads or size-limited slices add CPU without lowering the
// latency much. The room client packetises whole access units itself.
#include <libyuv/planar_functions.h>
#include <wels/codec_api.h>

#include <algorithm>
#include <climits>
#include <string>

#include "internal/capture/engine/platform.h"
#include "internal/capture/engine/platform_linux.h"
#include "internal/capture/media/openh264_encoder.h"

namespace velmora::capture::engine {
namespace {

inline constexpr char kEncoderName[] = "OpenH264 Video Encoder Transform";
// H.264 profile_idc of the streams it codes.
inline constexpr uint32_t kBaselineProfile = 66;

// An IDR picture every this many seconds of frames when no GOP size is set.
inline constexpr int64_t kDefaultIntraSeconds = 8;

void FillParams(int width, int height, int64_t frameRate, int64_t bitrate, uint32_t gop, SEncParamExt& p) {
  const int rate = int(std::clamp<int64_t>(bitrate, 1, INT_MAX));
  frameRate = std::max<int64_t>(frameRate, 1);
  p.iUsageType = CAMERA_VIDEO_REAL_TIME;
  p.iPicWidth = width;
  p.iPicHeight = height;
  p.iTargetBitrate = rate;
  p.iRCMode = RC_BITRATE_MODE;
  p.fMaxFrameRate = float(frameRate);
  p.bEnableFrameSkip = false;
  p.uiIntraPeriod = gop > 0 ? gop : unsigned(std::min<int64_t>(frameRate * kDefaultIntraSeconds, UINT_MAX));
  // Key frames come from the GOP and from requests only. OpenH264 would also
  // start one wherever the picture changes much (a window switch, a slide, a
  // colour fade): each such IDR is several times a delta's size, and a
  // viewer whose decoding is behind drops the late frames before a key frame
  // it already holds, so every extra one costs frames on a busy viewer.
  p.bEnableSceneChangeDetect = false;
  p.iComplexityMode = LOW_COMPLEXITY;
  p.iMultipleThreadIdc = 1;
  p.iSpatialLayerNum = 1;
  p.iTemporalLayerNum = 1;
  SSpatialLayerConfig& layer = p.sSpatialLayers[0];
  layer.iVideoWidth = width;
  layer.iVideoHeight = height;
  layer.fFrameRate = float(frameRate);
  layer.iSpatialBitrate = rate;
  layer.iMaxSpatialBitrate = UNSPECIFIED_BIT_RATE;
  layer.uiProfileIdc = PRO_BASELINE;
  layer.sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
  layer.sSliceArgument.uiSliceNum = 1;
}

class OpenH264Transform : public EncoderTransform {
 public:
  Hr GetAttributes(TransformAttributes* out) override {
    *out = TransformAttributes{};
    return kSOk;
  }
  Hr UnlockAsync() override { return kSOk; }

  Hr GetOutputAvailableType(uint32_t index, MediaType* out) override {
    if (index > 0) return kMFENoMoreTypes;
    *out = MediaType{.subtype = Subtype::kH264};
    return kSOk;
  }
  Hr SetOutputType(const MediaType& type) override {
    if (type.subtype != Subtype::kH264 || type.width < 2 || type.height < 2) return kMFEInvalidMediaType;
    output_ = type;
    haveOutput_ = true;
    stream_.reset();
    return kSOk;
  }
  // Even sizes (an odd last row or column is left out) in the baseline profile.
  Hr GetOutputCurrentType(MediaType* out) override {
    if (!haveOutput_) return Hr(kMFEInvalidMediaType, "output type not set");
    *out = output_;
    out->width &= ~1u;
    out->height &= ~1u;
    out->profile = kBaselineProfile;
    return kSOk;
  }
  Hr GetInputAvailableType(uint32_t index, MediaType* out) override {
    if (!haveOutput_) return Hr(kMFEInvalidMediaType, "output type not set");
    if (index > 0) return kMFENoMoreTypes;
    *out = MediaType{.subtype = Subtype::kNV12, .width = output_.width, .height = output_.height,
                     .fpsNum = output_.fpsNum, .fpsDen = output_.fpsDen};
    return kSOk;
  }
  Hr SetInputType(const MediaType& type) override {
    if (!haveOutput_) return Hr(kMFEInvalidMediaType, "output type not set");
    if (type.subtype != Subtype::kNV12 || type.width != output_.width || type.height != output_.height) {
      return kMFEInvalidMediaType;
    }
    input_ = type;
    haveInput_ = true;
    stream_.reset();
    return kSOk;
  }

  bool HasCodecSettings() override { return true; }
  Hr SetGopSize(uint32_t frames) override {
    if (frames == 0) return kEInvalidArg;
    gop_ = frames;
    if (stream_) stream_->SetIntraPeriod(frames);
    return kSOk;
  }
  Hr ForceKeyFrame() override {
    if (stream_) {
      stream_->ForceKeyFrame();
    } else {
      forcePending_ = true;
    }
    return kSOk;
  }

  Hr ProcessMessage(TransformMessage message) override {
    if (message == TransformMessage::kFlush) pending_ = false;
    if (message == TransformMessage::kBeginStreaming && haveInput_ && !stream_) return Open();
    return kSOk;
  }

  Hr GetOutputStreamInfo(OutputStreamInfo* out) override {
    *out = OutputStreamInfo{.flags = kOutputProvidesSamples, .size = 0, .alignment = 0};
    return kSOk;
  }

  Hr ProcessInput(const uint8_t* data, size_t size, int64_t sampleTime, int64_t duration) override {
    if (!haveInput_) return Hr(kMFEInvalidMediaType, "input type not set");
    if (pending_) return kMFENotAccepting;
    const int w = int(input_.width), h = int(input_.height);
    if (data == nullptr || size < size_t(w) * size_t(h) * 3 / 2) return Hr(kEInvalidArg, "short input frame");
    if (!stream_) {
      if (Hr hr = Open(); !hr.ok()) return hr;
    }
    // The encoder codes even sizes; an odd last row or column is left out.
    const int ew = w & ~1, eh = h & ~1, cw = ew / 2, ch = eh / 2;
    // The luma plane is read where it is; only the interleaved chroma is split.
    uint8_t* u = chroma_.data();
    uint8_t* v = u + size_t(cw) * size_t(ch);
    libyuv::SplitUVPlane(data + size_t(w) * size_t(h), w, u, cw, v, cw, cw, ch);
    const media::I420Planes picture{data, u, v, w, cw, cw};
    if (auto err = stream_->Encode(picture, sampleTime / 10000, unit_)) return Hr(kEFail, err.message());
    if (unit_.empty()) return kSOk;
    pending_ = true;
    sampleTime_ = sampleTime;
    duration_ = duration;
    return kSOk;
  }

  Hr ProcessOutput(EncodedOutput* out) override {
    if (!pending_) return kMFETransformNeedMoreInput;
    pending_ = false;
    *out = EncodedOutput{unit_.data(), unit_.size(), sampleTime_, duration_, 0};
    return kSOk;
  }

 private:
  Hr Open() {
    const int width = int(input_.width) & ~1, height = int(input_.height) & ~1;
    const int64_t frameRate = std::max<int64_t>(output_.fpsDen == 0 ? 30 : output_.fpsNum / output_.fpsDen, 1);
    auto opened = media::OpenH264Encoder::Open(width, height, [&](SEncParamExt& p) {
      FillParams(width, height, frameRate, int64_t(output_.bitrate), gop_, p);
    });
    if (!opened.ok()) return Hr(kEFail, opened.error().message());
    stream_ = std::move(*opened);
    const size_t ew = size_t(width), eh = size_t(height);
    chroma_.assign(2 * (ew / 2) * (eh / 2), 0);
    unit_.reserve(1 << 20);
    if (forcePending_) stream_->ForceKeyFrame();
    forcePending_ = false;
    return kSOk;
  }

  MediaType output_, input_;
  bool haveOutput_ = false, haveInput_ = false;
  uint32_t gop_ = 0;
  bool forcePending_ = false;
  std::unique_ptr<media::OpenH264Encoder> stream_;
  std::vector<uint8_t> chroma_, unit_;
  bool pending_ = false;
  int64_t sampleTime_ = 0, duration_ = 0;
};

class OpenH264Activation : public EncoderActivation {
 public:
  std::string FriendlyName() const override { return kEncoderName; }
  Hr Activate(std::unique_ptr<EncoderTransform>* out) override {
    *out = std::make_unique<OpenH264Transform>();
    return kSOk;
  }
};

}  // namespace

EncoderEnumeration EnumerateOpenH264Encoders() {
  EncoderEnumeration e;
  e.entries.push_back(std::make_unique<OpenH264Activation>());
  return e;
}

}  // namespace velmora::capture::engine
