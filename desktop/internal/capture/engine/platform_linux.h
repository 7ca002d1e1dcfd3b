// The Linux layers behind the platform interfaces, each in its own source.
#pragma once

#include <cstdint>
#include <memory>

#include "internal/capture/engine/platform.h"

namespace velmora::capture::engine {

// XCB grabs; connects to $DISPLAY on the calling thread.
std::unique_ptr<ScreenGrabber> NewXcbGrabber(uintptr_t window, int32_t displayIndex);
// The software H.264 encoder (OpenH264) as an encoder transform.
EncoderEnumeration EnumerateOpenH264Encoders();
// The default sink's monitor source on the PulseAudio server.
std::unique_ptr<LoopbackDevice> NewPulseLoopback();

}  // namespace velmora::capture::engine
