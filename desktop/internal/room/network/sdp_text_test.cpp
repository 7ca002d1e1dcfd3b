#include "internal/room/network/sdp_text.h"

#include <gtest/gtest.h>

namespace velmora::room {
namespace {

const char* kOffer =
    "v=0\r\n"
    "a=group:BUNDLE video0 audio1\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 102\r\n"
    "a=ice-ufrag:u\r\n"
    "a=mid:video0\r\n"
    "a=ssrc:11 msid:user webrtctransceiver0\r\n"
    "a=ssrc:11 cname:x\r\n"
    "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"
    "a=mid:audio1\r\n"
    "a=msid:old webrtctransceiver1\r\n";

TEST(SdpText, TrackIdsGoIntoTheMsidOfTheirSections) {
  std::string out = WithTrackMsids(kOffer, "PA_1", {{"video0", "TR_v"}, {"audio1", "TR_a"}});
  EXPECT_NE(out.find("a=mid:video0\r\na=msid:PA_1 TR_v\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("a=ssrc:11 msid:PA_1 TR_v\r\na=ssrc:11 cname:x\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("a=mid:audio1\r\na=msid:PA_1 TR_a\r\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("webrtctransceiver"), std::string::npos) << out;
  // A section without a track id is left as it was.
  std::string partial = WithTrackMsids(kOffer, "", {{"video0", "TR_v"}});
  EXPECT_NE(partial.find("a=msid:- TR_v"), std::string::npos) << partial;
  EXPECT_NE(partial.find("a=msid:old webrtctransceiver1"), std::string::npos) << partial;
}

TEST(SdpText, RefusedSectionStaysBundledAsInactive) {
  const char* answer =
      "v=0\r\n"
      "a=group:BUNDLE audio1\r\n"
      "m=video 0 UDP/TLS/RTP/SAVPF 102\r\n"
      "a=mid:video0\r\n"
      "a=rtpmap:102 H264/90000\r\n"
      "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"
      "a=ice-ufrag:srv\r\n"
      "a=ice-pwd:p\r\n"
      "a=fingerprint:sha-256 AA\r\n"
      "a=setup:active\r\n"
      "a=mid:audio1\r\n"
      "a=recvonly\r\n";
  EXPECT_EQ(RefusedMids(answer), (std::set<std::string>{"video0"}));
  std::string out = WithRefusedAsInactive(answer);
  EXPECT_TRUE(RefusedMids(out).empty()) << out;
  EXPECT_NE(out.find("a=group:BUNDLE video0 audio1\r\n"), std::string::npos) << out;
  auto video = out.substr(out.find("m=video"), out.find("m=audio") - out.find("m=video"));
  for (const char* want : {"m=video 9 ", "a=inactive", "a=ice-ufrag:srv", "a=fingerprint:sha-256 AA", "a=setup:active"}) {
    EXPECT_NE(video.find(want), std::string::npos) << want << "\n" << out;
  }
  EXPECT_NE(out.find("a=mid:audio1\r\na=recvonly\r\n"), std::string::npos) << out;
  // An answer that refused nothing passes unchanged.
  std::string accepted = "v=0\r\nm=audio 9 RTP 111\r\na=mid:0\r\n";
  EXPECT_EQ(WithRefusedAsInactive(accepted), accepted);
}

}  // namespace
}  // namespace velmora::room
