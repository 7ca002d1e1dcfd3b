// The software H.264 encoder transform: the project's OpenH264 stream behind
// the transform calls the engine makes. It takes NV12 frames, gives one
// Annex-B access unit per frame (no frame skipping, like the system encoders
// the engine was built for), and supports GOP size and forced key frames.
#include <libyuv/convert.h>

#include <algorithm>
#include <climits>

#include "internal/capture/engine/platform.h"
#include "internal/capture/engine/platform_linux.h"
#include "internal/capture/pipeline/softwareencoder/openh264_stream.h"

namespace velmora::capture::engine {
namespace {

namespace sw = velmora::capture::softwareencoder;

inline constexpr char kEncoderName[] = "OpenH264 Video Encoder Transform";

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
    uint8_t* y = i420_.data();
    uint8_t* u = y + size_t(ew) * size_t(eh);
    uint8_t* v = u + size_t(cw) * size_t(ch);
    libyuv::NV12ToI420(data, w, data + size_t(w) * size_t(h), w, y, ew, u, cw, v, cw, ew, eh);
    base::Error err = stream_->EncodePlanes({y, u, v, ew, cw, cw}, sampleTime / 10000, unit_);
    if (!err.ok()) return Hr(kEFail, err.message());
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
    sw::OpenH264Settings settings;
    settings.width = int(input_.width) & ~1;
    settings.height = int(input_.height) & ~1;
    settings.frameRate = std::max<int64_t>(output_.fpsDen == 0 ? 30 : output_.fpsNum / output_.fpsDen, 1);
    settings.targetRate = int64_t(output_.bitrate);
    settings.frameSkip = false;
    settings.intraPeriod = gop_;
    auto stream = sw::OpenH264Stream::OpenPlanar(settings);
    if (!stream.ok()) return Hr(kEFail, stream.error().message());
    stream_ = std::move(*stream);
    const size_t ew = size_t(settings.width), eh = size_t(settings.height);
    i420_.assign(ew * eh + 2 * (ew / 2) * (eh / 2), 0);
    unit_.reserve(1 << 20);
    if (forcePending_) stream_->ForceKeyFrame();
    forcePending_ = false;
    return kSOk;
  }

  MediaType output_, input_;
  bool haveOutput_ = false, haveInput_ = false;
  uint32_t gop_ = 0;
  bool forcePending_ = false;
  std::unique_ptr<sw::OpenH264Stream> stream_;
  std::vector<uint8_t> i420_, unit_;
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
