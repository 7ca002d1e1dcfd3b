// Names and summaries of encoder media types for the engine's texts, and the
// raw-frame helpers shared by the first sample and the capture loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "internal/capture/engine/platform.h"

namespace velmora::capture::engine {

// "H264", "NV12", "YUY2", "RGB32", "ARGB32", else "UNKNOWN".
const char* SubtypeName(Subtype subtype);
// "major=video subtype=NV12 size=1280x720 fps=30/1 interlace=2 bitrate=0 profile=0", or "unset".
std::string MediaTypeSummary(const MediaType* type);
// Bytes of one raw frame: NV12 w*h*3/2, YUY2 w*h*2, else w*h*4.
size_t InputBufferSize(Subtype subtype, int width, int height);
// The synthetic first-sample picture in the given input subtype.
void FillTestPattern(Subtype subtype, uint8_t* buffer, size_t size, int width, int height);
// True once a NAL header after an Annex-B start code has type 5.
bool PayloadHasIdr(const uint8_t* data, size_t size);

}  // namespace velmora::capture::engine
