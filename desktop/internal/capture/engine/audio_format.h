// Reading captured audio samples of any of the loopback's formats and mixing
// them down to the stereo float frames the engine hands over.
#pragma once

#include <cstddef>
#include <cstdint>

#include "internal/capture/engine/platform.h"

namespace velmora::capture::engine {

// 2 channels, 48000 Hz, 32-bit float, extensible with a front left/right mask.
AudioFormat StereoFloatFormat();

// One sample of channel index of the frame at frame: float formats as they
// are, integers scaled to -1..1; 0 for no format or a channel out of range.
float ReadAudioSample(const AudioFormat* format, const uint8_t* frame, int channel);

// frames frames of format into out (8 bytes a frame, left then right): mono
// on both sides, extra channels mixed in at 0.1, then 0.92 gain and clamped.
// No data or the silent flag gives zeros.
void ConvertAudioToStereoF32(const AudioFormat& format, const uint8_t* data, uint32_t frames, uint32_t flags,
                             float* out);

}  // namespace velmora::capture::engine
