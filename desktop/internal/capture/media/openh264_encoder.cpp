/*
 * Drives one OpenH264 encoder from creation to destruction and gathers its output into one byte
 * vector a picture. Open creates and initialises the library object before wrapping it, so an
 * existing wrapper starts out ready to encode. Close releases that object and nulls encoder_,
 * which the other methods test before using it.
 */
#include "internal/capture/media/openh264_encoder.h"

#include <wels/codec_api.h>

#include <algorithm>
#include <climits>
#include <string>

namespace velmora::capture::media {

base::Result<std::unique_ptr<OpenH264Encoder>> OpenH264Encoder::Open(
    int width, int height, const std::function<void(TagEncParamExt&)>& configure) {
  ISVCEncoder* encoder = nullptr;
  if (WelsCreateSVCEncoder(&encoder) != 0 || encoder == nullptr) {
    return base::Error::New("openh264 encoder could not be created");
  }
  int traceLevel = WELS_LOG_ERROR;
  encoder->SetOption(ENCODER_OPTION_TRACE_LEVEL, &traceLevel);
  SEncParamExt params;
  encoder->GetDefaultParams(&params);
  // The same SPS/PPS ids for the whole stream: a viewer that lost one IDR
  // still holds parameter sets the next slices refer to.
  params.eSpsPpsIdStrategy = CONSTANT_ID;
  // Runs after the defaults and the id strategy are set, so the caller's choices win over both. It
  // must also set the picture size in params, as width and height are not copied there.
  configure(params);
  // No wrapper owns the encoder yet, so this failure path has to destroy it by hand.
  if (int rc = encoder->InitializeExt(&params); rc != cmResultSuccess) {
    WelsDestroySVCEncoder(encoder);
    return base::Error::New("openh264 encoder initialisation failed for " + std::to_string(width) + "x" +
                            std::to_string(height) + ": " + std::to_string(rc));
  }
  int videoFormat = videoFormatI420;
  encoder->SetOption(ENCODER_OPTION_DATAFORMAT, &videoFormat);
  return std::unique_ptr<OpenH264Encoder>(new OpenH264Encoder(encoder, width, height));
}

OpenH264Encoder::~OpenH264Encoder() { (void)Close(); }

base::Error OpenH264Encoder::Close() {
  // Makes a second call harmless, including the destructor's after an explicit Close. A failed
  // Uninitialize still ends in destruction, so its error is reported just once.
  if (encoder_ == nullptr) return {};
  int rc = encoder_->Uninitialize();
  WelsDestroySVCEncoder(encoder_);
  encoder_ = nullptr;
  if (rc != cmResultSuccess) return base::Error::New("openh264 encoder close failed: " + std::to_string(rc));
  return {};
}

base::Error OpenH264Encoder::Encode(const I420Planes& picture, int64_t timestampMs, std::vector<uint8_t>& out) {
  // Cleared before any check, so a failed call never leaves the previous picture's bytes in out.
  out.clear();
  ISVCEncoder* encoder = encoder_;
  if (encoder == nullptr) return base::Error::New("openh264 encoder is closed");
  SSourcePicture src{};
  src.iColorFormat = videoFormatI420;
  src.iPicWidth = width_;
  src.iPicHeight = height_;
  src.iStride[0] = picture.yStride;
  src.iStride[1] = picture.uStride;
  src.iStride[2] = picture.vStride;
  src.pData[0] = const_cast<uint8_t*>(picture.y);
  src.pData[1] = const_cast<uint8_t*>(picture.u);
  src.pData[2] = const_cast<uint8_t*>(picture.v);
  src.uiTimeStamp = timestampMs;
  SFrameBSInfo info{};
  if (int rc = encoder->EncodeFrame(&src, &info); rc != cmResultSuccess) {
    return base::Error::New("openh264 encode failed: " + std::to_string(rc));
  }
  // A skipped picture is a success with out left empty, so callers must check for emptiness before
  // sending.
  if (info.eFrameType == videoFrameTypeSkip || info.eFrameType == videoFrameTypeInvalid) return {};
  // Adds up all layers first so that the appends below need at most one allocation.
  size_t total = 0;
  for (int l = 0; l < info.iLayerNum; ++l) {
    const SLayerBSInfo& layer = info.sLayerInfo[l];
    for (int n = 0; n < layer.iNalCount; ++n) total += size_t(layer.pNalLengthInByte[n]);
  }
  out.reserve(total);
  for (int l = 0; l < info.iLayerNum; ++l) {
    const SLayerBSInfo& layer = info.sLayerInfo[l];
    size_t size = 0;
    // A layer's NAL units lie back to back in pBsBuf, so their lengths add up to the bytes to
    // copy: units of 10 and 4 bytes make one 14-byte copy.
    for (int n = 0; n < layer.iNalCount; ++n) size += size_t(layer.pNalLengthInByte[n]);
    out.insert(out.end(), layer.pBsBuf, layer.pBsBuf + size);
  }
  return {};
}

void OpenH264Encoder::ForceKeyFrame() {
  if (encoder_ != nullptr) encoder_->ForceIntraFrame(true);
}

void OpenH264Encoder::SetIntraPeriod(uint32_t frames) {
  // Zero is ignored and leaves the current interval in place.
  if (encoder_ == nullptr || frames == 0) return;
  // The option takes a signed int, so 3000000000 becomes INT_MAX instead of turning negative.
  int period = int(std::min<uint32_t>(frames, INT_MAX));
  encoder_->SetOption(ENCODER_OPTION_IDR_INTERVAL, &period);
}

}  // namespace velmora::capture::media
