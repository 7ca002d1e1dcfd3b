/*
 * Checks the frame fitting and the NV12 and YUY2 conversions against hand-worked numbers and
 * against slow per-pixel models. Noise supplies repeatable source pictures, ReferenceShrink models
 * the bilinear shrink, and RefY, RefU and RefV model the colour formula. The conversion tests hand
 * over a buffer with guard bytes behind the stated size, so a write past the end shows up as a
 * changed guard byte.
 */
#include "internal/capture/media/frame_convert.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

namespace velmora::capture::media {
namespace {

// The fixed seed gives the same bytes on each run, so a failure can be repeated. Alpha is noise
// too, and rows are packed at w * 4 bytes.
std::vector<uint8_t> Noise(int w, int h, uint32_t seed) {
  std::vector<uint8_t> v(size_t(w) * size_t(h) * 4);
  std::mt19937 r(seed);
  for (auto& b : v) b = uint8_t(r());
  return v;
}

TEST(FrameFit, DrawsTheSourceCentredWithBlackBands) {
  struct Case {
    int w, h, tw, th;
    FitGeometry want;
  };
  // The smaller of the two scales wins and the rest is split into bands: 1920x1200 scales by 0.6
  // to 1152x720, leaving (1280 - 1152) / 2 = 64 columns on the left. A 1x1000 source would be 0.48
  // columns wide, so the width is held at 1. Equal sizes do not count as shrinking.
  const Case cases[] = {
      {2560, 1440, 1280, 720, {1280, 720, 0, 0, true}},
      {1920, 1200, 1280, 720, {1152, 720, 64, 0, true}},
      {800, 600, 1280, 720, {960, 720, 160, 0, false}},
      {1920, 1080, 1920, 1080, {1920, 1080, 0, 0, false}},
      {1, 1000, 853, 480, {1, 480, 426, 0, true}},
  };
  for (const Case& c : cases) {
    FitGeometry g = ComputeFit(c.w, c.h, c.tw, c.th);
    EXPECT_EQ(g.drawnWidth, c.want.drawnWidth) << c.w << "x" << c.h;
    EXPECT_EQ(g.drawnHeight, c.want.drawnHeight);
    EXPECT_EQ(g.x0, c.want.x0);
    EXPECT_EQ(g.y0, c.want.y0);
    EXPECT_EQ(g.shrinking, c.want.shrinking);
  }
}

TEST(FrameFit, BandsStayBlackAndDrawnPixelsAreOpaque) {
  auto src = Noise(1920, 1200, 1);
  FrameFitter fitter;
  std::vector<uint8_t> out;
  fitter.Fit({src.data(), 1920, 1200, 1920 * 4}, 1280, 720, out);
  ASSERT_EQ(out.size(), 1280u * 720u * 4u);
  for (int y : {0, 359, 719}) {
    // The drawn columns run from 64 to 64 + 1152 - 1 = 1215, so 63 and 1216 are the band columns
    // that touch the picture. Alpha alone tells them apart: 0 in a band, 255 in the picture.
    for (int x : {0, 63, 1216, 1279}) EXPECT_EQ(out[(size_t(y) * 1280 + size_t(x)) * 4 + 3], 0) << x;
    for (int x : {64, 640, 1215}) EXPECT_EQ(out[(size_t(y) * 1280 + size_t(x)) * 4 + 3], 255) << x;
  }
}

TEST(FrameFit, UpscaleCopiesPixelsAndShrinkBlendsNeighbours) {
  // 2x2 into 4x4: plain pixel copy.
  const uint8_t px[16] = {10, 20, 30, 0, 40, 50, 60, 0, 70, 80, 90, 0, 100, 110, 120, 0};
  FrameFitter fitter;
  std::vector<uint8_t> out;
  fitter.Fit({px, 2, 2, 8}, 4, 4, out);
  EXPECT_EQ(out[0], 10);
  // Target pixel (1, 1) comes from source (0, 0), while (2, 1) already comes from source (1, 0),
  // whose blue is 40.
  EXPECT_EQ(out[(1 * 4 + 1) * 4], 10);
  EXPECT_EQ(out[(1 * 4 + 2) * 4], 40);
  EXPECT_EQ(out[(3 * 4 + 3) * 4 + 2], 120);
  // 2x1 into 1x1: the average of the two.
  const uint8_t pair[8] = {0, 100, 200, 0, 100, 200, 255, 0};
  // The one target centre falls halfway between both pixels, so each weighs 0.5. Red gives (200 +
  // 255) / 2 = 227.5, which is cut to 227, not rounded, and alpha becomes 255 although the source
  // holds 0.
  fitter.Fit({pair, 2, 1, 8}, 1, 1, out);
  EXPECT_EQ(out[0], 50);
  EXPECT_EQ(out[1], 150);
  EXPECT_EQ(out[2], 227);
  EXPECT_EQ(out[3], 255);
}

// The shrink written as the blend of four neighbours per pixel, straight
// from its definition.
std::vector<uint8_t> ReferenceShrink(const std::vector<uint8_t>& src, int w, int h, int tw, int th) {
  // Placement is taken from ComputeFit itself, so this model checks only the blending; the
  // geometry has its own test above.
  const FitGeometry g = ComputeFit(w, h, tw, th);
  std::vector<uint8_t> out(size_t(tw) * size_t(th) * 4, 0);
  // Maps the centre of target pixel i to a source position. Going from 1080 to 720, i = 0 gives
  // 0.5 * 1.5 - 0.5 = 0.25: neighbours 0 and 1, the second weighing 0.25. The clamps matter for a
  // source one pixel wide or high, where both neighbours must be 0.
  auto tap = [](int i, int count, int size, int* i0, int* i1, float* wt) {
    const double p = (i + 0.5) * size / count - 0.5;
    const int f = int(std::floor(p));
    *wt = float(std::clamp(p - f, 0.0, 1.0));
    *i0 = std::clamp(f, 0, size - 1);
    *i1 = std::clamp(f + 1, 0, size - 1);
  };
  for (int y = 0; y < g.drawnHeight; ++y) {
    int y0, y1;
    float wy;
    tap(y, g.drawnHeight, h, &y0, &y1, &wy);
    for (int x = 0; x < g.drawnWidth; ++x) {
      int x0, x1;
      float wx;
      tap(x, g.drawnWidth, w, &x0, &x1, &wx);
      const float ix = 1.0f - wx, iy = 1.0f - wy;
      uint8_t* d = &out[(size_t(y + g.y0) * size_t(tw) + size_t(x + g.x0)) * 4];
      for (int k = 0; k < 3; ++k) {
        auto at = [&](int sx, int sy) { return src[(size_t(sy) * size_t(w) + size_t(sx)) * 4 + size_t(k)]; };
        // Blends across first, then down, in float. Another grouping can round differently, and
        // since the cast below truncates, a tiny difference may change a byte and break the exact
        // comparison.
        const float v = (at(x0, y0) * ix + at(x1, y0) * wx) * iy + (at(x0, y1) * ix + at(x1, y1) * wx) * wy;
        d[k] = uint8_t(std::clamp(v, 0.0f, 255.0f));
      }
      d[3] = 255;
    }
  }
  return out;
}

TEST(FrameFit, ShrinkGivesTheFourNeighbourBlendToTheBit) {
  // One fitter for all sizes, so its kept tables and rows are reused across
  // size changes; the reused output buffer starts dirty.
  FrameFitter fitter;
  std::vector<uint8_t> out(16, 0xee);
  struct Case {
    int w, h, tw, th;
  };
  // 1280x721 is the barely shrinking case: the row weights climb from almost 0 to almost 1 over
  // the picture's height.
  const Case cases[] = {{1920, 1080, 1280, 720}, {2560, 1440, 1280, 720}, {1920, 1200, 1280, 720},
                        {1001, 777, 640, 360},   {640, 4000, 320, 240},   {1280, 721, 1280, 720}};
  for (const Case& c : cases) {
    const auto src = Noise(c.w, c.h, uint32_t(c.w * 7 + c.h));
    fitter.Fit({src.data(), c.w, c.h, c.w * 4}, c.tw, c.th, out);
    EXPECT_EQ(out, ReferenceShrink(src, c.w, c.h, c.tw, c.th)) << c.w << "x" << c.h << " into " << c.tw << "x" << c.th;
  }
}

// Black gives 16 and white gives (220 * 255 + 128 >> 8) + 16 = 235.
int RefY(const uint8_t* p) { return ((66 * p[2] + 129 * p[1] + 25 * p[0] + 128) >> 8) + 16; }
// The weights add up to zero, so any grey gives 128. The shift rounds negative sums down: full
// yellow gives -28432 >> 8 = -112 and so 16, where a division by 256 would give 17.
int RefU(const uint8_t* p) { return ((112 * p[0] - 38 * p[2] - 74 * p[1] + 128) >> 8) + 128; }
int RefV(const uint8_t* p) { return ((112 * p[2] - 94 * p[1] - 18 * p[0] + 128) >> 8) + 128; }

TEST(Nv12, MatchesTheFormulaAndNeverWritesPastTheBuffer) {
  // Odd sizes clamp the last block's second row and column; widths past 256
  // pixels are converted in several pieces a row.
  for (auto [w, h] : {std::pair{64, 32}, std::pair{853, 480}, std::pair{3, 3}, std::pair{1, 1}, std::pair{5, 2},
                      std::pair{513, 7}, std::pair{1920, 4}, std::pair{37, 6}}) {
    auto src = Noise(w, h, uint32_t(w * h));
    // Channels only at 0 and 255, the formula's extremes, on one size.
    if (w == 37) {
      for (auto& b : src) b = (b & 1) ? 255 : 0;
    }
    // Rounds down for odd sizes: 3x3 gets 13 bytes, 9 of luma and 4 of chroma, and 1x1 gets a
    // single luma byte with no chroma.
    const size_t size = size_t(w) * size_t(h) * 3 / 2;
    std::vector<uint8_t> out(size + 64, 0xAB);
    ConvertBgraToNv12({src.data(), w, h, w * 4}, out.data(), size);
    for (size_t i = size; i < out.size(); ++i) ASSERT_EQ(out[i], 0xAB) << w << "x" << h;
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        ASSERT_EQ(out[size_t(y) * size_t(w) + size_t(x)], RefY(&src[(size_t(y) * size_t(w) + size_t(x)) * 4]));
      }
    }
    const size_t luma = size_t(w) * size_t(h);
    for (int by = 0; by < (h + 1) / 2; ++by) {
      for (int bx = 0; bx < (w + 1) / 2; ++bx) {
        int su = 0, sv = 0;
        for (int dy = 0; dy < 2; ++dy) {
          for (int dx = 0; dx < 2; ++dx) {
            // Repeats the last row and column for blocks that hang over the edge; in a 3x3
            // picture, block (1, 1) counts pixel (2, 2) four times.
            const int y = std::min(2 * by + dy, h - 1), x = std::min(2 * bx + dx, w - 1);
            const uint8_t* p = &src[(size_t(y) * size_t(w) + size_t(x)) * 4];
            su += RefU(p);
            sv += RefV(p);
          }
        }
        const size_t at = luma + size_t(by) * size_t(w) + size_t(bx) * 2;
        if (at >= size) break;
        ASSERT_EQ(out[at], std::clamp(su / 4, 0, 255)) << w << "x" << h << " block " << bx << "," << by;
        // With an odd width the last block has no room for its V: at 3x3, block (1, 0) would put
        // it at byte 12, which is the first U of the next chroma row.
        if (2 * bx + 1 < w && at + 1 < size) {
          ASSERT_EQ(out[at + 1], std::clamp(sv / 4, 0, 255));
        }
      }
    }
  }
}

TEST(Yuy2, OddWidthsStayInsideTheBuffer) {
  for (auto [w, h] : {std::pair{853, 3}, std::pair{1, 1}}) {
    auto src = Noise(w, h, 7);
    // A 1x1 picture gets 2 bytes, half of a Y0 U Y1 V group, so writing the whole group would hit
    // the guard bytes.
    const size_t size = size_t(w) * size_t(h) * 2;
    std::vector<uint8_t> out(size + 16, 0xCD);
    ConvertBgraToYuy2({src.data(), w, h, w * 4}, out.data(), size);
    for (size_t i = size; i < out.size(); ++i) ASSERT_EQ(out[i], 0xCD);
    EXPECT_EQ(out[0], RefY(src.data()));
  }
}

}  // namespace
}  // namespace velmora::capture::media
