// Stable RTX SSRCs across renegotiations. The engine draws a new
// retransmission SSRC for a stream with every offer, and its retransmitter
// takes whichever draw it holds when a stream's first packet passes, which
// after a renegotiation need not be one any offer sent: the far end drops
// every retransmission it cannot place. So every offer says each stream's
// first RTX SSRC, and every retransmission leaves with the one the offers
// named for its payload type.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace velmora::room {

// Rewrites the offer's "a=ssrc-group:FID <media> <rtx>" pairs (and the
// "a=ssrc:<rtx> ..." lines of that RTX SSRC) to the RTX SSRC first seen for
// each media SSRC, and records the pairs of media SSRCs seen for the first
// time. Lines of other kinds are left as they are.
std::string KeepRtxSsrcs(const std::string& sdp, std::map<uint32_t, uint32_t>& pairs);

// The RTX SSRC each retransmission payload type is sent with: for every
// m-section of our offer with one "a=ssrc-group:FID", its RTX SSRC for the
// section's "rtx/" payload types, in the offer and in the same section of
// the answer (which may number them otherwise). A payload type that two
// sections would give different SSRCs is left out.
std::map<uint8_t, uint32_t> RtxSsrcsByPayloadType(const std::string& offer, const std::string& answer);

// The table a streaming thread reads for every packet leaving the
// retransmitter, without a lock.
class RtxSsrcTable {
 public:
  void Set(const std::map<uint8_t, uint32_t>& ssrcs);
  // Writes the SSRC named for the RTP packet's payload type into its header;
  // true when that changed it. Packets of other payload types, and anything
  // shorter than an RTP header or not of version 2, are left alone.
  bool Apply(uint8_t* packet, std::size_t size) const;

 private:
  std::array<std::atomic<uint32_t>, 128> ssrcs_{};  // 0: none
};

}  // namespace velmora::room
