/*
 * Maps the encoder settings onto OpenH264's parameter block and runs one encoder with them. Open
 * passes FillOpenH264Params as the callback that adjusts the parameters, then wraps the opened
 * encoder. Encode supplies each picture with a time derived from the frame count, while the other
 * methods forward to the same encoder.
 */
#include "internal/capture/pipeline/softwareencoder/openh264_stream.h"

#include <wels/codec_api.h>

#include <algorithm>
#include <climits>


namespace velmora::capture::softwareencoder {
namespace {

// Saturates instead of wrapping: a negative rate becomes 0, and the INT64_MAX that
// SoftwareTargetBitrate gives on overflow becomes INT_MAX.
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
  // Without an explicit period the distance follows the frame rate: 12 frames per second times 8
  // seconds gives 96.
  const int64_t intraPeriod = s.intraPeriod > 0 ? s.intraPeriod : frameRate * kIntraPeriodSeconds;
  p.uiIntraPeriod = unsigned(std::min<int64_t>(intraPeriod, UINT_MAX));
  p.iMultipleThreadIdc = 0;
  p.iSpatialLayerNum = 1;
  p.iTemporalLayerNum = 1;
  // With a single spatial layer, its size, rate and bitrate repeat those of the whole picture.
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
  auto encoder = media::OpenH264Encoder::Open(settings.width, settings.height,
                                              [&settings](SEncParamExt& params) { FillOpenH264Params(settings, params); });
  if (!encoder.ok()) return encoder.error();
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<OpenH264Stream>(new OpenH264Stream(std::move(*encoder), settings));
}

OpenH264Stream::~OpenH264Stream() = default;

base::Error OpenH264Stream::Close() { return encoder_->Close(); }

base::Error OpenH264Stream::Encode(const I420Planes& picture, std::vector<uint8_t>& out) {
  // Times at the nominal frame rate, in milliseconds, for the rate control.
  const int64_t timestampMs = frames_ * 1000 / std::max<int64_t>(settings_.frameRate, 1);
  // Counts pictures submitted, so time also advances past one that is skipped or fails. Dividing
  // the running total keeps rounding from adding up: at 12 frames per second the times are 0, 83,
  // 166, 250.
  ++frames_;
  return encoder_->Encode(picture, timestampMs, out);
}

void OpenH264Stream::ForceKeyFrame() { encoder_->ForceKeyFrame(); }

void OpenH264Stream::SetIntraPeriod(uint32_t frames) { encoder_->SetIntraPeriod(frames); }

}  // namespace velmora::capture::softwareencoder
