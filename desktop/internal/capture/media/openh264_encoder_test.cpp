#include "internal/capture/media/openh264_encoder.h"

#include <gtest/gtest.h>
#include <wels/codec_api.h>

#include <vector>

namespace velmora::capture::media {
namespace {

// The NAL units of an Annex-B access unit: (type, first payload byte).
std::vector<std::pair<int, uint8_t>> Nals(const std::vector<uint8_t>& au) {
  std::vector<std::pair<int, uint8_t>> out;
  for (size_t i = 0; i + 3 < au.size(); ++i) {
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) {
      size_t h = i + 3;
      out.emplace_back(au[h] & 0x1f, h + 1 < au.size() ? au[h + 1] : 0);
      i = h;
    }
  }
  return out;
}

// Every IDR of a stream carries its SPS and PPS, and the PPS keeps id 0 (its
// first bit, ue(v) 0, is set), so a viewer that lost one IDR still decodes the next.
TEST(OpenH264Encoder, EveryIdrCarriesParameterSetsWithConstantIds) {
  constexpr int kW = 64, kH = 64;
  auto encoder = OpenH264Encoder::Open(kW, kH, [](TagEncParamExt& p) {
    p.iUsageType = SCREEN_CONTENT_REAL_TIME;
    p.iPicWidth = kW;
    p.iPicHeight = kH;
    p.iTargetBitrate = 500000;
    p.fMaxFrameRate = 30;
    p.bEnableFrameSkip = false;
    p.sSpatialLayers[0].iVideoWidth = kW;
    p.sSpatialLayers[0].iVideoHeight = kH;
    p.sSpatialLayers[0].fFrameRate = 30;
    p.sSpatialLayers[0].iSpatialBitrate = 500000;
  });
  ASSERT_TRUE(encoder.ok()) << encoder.error().message();
  std::vector<uint8_t> planes(kW * kH * 3 / 2);
  I420Planes pic{planes.data(), planes.data() + kW * kH, planes.data() + kW * kH * 5 / 4, kW, kW / 2, kW / 2};
  int idrs = 0;
  std::vector<uint8_t> out;
  for (int frame = 0; frame < 6; ++frame) {
    for (size_t i = 0; i < planes.size(); ++i) planes[i] = uint8_t(i * 7 + frame * 31);
    if (frame % 2 == 0) (*encoder)->ForceKeyFrame();
    ASSERT_FALSE((*encoder)->Encode(pic, frame * 33, out));
    bool idr = false, sps = false, pps = false;
    for (auto [type, first] : Nals(out)) {
      idr = idr || type == 5;
      sps = sps || type == 7;
      if (type == 8) {
        pps = true;
        EXPECT_TRUE(first & 0x80) << "PPS id is not 0 in frame " << frame;
      }
    }
    if (idr) {
      ++idrs;
      EXPECT_TRUE(sps && pps) << "IDR without parameter sets in frame " << frame;
    }
  }
  EXPECT_GE(idrs, 3);
}

}  // namespace
}  // namespace velmora::capture::media
