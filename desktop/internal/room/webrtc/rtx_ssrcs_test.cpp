#include "internal/room/webrtc/rtx_ssrcs.h"

#include <gtest/gtest.h>

#include <vector>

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

TEST(RtxSsrcs, EachRetransmissionPayloadTypeGetsItsSectionsRtxSsrc) {
  // Two video sections and a sound one; the answer numbers the first
  // section's RTX payload type otherwise, and a payload type that two
  // sections would send with different SSRCs is left out.
  const std::string offer =
      "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 102 97 99\r\na=rtpmap:102 H264/90000\r\na=rtpmap:97 rtx/90000\r\n"
      "a=rtpmap:99 rtx/90000\r\na=ssrc-group:FID 11 21\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 103 98 99\r\na=rtpmap:98 rtx/90000\r\na=rtpmap:99 rtx/90000\r\na=ssrc-group:FID 12 22\r\n"
      "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=rtpmap:111 OPUS/48000/2\r\n";
  const std::string answer = "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 102 103\r\na=rtpmap:103 rtx/90000\r\nm=video 9 X 0\r\nm=audio 9 X 111\r\n";
  EXPECT_EQ(RtxSsrcsByPayloadType(offer, answer), (std::map<uint8_t, uint32_t>{{97, 21}, {103, 21}, {98, 22}}));
  // A section with no group, or with two, names nothing.
  EXPECT_TRUE(RtxSsrcsByPayloadType("m=video 9 X 96 97\r\na=rtpmap:97 rtx/90000\r\n", "").empty());
  EXPECT_TRUE(RtxSsrcsByPayloadType("m=video 9 X 96 97\r\na=rtpmap:97 rtx/90000\r\na=ssrc-group:FID 1 2\r\n"
                                    "a=ssrc-group:FID 3 4\r\n", "")
                  .empty());
}

TEST(RtxSsrcs, TheTableWritesTheNamedSsrcIntoRetransmissionsOnly) {
  RtxSsrcTable table;
  table.Set({{97, 0x0A0B0C0D}});
  auto packet = [](uint8_t first, uint8_t second, uint32_t ssrc) {
    return std::vector<uint8_t>{first, second, 0, 1, 0, 0, 0, 2, uint8_t(ssrc >> 24), uint8_t(ssrc >> 16),
                                uint8_t(ssrc >> 8), uint8_t(ssrc), 0xEE};
  };
  struct Case {
    std::vector<uint8_t> in;
    bool changed;
    uint32_t ssrc;
  };
  const Case cases[] = {
      {packet(0x80, 97, 0x6BD9DE24), true, 0x0A0B0C0D},
      {packet(0x80, 0x80 | 97, 0x6BD9DE24), true, 0x0A0B0C0D},  // marker bit set
      {packet(0x80, 97, 0x0A0B0C0D), false, 0x0A0B0C0D},        // already the named one
      {packet(0x80, 102, 0x6BD9DE24), false, 0x6BD9DE24},       // media
      {packet(0x40, 97, 0x6BD9DE24), false, 0x6BD9DE24},        // not version 2
  };
  for (Case c : cases) {
    EXPECT_EQ(table.Apply(c.in.data(), c.in.size()), c.changed);
    EXPECT_EQ(uint32_t(c.in[8]) << 24 | uint32_t(c.in[9]) << 16 | uint32_t(c.in[10]) << 8 | c.in[11], c.ssrc);
    EXPECT_EQ(c.in[12], 0xEE);
  }
  std::vector<uint8_t> shortPacket{0x80, 97, 0, 1, 0, 0, 0, 2, 1, 2, 3};
  EXPECT_FALSE(table.Apply(shortPacket.data(), shortPacket.size()));
  table.Set({});
  auto retransmission = packet(0x80, 97, 0x6BD9DE24);
  EXPECT_FALSE(table.Apply(retransmission.data(), retransmission.size()));
}

}  // namespace
}  // namespace velmora::room
