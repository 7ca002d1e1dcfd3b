/*
 * Turns frames of the device's format into interleaved stereo floats. ConvertAudioToStereoF32
 * walks the block frame by frame and asks ReadAudioSample for each channel, so every sample layout
 * is decoded in one place. Nothing is resampled: as many frames come out as go in.
 */
#include "internal/capture/engine/audio_format.h"

#include <algorithm>
#include <cstring>

namespace velmora::capture::engine {

AudioFormat StereoFloatFormat() {
  AudioFormat f;
  f.tag = kWaveFormatExtensible;
  f.channels = 2;
  f.sampleRate = 48000;
  f.avgBytesPerSec = 384000;
  f.blockAlign = 8;
  f.bitsPerSample = 32;
  f.extensionSize = 22;
  f.validBits = 32;
  f.channelMask = 3;
  f.floatSubformat = true;
  return f;
}

float ReadAudioSample(const AudioFormat* format, const uint8_t* frame, int channel) {
  if (format == nullptr || frame == nullptr) return 0.0f;
  const int channels = format->channels == 0 ? 2 : format->channels;
  if (channel < 0 || channel >= channels) return 0.0f;
  const int bits = format->bitsPerSample == 0 ? 16 : format->bitsPerSample;
  const uint8_t* p = frame + size_t(channel) * size_t(bits / 8);
  const bool isFloat =
      format->tag == kWaveFormatFloat || (format->tag == kWaveFormatExtensible && format->floatSubformat);
  if (isFloat && bits == 32) {
    float v;
    std::memcpy(&v, p, 4);
    return v;
  }
  switch (bits) {
    case 32: {
      int32_t v;
      std::memcpy(&v, p, 4);
      return float(double(v) / 2147483648.0);
    }
    case 24: {
      // The three little-endian bytes go into the top of the word and the shift back down copies
      // the sign: FF FF FF becomes FFFFFF00, then -1.
      int32_t v = int32_t(uint32_t(p[0]) << 8 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 24) >> 8;
      return float(double(v) / 8388608.0);
    }
    case 16: {
      int16_t v;
      std::memcpy(&v, p, 2);
      return float(double(v) / 32768.0);
    }
    default: return 0.0f;
  }
}

void ConvertAudioToStereoF32(const AudioFormat& format, const uint8_t* data, uint32_t frames, uint32_t flags,
                             float* out) {
  // Zeroing first lets the silent and no-data cases return with a finished block.
  std::memset(out, 0, size_t(frames) * 8);
  if ((flags & kBufferSilent) != 0 || data == nullptr) return;
  const int n = format.channels == 0 ? 2 : format.channels;
  const int bytes = (format.bitsPerSample == 0 ? 16 : format.bitsPerSample) / 8;
  // Without a block alignment the stride is worked out as packed samples, 4 bytes for 16-bit
  // stereo.
  const size_t stride = format.blockAlign != 0 ? format.blockAlign : size_t(n) * size_t(bytes == 0 ? 2 : bytes);
  for (uint32_t i = 0; i < frames; ++i) {
    const uint8_t* frame = data + size_t(i) * stride;
    float l = ReadAudioSample(&format, frame, 0);
    float r = n == 1 ? l : ReadAudioSample(&format, frame, 1);
    if (n > 2) {
      for (int c = 2; c < n; ++c) {
        const float v = 0.1f * ReadAudioSample(&format, frame, c);
        l += v;
        r += v;
      }
      // Dividing by the total weight keeps full scale at full scale: six channels at 1 give 1.4 /
      // 1.4 = 1.
      const float norm = 1.0f + 0.1f * float(n - 2);
      l /= norm;
      r /= norm;
    }
    out[2 * i] = std::clamp(l * 0.92f, -1.0f, 1.0f);
    out[2 * i + 1] = std::clamp(r * 0.92f, -1.0f, 1.0f);
  }
}

}  // namespace velmora::capture::engine
