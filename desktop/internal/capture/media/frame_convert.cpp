#include "internal/capture/media/frame_convert.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <libyuv/convert.h>
#include <libyuv/convert_from_argb.h>

namespace velmora::capture::media {

// The per-pixel loops read and write only buffers that one thread owns for
// the call. ThreadSanitizer's check of each byte access adds nothing there
// but makes a 1080p frame cost a quarter of a second or more, so a sanitizer
// build fell to a few frames a second (and far fewer on a loaded machine).
// Such a function gets no sanitized callee inlined, so the loops call only
// helpers marked the same way.
#if defined(__SANITIZE_THREAD__)
#define VL_PIXEL_LOOP __attribute__((no_sanitize("thread")))
#else
#define VL_PIXEL_LOOP
#endif

namespace {

VL_PIXEL_LOOP inline int MinOf(int a, int b) { return b < a ? b : a; }
VL_PIXEL_LOOP inline int ClampInt(int v, int lo, int hi) { return v < lo ? lo : hi < v ? hi : v; }
VL_PIXEL_LOOP inline float ClampFloat(float v, float lo, float hi) { return v < lo ? lo : hi < v ? hi : v; }

}  // namespace

FitGeometry ComputeFit(int W, int H, int TW, int TH) {
  FitGeometry g;
  if (W <= 0 || H <= 0 || TW <= 0 || TH <= 0) return g;
  const double s = std::min(double(TH) / H, double(TW) / W);
  g.drawnHeight = std::clamp(int(std::floor(H * s)), 1, TH);
  g.drawnWidth = std::clamp(int(std::floor(W * s)), 1, TW);
  g.x0 = (TW - g.drawnWidth) / 2;
  g.y0 = (TH - g.drawnHeight) / 2;
  g.shrinking = g.drawnHeight < H || g.drawnWidth < W;
  return g;
}

void FrameFitter::Prepare(const FrameView& src, const FitGeometry& g) {
  if (src.width == srcW_ && src.height == srcH_ && g.drawnWidth == m_ && g.drawnHeight == n_) return;
  srcW_ = src.width;
  srcH_ = src.height;
  m_ = g.drawnWidth;
  n_ = g.drawnHeight;
  auto build = [](std::vector<FitTap>& taps, int count, int size) {
    taps.resize(size_t(count));
    for (int i = 0; i < count; ++i) {
      double p = (i + 0.5) * size / count - 0.5;
      int i0 = int(std::floor(p));
      float w = float(std::clamp(p - i0, 0.0, 1.0));
      taps[size_t(i)] = {std::clamp(i0, 0, size - 1), std::clamp(i0 + 1, 0, size - 1), w};
    }
  };
  build(xs_, m_, srcW_);
  build(ys_, n_, srcH_);
}

namespace {

// The blend works on a pixel's four channels at once where the processor has
// four-lane floats: each lane does the per-channel formula's float operations
// in the same order, so the result is the same to the bit (the alpha lane is
// computed and dropped).
#if defined(__SSE2__)
VL_PIXEL_LOOP inline __m128 LoadPixel(const uint8_t* p) {
  int32_t word;
  std::memcpy(&word, p, 4);
  const __m128i zero = _mm_setzero_si128();
  const __m128i bytes = _mm_cvtsi32_si128(word);
  return _mm_cvtepi32_ps(_mm_unpacklo_epi16(_mm_unpacklo_epi8(bytes, zero), zero));
}
#endif

// The horizontal blends of one source row: four floats per drawn column.
VL_PIXEL_LOOP void BlendSourceRow(const uint8_t* __restrict row, const FitTap* __restrict xs, int m,
                                  float* __restrict out) {
  for (int x = 0; x < m; ++x) {
    const FitTap tx = xs[x];
    const float wx = tx.w, ix = 1.0f - wx;
    const uint8_t* a = row + size_t(tx.i0) * 4;
    const uint8_t* b = row + size_t(tx.i1) * 4;
#if defined(__SSE2__)
    const __m128 h = _mm_add_ps(_mm_mul_ps(LoadPixel(a), _mm_set1_ps(ix)), _mm_mul_ps(LoadPixel(b), _mm_set1_ps(wx)));
    _mm_storeu_ps(out + size_t(x) * 4, h);
#else
    for (int k = 0; k < 4; ++k) out[size_t(x) * 4 + size_t(k)] = a[k] * ix + b[k] * wx;
#endif
  }
}

// One output row from the blends of its two source rows, alpha 255.
VL_PIXEL_LOOP void BlendRows(const float* __restrict top, const float* __restrict bottom, float wy, int m,
                             uint8_t* __restrict dst) {
  const float iy = 1.0f - wy;
#if defined(__SSE2__)
  const __m128 vy = _mm_set1_ps(wy), viy = _mm_set1_ps(iy);
  const __m128 zero = _mm_setzero_ps(), full = _mm_set1_ps(255.0f);
  for (int x = 0; x < m; ++x) {
    __m128 v = _mm_add_ps(_mm_mul_ps(_mm_loadu_ps(top + size_t(x) * 4), viy),
                          _mm_mul_ps(_mm_loadu_ps(bottom + size_t(x) * 4), vy));
    // Clamped, then truncated like the conversion to a byte.
    const __m128i whole = _mm_cvttps_epi32(_mm_min_ps(_mm_max_ps(v, zero), full));
    const __m128i packed = _mm_packus_epi16(_mm_packs_epi32(whole, whole), whole);
    const uint32_t pixel = uint32_t(_mm_cvtsi128_si32(packed)) | 0xff000000u;
    std::memcpy(dst + size_t(x) * 4, &pixel, 4);
  }
#else
  for (int x = 0; x < m; ++x) {
    for (int k = 0; k < 3; ++k) {
      const size_t i = size_t(x) * 4 + size_t(k);
      dst[i] = uint8_t(ClampFloat(top[i] * iy + bottom[i] * wy, 0.0f, 255.0f));
    }
    dst[size_t(x) * 4 + 3] = 255;
  }
#endif
}

}  // namespace

VL_PIXEL_LOOP void FrameFitter::Fit(const FrameView& src, int TW, int TH, std::vector<uint8_t>& out) {
  const size_t stride = size_t(std::max(TW, 0)) * 4;
  FitGeometry g = ComputeFit(src.width, src.height, TW, TH);
  if (g.drawnWidth == 0 || src.pixels == nullptr) {
    out.assign(stride * size_t(std::max(TH, 0)), 0);
    return;
  }
  // Every drawn byte is written below, so only the bands are cleared.
  out.resize(stride * size_t(TH));
  const int W = src.width, H = src.height, m = g.drawnWidth, n = g.drawnHeight;
  const size_t left = size_t(g.x0) * 4, drawn = size_t(m) * 4, right = stride - left - drawn;
  std::memset(out.data(), 0, size_t(g.y0) * stride);
  std::memset(out.data() + size_t(g.y0 + n) * stride, 0, size_t(TH - g.y0 - n) * stride);
  for (int y = 0; y < n; ++y) {
    uint8_t* row = out.data() + size_t(y + g.y0) * stride;
    if (left > 0) std::memset(row, 0, left);
    if (right > 0) std::memset(row + left + drawn, 0, right);
  }
  if (!g.shrinking) {
    for (int y = 0; y < n; ++y) {
      const int sy = MinOf(int(int64_t(y) * H / n), H - 1);
      const uint8_t* row = src.pixels + size_t(sy) * size_t(src.stride);
      uint8_t* dst = out.data() + size_t(y + g.y0) * stride + size_t(g.x0) * 4;
      if (m == W) {
        std::memcpy(dst, row, size_t(m) * 4);
        for (int x = 0; x < m; ++x) dst[size_t(x) * 4 + 3] = 255;
        continue;
      }
      for (int x = 0; x < m; ++x) {
        const int sx = MinOf(int(int64_t(x) * W / m), W - 1);
        std::memcpy(dst + size_t(x) * 4, row + size_t(sx) * 4, 3);
        dst[size_t(x) * 4 + 3] = 255;
      }
    }
    return;
  }
  Prepare(src, g);
  const FitTap* xs = xs_.data();
  const FitTap* ys = ys_.data();
  // The blend is (top row's horizontal blend) x (1 - wy) + (bottom row's) x wy,
  // in that order of float operations; each source row's horizontal blend is
  // made once and kept while the next output row still reads it, which gives
  // the same bits as blending all four neighbours per pixel.
  const size_t taps = size_t(m) * 4;
  if (blended_[0].size() != taps) {
    blended_[0].assign(taps, 0.0f);
    blended_[1].assign(taps, 0.0f);
  }
  int cached[2] = {-1, -1};
  for (int y = 0; y < n; ++y) {
    const FitTap ty = ys[y];
    // The slot of each of the two source rows, blended when missing into the
    // slot the other row of this output row does not hold.
    int slots[2] = {-1, -1};
    const int rows[2] = {ty.i0, ty.i1};
    for (int r = 0; r < 2; ++r) {
      for (int k = 0; k < 2; ++k) {
        if (cached[k] == rows[r]) slots[r] = k;
      }
      if (slots[r] >= 0) continue;
      slots[r] = r == 1 ? 1 - slots[0] : (cached[0] <= cached[1] ? 0 : 1);
      cached[slots[r]] = rows[r];
      BlendSourceRow(src.pixels + size_t(rows[r]) * size_t(src.stride), xs, m, blended_[slots[r]].data());
    }
    BlendRows(blended_[slots[0]].data(), blended_[slots[1]].data(), ty.w, m,
              out.data() + size_t(y + g.y0) * stride + size_t(g.x0) * 4);
  }
}

namespace {

VL_PIXEL_LOOP inline int LumaOf(const uint8_t* p) { return ((66 * p[2] + 129 * p[1] + 25 * p[0] + 128) >> 8) + 16; }
VL_PIXEL_LOOP inline int UOf(const uint8_t* p) { return ((112 * p[0] - 38 * p[2] - 74 * p[1] + 128) >> 8) + 128; }
VL_PIXEL_LOOP inline int VOf(const uint8_t* p) { return ((112 * p[2] - 94 * p[1] - 18 * p[0] + 128) >> 8) + 128; }
VL_PIXEL_LOOP inline uint8_t Clamp8(int v) { return uint8_t(ClampInt(v, 0, 255)); }

// Per-pixel chroma of n pixels; an odd last column pairs with itself.
VL_PIXEL_LOOP inline void RowChroma(const uint8_t* __restrict p, int n, int16_t* __restrict u, int16_t* __restrict v) {
  for (int x = 0; x < n; ++x) {
    const int b = p[4 * x], g = p[4 * x + 1], r = p[4 * x + 2];
    u[x] = int16_t(((112 * b - 38 * r - 74 * g + 128) >> 8) + 128);
    v[x] = int16_t(((112 * r - 94 * g - 18 * b + 128) >> 8) + 128);
  }
  if (n & 1) {
    u[n] = u[n - 1];
    v[n] = v[n - 1];
  }
}

#if defined(__SSE2__)
// U and V of eight pixels as 16-bit lanes.
VL_PIXEL_LOOP inline void PixelChromaSse2(const uint8_t* p, __m128i* u, __m128i* v) {
  const __m128i low = _mm_set1_epi32(0xff), round = _mm_set1_epi16(128);
  const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
  const __m128i blue = _mm_packs_epi32(_mm_and_si128(a, low), _mm_and_si128(b, low));
  const __m128i green = _mm_packs_epi32(_mm_and_si128(_mm_srli_epi32(a, 8), low), _mm_and_si128(_mm_srli_epi32(b, 8), low));
  const __m128i red = _mm_packs_epi32(_mm_and_si128(_mm_srli_epi32(a, 16), low), _mm_and_si128(_mm_srli_epi32(b, 16), low));
  const __m128i uSum = _mm_add_epi16(_mm_add_epi16(_mm_mullo_epi16(blue, _mm_set1_epi16(112)), _mm_mullo_epi16(red, _mm_set1_epi16(-38))),
                                     _mm_add_epi16(_mm_mullo_epi16(green, _mm_set1_epi16(-74)), round));
  const __m128i vSum = _mm_add_epi16(_mm_add_epi16(_mm_mullo_epi16(red, _mm_set1_epi16(112)), _mm_mullo_epi16(green, _mm_set1_epi16(-94))),
                                     _mm_add_epi16(_mm_mullo_epi16(blue, _mm_set1_epi16(-18)), round));
  *u = _mm_add_epi16(_mm_srai_epi16(uSum, 8), round);
  *v = _mm_add_epi16(_mm_srai_epi16(vSum, 8), round);
}

// The chroma of a row pair's first `columns` pixels (a multiple of 8), eight
// pixels at a time: the per-pixel values in 16-bit lanes (every intermediate
// of the formula fits), then the sums of each 2x2 block, as in the plain loop.
VL_PIXEL_LOOP void RowPairChromaSse2(const uint8_t* r0, const uint8_t* r1, int columns, uint8_t* __restrict d) {
  const __m128i ones = _mm_set1_epi16(1);
  for (int x = 0; x < columns; x += 8) {
    __m128i u0, v0, u1, v1;
    PixelChromaSse2(r0 + size_t(x) * 4, &u0, &v0);
    PixelChromaSse2(r1 + size_t(x) * 4, &u1, &v1);
    // Four blocks: the two rows added, then each pair of columns.
    const __m128i u = _mm_srai_epi32(_mm_madd_epi16(_mm_add_epi16(u0, u1), ones), 2);
    const __m128i v = _mm_srai_epi32(_mm_madd_epi16(_mm_add_epi16(v0, v1), ones), 2);
    // U in the low and V in the high half of each 32-bit lane: U0 V0 U1 V1 …
    const __m128i pairs = _mm_or_si128(u, _mm_slli_epi32(v, 16));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(d + x), _mm_packus_epi16(pairs, pairs));
  }
}
#endif

}  // namespace

VL_PIXEL_LOOP void ConvertBgraToNv12(const FrameView& src, uint8_t* out, size_t outSize) {
  const int w = src.width, h = src.height;
  if (w <= 0 || h <= 0 || src.pixels == nullptr || out == nullptr) return;
  const size_t lumaSize = size_t(w) * size_t(h);
  // Luma: libyuv computes exactly this formula, many times faster than a plain loop.
  const int lumaRows = int(std::min<size_t>(size_t(h), outSize / size_t(w)));
  if (lumaRows > 0) libyuv::ARGBToI400(src.pixels, src.stride, out, w, w, lumaRows);
  if (outSize <= lumaSize) return;
  uint8_t* uv = out + lumaSize;
  const size_t uvSize = outSize - lumaSize;
  // Per-pixel chroma of a row pair, a chunk of columns at a time, then the
  // block averages: two simple loops the compiler vectorises.
  constexpr int kChunk = 256;  // even, so only a row's last chunk can be odd
  int16_t u0[kChunk + 1], v0[kChunk + 1], u1[kChunk + 1], v1[kChunk + 1];
  for (int by = 0; by < (h + 1) / 2; ++by) {
    const size_t rowStart = size_t(by) * size_t(w);
    if (rowStart >= uvSize) break;
    // Chroma writes stay inside their own row and inside the buffer.
    const int room = int(std::min<size_t>(size_t(w), uvSize - rowStart));
    const int y0 = 2 * by, y1 = MinOf(y0 + 1, h - 1);
    const uint8_t* r0 = src.pixels + size_t(y0) * size_t(src.stride);
    const uint8_t* r1 = src.pixels + size_t(y1) * size_t(src.stride);
    int first = 0;
#if defined(__SSE2__)
    // Whole rows eight pixels at a time; the rest of the row below.
    if (room == w) {
      first = w / 8 * 8;
      RowPairChromaSse2(r0, r1, first, uv + rowStart);
    }
#endif
    for (int x0 = first; x0 < room; x0 += kChunk) {
      const int n = MinOf(kChunk, w - x0);
      RowChroma(r0 + size_t(x0) * 4, n, u0, v0);
      RowChroma(r1 + size_t(x0) * 4, n, u1, v1);
      uint8_t* __restrict d = uv + rowStart + size_t(x0);
      const int bytes = MinOf(n + (n & 1), room - x0);
      const int pairs = bytes / 2;
      for (int i = 0; i < pairs; ++i) {
        d[2 * i] = uint8_t((u0[2 * i] + u0[2 * i + 1] + u1[2 * i] + u1[2 * i + 1]) >> 2);
        d[2 * i + 1] = uint8_t((v0[2 * i] + v0[2 * i + 1] + v1[2 * i] + v1[2 * i + 1]) >> 2);
      }
      if (bytes & 1) d[2 * pairs] = uint8_t((u0[2 * pairs] + u0[2 * pairs + 1] + u1[2 * pairs] + u1[2 * pairs + 1]) >> 2);
    }
  }
}

VL_PIXEL_LOOP void ConvertBgraToYuy2(const FrameView& src, uint8_t* out, size_t outSize) {
  const int w = src.width, h = src.height;
  if (w <= 0 || h <= 0 || src.pixels == nullptr || out == nullptr) return;
  const size_t rowBytes = size_t(w) * 2;
  for (int y = 0; y < h; ++y) {
    const uint8_t* row = src.pixels + size_t(y) * size_t(src.stride);
    uint8_t* dst = out + size_t(y) * rowBytes;
    if (size_t(y + 1) * rowBytes > outSize) return;
    for (int x = 0; x < w; x += 2) {
      const uint8_t* a = row + size_t(x) * 4;
      const uint8_t* b = row + size_t(MinOf(x + 1, w - 1)) * 4;
      dst[size_t(x) * 2] = Clamp8(LumaOf(a));
      dst[size_t(x) * 2 + 1] = Clamp8((UOf(a) + UOf(b)) / 2);
      if (x + 1 < w) {
        dst[size_t(x) * 2 + 2] = Clamp8(LumaOf(b));
        dst[size_t(x) * 2 + 3] = Clamp8((VOf(a) + VOf(b)) / 2);
      }
    }
  }
}

void I420Converter::PrepareColumns(int sourceWidth, int width) {
  if (columns_.size() == size_t(width) && columnsSource_ == sourceWidth) return;
  columns_.resize(size_t(width));
  for (int x = 0; x < width; ++x) columns_[size_t(x)] = uint32_t(int64_t(x) * sourceWidth / width) * 4;
  columnsSource_ = sourceWidth;
}

VL_PIXEL_LOOP I420Planes I420Converter::Convert(const FrameView& src, bool rgbOrder, int width, int height) {
  const size_t w = size_t(width), h = size_t(height), cw = w / 2, ch = h / 2;
  if (planes_.size() < w * h + 2 * cw * ch) planes_.resize(w * h + 2 * cw * ch);
  uint8_t* y = planes_.data();
  uint8_t* u = y + w * h;
  uint8_t* v = u + cw * ch;
  // libyuv names pixels by their order in a little-endian word: "ARGB" is
  // B, G, R, A in memory and "ABGR" is R, G, B, A. The conversion reads no
  // alpha.
  const auto convert = rgbOrder ? libyuv::ABGRToI420 : libyuv::ARGBToI420;
  const uint8_t* pixels = src.pixels;
  const int stride = src.stride;

  if (src.width == width && src.height == height) {
    convert(pixels, stride, y, width, u, int(cw), v, int(cw), width, height);
    return I420Planes{y, u, v, width, int(cw), int(cw)};
  }
  // Two target rows at a time, so each pair of scaled rows is converted while
  // it is still in the cache.
  PrepareColumns(src.width, width);
  if (rows_.size() < 8 * w) rows_.resize(8 * w);
  const uint32_t* columns = columns_.data();
  for (int row = 0; row < height; row += 2) {
    for (int k = 0; k < 2; ++k) {
      const uint8_t* in = pixels + size_t(int64_t(row + k) * src.height / height) * size_t(stride);
      uint8_t* out = rows_.data() + size_t(k) * 4 * w;
      for (size_t x = 0; x < w; ++x) std::memcpy(out + 4 * x, in + columns[x], 4);
    }
    convert(rows_.data(), int(4 * w), y + size_t(row) * w, width, u + size_t(row / 2) * cw, int(cw),
            v + size_t(row / 2) * cw, int(cw), width, 2);
  }
  return I420Planes{y, u, v, width, int(cw), int(cw)};
}

}  // namespace velmora::capture::media
