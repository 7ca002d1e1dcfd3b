// The capture encoders' pixel work, in one place: fitting a grabbed 32-bit
// frame into an encoder's frame size and converting it to the encoder's input
// format (NV12, YUY2, or I420 scaled nearest-neighbour). Buffers are reused
// frame to frame; every write stays inside the buffer it is given, whatever
// the sizes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velmora::capture::media {

struct FrameView {
  const uint8_t* pixels = nullptr;  // B, G, R, A; rows top to bottom
  int width = 0;
  int height = 0;
  int stride = 0;
};

// Where the source lands in the target: drawn columns m and rows n at x0, y0.
struct FitGeometry {
  int drawnWidth = 0;
  int drawnHeight = 0;
  int x0 = 0;
  int y0 = 0;
  bool shrinking = false;
};

FitGeometry ComputeFit(int srcW, int srcH, int dstW, int dstH);

// One drawn column's or row's two source neighbours and the second's weight.
struct FitTap {
  int i0, i1;
  float w;
};

// Per-size tables of the bilinear shrink, rebuilt only when a size changes.
class FrameFitter {
 public:
  // Writes a tw x th frame (stride 4 * tw) into out, which is resized to fit:
  // the source drawn at its fitted place with alpha 255, black bands of zeros.
  void Fit(const FrameView& src, int tw, int th, std::vector<uint8_t>& out);

 private:
  void Prepare(const FrameView& src, const FitGeometry& g);

  int srcW_ = -1, srcH_ = -1, m_ = -1, n_ = -1;
  std::vector<FitTap> xs_, ys_;
  std::vector<float> blended_[2];  // horizontal blends of two source rows
};

// BT.601 limited range; chroma from the average of each 2x2 block's per-pixel
// values, rows of the chroma plane w bytes apart. out holds w*h*3/2 bytes.
void ConvertBgraToNv12(const FrameView& src, uint8_t* out, size_t outSize);
// 4:2:2 packed Y0 U Y1 V, BT.601 limited range, chroma from the pair's average.
void ConvertBgraToYuy2(const FrameView& src, uint8_t* out, size_t outSize);

// One I420 picture in the caller's buffers.
struct I420Planes {
  const uint8_t* y = nullptr;
  const uint8_t* u = nullptr;
  const uint8_t* v = nullptr;
  int yStride = 0;
  int uStride = 0;
  int vStride = 0;
};

class I420Converter {
 public:
  // src (B, G, R, A bytes; R, G, B, A when rgbOrder) scaled to width x height
  // (each even and positive, checked by the caller), pixel (x, y) taken from
  // source pixel (x * srcWidth / width, y * srcHeight / height). The planes
  // stay valid until the next call.
  I420Planes Convert(const FrameView& src, bool rgbOrder, int width, int height);

 private:
  void PrepareColumns(int sourceWidth, int width);

  std::vector<uint8_t> planes_;
  std::vector<uint8_t> rows_;      // two scaled rows of 4-byte pixels
  std::vector<uint32_t> columns_;  // source byte offset of each target column
  int columnsSource_ = 0;
};

}  // namespace velmora::capture::media
