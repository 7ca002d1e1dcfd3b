#include "internal/room/webrtc/rtx_ssrcs.h"

#include <gtest/gtest.h>

namespace velmora::room {
namespace {

std::string Offer(uint32_t rtx) {
  const std::string r = std::to_string(rtx);
  return "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 102 96\r\na=rtpmap:96 rtx/90000\r\na=ssrc-group:FID 2706630993 " + r +
         "\r\na=ssrc:2706630993 cname:user@host\r\na=ssrc:" + r + " cname:user@host\r\na=ssrc:" + r +
         " msid:user@host webrtctransceiver0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=ssrc:2278787454 cname:user@host\r\n";
}

TEST(RtxSsrcs, LaterOffersSayTheFirstRtxSsrcOfEachStream) {
  std::map<uint32_t, uint32_t> pairs;
  // The first offer is sent as it is and its pair kept.
  EXPECT_EQ(KeepRtxSsrcs(Offer(977013436), pairs), Offer(977013436));
  EXPECT_EQ(pairs.at(2706630993u), 977013436u);
  // A renegotiation's new draw is replaced on every line that names it; the
  // media SSRC and the other streams' lines stay.
  EXPECT_EQ(KeepRtxSsrcs(Offer(3646423336u), pairs), Offer(977013436));
  // A new stream's pair is taken as it comes.
  const std::string second = "a=ssrc-group:FID 12 34\r\na=ssrc:34 cname:x\r\n";
  EXPECT_EQ(KeepRtxSsrcs(second, pairs), second);
  EXPECT_EQ(pairs.at(12u), 34u);
}

TEST(RtxSsrcs, MalformedGroupsAreLeftAlone) {
  std::map<uint32_t, uint32_t> pairs{{1, 2}};
  for (const std::string sdp : {"a=ssrc-group:FID 1\r\n", "a=ssrc-group:FID x 3\r\n", "a=ssrc-group:FID 1 99999999999\r\n",
                                "a=ssrc-group:FID 1 3"}) {
    const std::string out = KeepRtxSsrcs(sdp, pairs);
    if (sdp == "a=ssrc-group:FID 1 3") {
      EXPECT_EQ(out, "a=ssrc-group:FID 1 2");  // a last line without its line break
    } else {
      EXPECT_EQ(out, sdp);
    }
  }
}

}  // namespace
}  // namespace velmora::room
