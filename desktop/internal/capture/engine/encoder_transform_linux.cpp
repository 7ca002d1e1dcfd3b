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

// One OpenH264 encoder of I420 pictures.
class Encoder {
 public:
  static Hr Open(int width, int height, int64_t frameRate, int64_t bitrate, uint32_t gop,
                 std::unique_ptr<Encoder>* out) {
    ISVCEncoder* e = nullptr;
    if (WelsCreateSVCEncoder(&e) != 0 || e == nullptr) return Hr(kEFail, "openh264 encoder could not be created");
    int trace = WELS_LOG_ERROR;
    e->SetOption(ENCODER_OPTION_TRACE_LEVEL, &trace);
    SEncParamExt params;
    e->GetDefaultParams(&params);
    FillParams(width, height, frameRate, bitrate, gop, params);
    if (int rc = e->InitializeExt(&params); rc != cmResultSuccess) {
      WelsDestroySVCEncoder(e);
      return Hr(kEFail, "openh264 encoder initialisation failed for " + std::to_string(width) + "x" +
                            std::to_string(height) + ": " + std::to_string(rc));
    }
    int format = videoFormatI420;
    e->SetOption(ENCODER_OPTION_DATAFORMAT, &format);
    out->reset(new Encoder(e, width, height));
    return kSOk;
  }
  ~Encoder() {
    encoder_->Uninitialize();
    WelsDestroySVCEncoder(encoder_);
  }
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  // Encodes one picture into out (its buffer is reused); out stays empty
  // when the encoder gave nothing for it.
  Hr Encode(const uint8_t* y, int yStride, const uint8_t* u, const uint8_t* v, int64_t timestampMs,
            std::vector<uint8_t>& out) {
    out.clear();
    SSourcePicture src{};
    src.iColorFormat = videoFormatI420;
    src.iPicWidth = width_;
    src.iPicHeight = height_;
    src.iStride[0] = yStride;
    src.iStride[1] = src.iStride[2] = width_ / 2;
    src.pData[0] = const_cast<uint8_t*>(y);
    src.pData[1] = const_cast<uint8_t*>(u);
    src.pData[2] = const_cast<uint8_t*>(v);
    src.uiTimeStamp = timestampMs;
    SFrameBSInfo info{};
    if (int rc = encoder_->EncodeFrame(&src, &info); rc != cmResultSuccess) {
      return Hr(kEFail, "openh264 encode failed: " + std::to_string(rc));
    }
    if (info.eFrameType == videoFrameTypeSkip || info.eFrameType == videoFrameTypeInvalid) return kSOk;
    for (int l = 0; l < info.iLayerNum; ++l) {
      const SLayerBSInfo& layer = info.sLayerInfo[l];
      size_t size = 0;
      for (int n = 0; n < layer.iNalCount; ++n) size += size_t(layer.pNalLengthInByte[n]);
      out.insert(out.end(), layer.pBsBuf, layer.pBsBuf + size);
    }
    return kSOk;
  }
  void ForceKeyFrame() { encoder_->ForceIntraFrame(true); }
  void SetIntraPeriod(uint32_t frames) {
    int period = int(std::min<uint32_t>(frames, INT_MAX));
    encoder_->SetOption(ENCODER_OPTION_IDR_INTERVAL, &period);
  }

 private:
  Encoder(ISVCEncoder* e, int width, int height) : encoder_(e), width_(width), height_(height) {}

  ISVCEncoder* encoder_;
  int width_, height_;
};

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
    if (Hr hr = stream_->Encode(data, w, u, v, sampleTime / 10000, unit_); !hr.ok()) return hr;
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
    if (Hr hr = Encoder::Open(width, height, frameRate, int64_t(output_.bitrate), gop_, &stream_); !hr.ok()) {
      return hr;
    }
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
  std::unique_ptr<Encoder> stream_;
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
