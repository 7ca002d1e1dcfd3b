// The absolute send time RTP header extension: each packet's send time in
// seconds, 6.18 fixed point, wrapping every 64 s. The far end's bandwidth
// estimate reads the spacing of packets from it.
#pragma once

#include <gst/rtp/rtp.h>

#include <cstdint>

namespace velmora::room {

inline constexpr const char* kAbsSendTimeUri = "http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time";

// The extension's 24-bit value for a time in microseconds.
uint32_t AbsSendTime24(int64_t micros);

// A new extension element (floating reference) that stamps the time of the
// monotonic clock as each packet is written.
GstRTPHeaderExtension* NewAbsSendTimeExtension();

}  // namespace velmora::room
