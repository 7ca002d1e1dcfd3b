// What a publisher offer declares for its streams, on a connection that is
// never answered (no server needed).
#include "internal/room/webrtc/peer_connection.h"

#include <gtest/gtest.h>

#include <regex>

namespace velmora::room {
namespace {

std::string Section(const std::string& sdp, const std::string& media) {
  auto at = sdp.find("m=" + media + " ");
  if (at == std::string::npos) return {};
  auto end = sdp.find("\nm=", at + 1);
  return sdp.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

TEST(PeerConnectionOffer, VideoHasNackWithRtxAndTransportCcWithItsExtension) {
  auto pc = RtcPeerConnection::Create("offer-test", {});
  ASSERT_TRUE(pc.ok()) << pc.error().message();
  auto video = (*pc)->AddSender({"video/H264", 90000, 0, "packetization-mode=1;profile-level-id=42e01f"}, {});
  ASSERT_TRUE(video.ok()) << video.error().message();
  auto audio = (*pc)->AddSender({"audio/opus", 48000, 2, ""}, {});
  ASSERT_TRUE(audio.ok()) << audio.error().message();
  auto offer = (*pc)->CreateOffer();
  ASSERT_TRUE(offer.ok()) << offer.error().message();
  const std::string v = Section(*offer, "video"), a = Section(*offer, "audio");
  ASSERT_FALSE(v.empty()) << *offer;
  ASSERT_FALSE(a.empty()) << *offer;

  EXPECT_NE(v.find("a=rtcp-fb:102 nack\r\n"), std::string::npos) << v;
  EXPECT_NE(v.find("a=rtcp-fb:102 nack pli"), std::string::npos) << v;
  std::smatch rtx;
  ASSERT_TRUE(std::regex_search(v, rtx, std::regex("a=rtpmap:(\\d+) rtx/90000"))) << v;
  EXPECT_NE(v.find("a=fmtp:" + rtx[1].str() + " apt=102"), std::string::npos) << v;
  // The retransmissions' own SSRC, grouped with the stream's.
  EXPECT_NE(v.find("a=ssrc-group:FID "), std::string::npos) << v;

  for (const auto& [name, section] : {std::pair{"video", v}, std::pair{"audio", a}}) {
    const bool feedback = section.find(" transport-cc") != std::string::npos;
    const bool extension = section.find("transport-wide-cc-extensions-01") != std::string::npos;
    EXPECT_EQ(feedback, extension) << name << ": transport-cc feedback and its header extension go together\n" << section;
  }
  EXPECT_NE(v.find("transport-wide-cc-extensions-01"), std::string::npos) << v;
  (*pc)->Close();
}

}  // namespace
}  // namespace velmora::room
