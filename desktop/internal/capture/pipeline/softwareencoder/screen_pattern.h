// Screen-like test frames for the encoder's tests and benchmark: a desktop
// background, rows of text-like glyphs and a window that moves a little
// every frame.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "internal/capture/model/media_sample.h"

namespace velmora::capture::softwareencoder::testing {

inline NativeMediaSample ScreenFrame(int width, int height, int index) {
  auto pixels = std::make_shared<std::vector<uint8_t>>(size_t(width) * size_t(height) * 4);
  uint8_t* p = pixels->data();
  const int winX = (index * 7) % std::max(1, width / 2), winY = (index * 3) % std::max(1, height / 2);
  const int winW = width / 3, winH = height / 3;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      uint8_t* px = p + (size_t(y) * size_t(width) + size_t(x)) * 4;
      bool inWindow = x >= winX && x < winX + winW && y >= winY && y < winY + winH;
      // Glyph cells of 8x14 pixels on 18-pixel lines, their strokes varying by position.
      int line = y / 18, row = y % 18, cell = x / 8, col = x % 8;
      uint32_t h = uint32_t(cell * 2654435761u) ^ uint32_t(line * 40503u) ^ uint32_t(inWindow ? index : 0);
      bool ink = row < 14 && col < 6 && ((h >> (row % 7 + col % 3)) & 1) && (h & 0x30) != 0;
      uint8_t base = inWindow ? 250 : uint8_t(40 + (y * 60) / std::max(1, height));
      uint8_t v = ink ? uint8_t(inWindow ? 20 : 230) : base;
      px[0] = inWindow ? v : uint8_t(base + 30);  // B
      px[1] = v;                                   // G
      px[2] = inWindow ? v : uint8_t(base / 2);    // R
      px[3] = 0;                                   // X: grabs leave it undefined
    }
  }
  NativeMediaSample s;
  s.kind = kKindVideo;
  s.timestamp = int64_t(index) * 33'333'333;
  s.width = width;
  s.height = height;
  s.stride = width * 4;
  s.format = "video/bgra8";
  s.byteLength = int64_t(pixels->size());
  s.payload = std::move(pixels);
  return s;
}

}  // namespace velmora::capture::softwareencoder::testing
