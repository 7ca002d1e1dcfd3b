#include "internal/capture/pipeline/softwareencoder/openh264_stream.h"

#include <wels/codec_api.h>

#include <algorithm>
#include <climits>

#include <fmt/format.h>

namespace velmora::capture::softwareencoder {
namespace {

int ClampInt(int64_t v) { return int(std::clamp<int64_t>(v, 0, INT_MAX)); }

}  // namespace

void FillOpenH264Params(const OpenH264Settings& s, SEncParamExt& p) {
  int64_t frameRate = std::max<int64_t>(s.frameRate, 1);
  int bitrate = ClampInt(s.targetRate);
  p.iUsageType = SCREEN_CONTENT_REAL_TIME;
  p.iPicWidth = s.width;
  p.iPicHeight = s.height;
  p.iTargetBitrate = bitrate;
  p.iRCMode = RC_BITRATE_MODE;
  p.fMaxFrameRate = float(frameRate);
  p.bEnableFrameSkip = s.frameSkip;
  const int64_t intraPeriod = s.intraPeriod > 0 ? s.intraPeriod : frameRate * kIntraPeriodSeconds;
  p.uiIntraPeriod = unsigned(std::min<int64_t>(intraPeriod, UINT_MAX));
  p.iMultipleThreadIdc = 0;
  p.iSpatialLayerNum = 1;
  p.iTemporalLayerNum = 1;
  SSpatialLayerConfig& layer = p.sSpatialLayers[0];
  layer.iVideoWidth = s.width;
  layer.iVideoHeight = s.height;
  layer.fFrameRate = float(frameRate);
  layer.iSpatialBitrate = bitrate;
  layer.iMaxSpatialBitrate = UNSPECIFIED_BIT_RATE;
  layer.sSliceArgument.uiSliceNum = 1;
  if (!s.sizeLimitedSlices) {
    layer.sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
    return;
  }
  // OpenH264 only honours the slice size limit when the NAL size limit is set too.
  p.uiMaxNalSize = kSliceSizeLimit;
  layer.sSliceArgument.uiSliceMode = SM_SIZELIMITED_SLICE;
  layer.sSliceArgument.uiSliceSizeConstraint = kSliceSizeLimit;
}

base::Result<std::unique_ptr<OpenH264Stream>> OpenH264Stream::Open(const OpenH264Settings& settings) {
  ISVCEncoder* encoder = nullptr;
  if (WelsCreateSVCEncoder(&encoder) != 0 || encoder == nullptr) {
    return base::Error::New("openh264 encoder could not be created");
  }
  int traceLevel = WELS_LOG_ERROR;
  encoder->SetOption(ENCODER_OPTION_TRACE_LEVEL, &traceLevel);
  SEncParamExt params;
  encoder->GetDefaultParams(&params);
  FillOpenH264Params(settings, params);
  if (int rc = encoder->InitializeExt(&params); rc != cmResultSuccess) {
    WelsDestroySVCEncoder(encoder);
    return base::Error::New(fmt::format("openh264 encoder initialisation failed for {}x{}: {}", settings.width,
                                        settings.height, rc));
  }
  int videoFormat = videoFormatI420;
  encoder->SetOption(ENCODER_OPTION_DATAFORMAT, &videoFormat);
  return std::unique_ptr<OpenH264Stream>(new OpenH264Stream(encoder, settings));
}

OpenH264Stream::~OpenH264Stream() { (void)Close(); }  // nobody is left to hear a close failure

base::Error OpenH264Stream::Close() {
  if (encoder_ == nullptr) return {};
  int rc = encoder_->Uninitialize();
  WelsDestroySVCEncoder(encoder_);
  encoder_ = nullptr;
  if (rc != cmResultSuccess) return base::Error::New(fmt::format("openh264 encoder close failed: {}", rc));
  return {};
}

base::Error OpenH264Stream::Encode(const I420Planes& picture, std::vector<uint8_t>& out) {
  out.clear();
  if (encoder_ == nullptr) return base::Error::New("openh264 encoder is closed");
  // Times at the nominal frame rate, in milliseconds, for the rate control.
  const int64_t timestampMs = frames_ * 1000 / std::max<int64_t>(settings_.frameRate, 1);
  SSourcePicture src{};
  src.iColorFormat = videoFormatI420;
  src.iPicWidth = settings_.width;
  src.iPicHeight = settings_.height;
  src.iStride[0] = picture.yStride;
  src.iStride[1] = picture.uStride;
  src.iStride[2] = picture.vStride;
  src.pData[0] = const_cast<uint8_t*>(picture.y);
  src.pData[1] = const_cast<uint8_t*>(picture.u);
  src.pData[2] = const_cast<uint8_t*>(picture.v);
  src.uiTimeStamp = timestampMs;
  ++frames_;

  SFrameBSInfo info{};
  if (int rc = encoder_->EncodeFrame(&src, &info); rc != cmResultSuccess) {
    return base::Error::New(fmt::format("openh264 encode failed: {}", rc));
  }
  if (info.eFrameType == videoFrameTypeSkip || info.eFrameType == videoFrameTypeInvalid) return {};
  size_t total = 0;
  for (int l = 0; l < info.iLayerNum; ++l) {
    const SLayerBSInfo& layer = info.sLayerInfo[l];
    for (int n = 0; n < layer.iNalCount; ++n) total += size_t(layer.pNalLengthInByte[n]);
  }
  out.reserve(total);
  for (int l = 0; l < info.iLayerNum; ++l) {
    const SLayerBSInfo& layer = info.sLayerInfo[l];
    size_t size = 0;
    for (int n = 0; n < layer.iNalCount; ++n) size += size_t(layer.pNalLengthInByte[n]);
    out.insert(out.end(), layer.pBsBuf, layer.pBsBuf + size);
  }
  return {};
}

void OpenH264Stream::ForceKeyFrame() {
  if (encoder_ != nullptr) encoder_->ForceIntraFrame(true);
}

void OpenH264Stream::SetIntraPeriod(uint32_t frames) {
  if (encoder_ == nullptr || frames == 0) return;
  int period = int(std::min<uint32_t>(frames, INT_MAX));
  encoder_->SetOption(ENCODER_OPTION_IDR_INTERVAL, &period);
}

}  // namespace velmora::capture::softwareencoder
