// Stable RTX SSRCs across renegotiations: the engine draws a new
// retransmission SSRC for a stream with every offer, but a retransmitter
// that has started keeps the one it began with, so later offers must say
// the first one again or the far end drops every retransmission.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace velmora::room {

// Rewrites the offer's "a=ssrc-group:FID <media> <rtx>" pairs (and the
// "a=ssrc:<rtx> ..." lines of that RTX SSRC) to the RTX SSRC first seen for
// each media SSRC, and records the pairs of media SSRCs seen for the first
// time. Lines of other kinds are left as they are.
std::string KeepRtxSsrcs(const std::string& sdp, std::map<uint32_t, uint32_t>& pairs);

}  // namespace velmora::room
