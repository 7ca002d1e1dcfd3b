// What a publisher offer declares for its streams, on a connection that is
// never answered (no server needed).
#include "internal/room/webrtc/peer_connection.h"

#include <gtest/gtest.h>

#include <regex>

namespace velmora::room {
namespace {

// Cuts from the first "m=<media> " up to the line break before the next "m=", so a second section
// of the same kind is not seen. The result is empty when there is none, which the tests assert
// against before searching, since a search in an empty string would make every "not found" check
// pass.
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
  // Kept as named strings because the regex matches below hold iterators into them.
  const std::string v = Section(*offer, "video"), a = Section(*offer, "audio");
  ASSERT_FALSE(v.empty()) << *offer;
  ASSERT_FALSE(a.empty()) << *offer;

  // The line break ends the match right after "nack"; without it the "nack pli" line would satisfy
  // this check as well. Both checks rely on 102 being the payload type offered for H264.
  EXPECT_NE(v.find("a=rtcp-fb:102 nack\r\n"), std::string::npos) << v;
  EXPECT_NE(v.find("a=rtcp-fb:102 nack pli"), std::string::npos) << v;
  std::smatch rtx;
  // The RTX payload type is read from the offer: if the first rtx line is "a=rtpmap:96 rtx/90000",
  // the offer must also hold "a=fmtp:96 apt=102", which ties it to the H264 stream.
  ASSERT_TRUE(std::regex_search(v, rtx, std::regex("a=rtpmap:(\\d+) rtx/90000"))) << v;
  EXPECT_NE(v.find("a=fmtp:" + rtx[1].str() + " apt=102"), std::string::npos) << v;
  // The retransmissions' own SSRC, grouped with the stream's.
  EXPECT_NE(v.find("a=ssrc-group:FID "), std::string::npos) << v;

  // Equality also passes when a section has neither, so audio may go without both; the check after
  // the loop rules that out for video.
  for (const auto& [name, section] : {std::pair{"video", v}, std::pair{"audio", a}}) {
    const bool feedback = section.find(" transport-cc") != std::string::npos;
    const bool extension = section.find("transport-wide-cc-extensions-01") != std::string::npos;
    EXPECT_EQ(feedback, extension) << name << ": transport-cc feedback and its header extension go together\n" << section;
  }
  EXPECT_NE(v.find("transport-wide-cc-extensions-01"), std::string::npos) << v;
  (*pc)->Close();
}

TEST(PeerConnectionOffer, OffersMidAudioLevelAndTheDataChannelsSection) {
  auto pc = RtcPeerConnection::Create("offer-test", {});
  ASSERT_TRUE(pc.ok()) << pc.error().message();
  // The channels are created before CreateOffer so that the offer has an "application" section to
  // look at.
  ASSERT_TRUE((*pc)->CreateDataChannel("_reliable", true, -1).ok());
  ASSERT_TRUE((*pc)->CreateDataChannel("_lossy", true, 0).ok());
  ASSERT_TRUE((*pc)->AddSender({"video/H264", 90000, 0, "packetization-mode=1;profile-level-id=42e01f"}, {}).ok());
  ASSERT_TRUE((*pc)->AddSender({"audio/opus", 48000, 2, ""}, {}).ok());
  auto offer = (*pc)->CreateOffer();
  ASSERT_TRUE(offer.ok()) << offer.error().message();
  const std::string v = Section(*offer, "video"), a = Section(*offer, "audio"), app = Section(*offer, "application");

  // One id per extension across the bundle; the sound's level on audio only.
  const std::regex mid("a=extmap:(\\d+) urn:ietf:params:rtp-hdrext:sdes:mid\r\n");
  std::smatch vm, am;
  ASSERT_TRUE(std::regex_search(v, vm, mid)) << v;
  ASSERT_TRUE(std::regex_search(a, am, mid)) << a;
  EXPECT_EQ(vm[1].str(), am[1].str()) << *offer;
  EXPECT_NE(a.find(" urn:ietf:params:rtp-hdrext:ssrc-audio-level"), std::string::npos) << a;
  EXPECT_EQ(v.find("ssrc-audio-level"), std::string::npos) << v;
  for (const auto& section : {v, a}) {
    EXPECT_NE(section.find(" http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time\r\n"), std::string::npos) << section;
  }

  ASSERT_FALSE(app.empty()) << *offer;
  EXPECT_NE(app.find("UDP/DTLS/SCTP webrtc-datachannel"), std::string::npos) << app;
  EXPECT_NE(app.find("a=sctp-port:"), std::string::npos) << app;
  std::smatch appMid;
  ASSERT_TRUE(std::regex_search(app, appMid, std::regex("a=mid:(\\S+)"))) << app;
  std::smatch bundle;
  // The capture stops before the line break, leaving just the list of mids.
  ASSERT_TRUE(std::regex_search(*offer, bundle, std::regex("a=group:BUNDLE ([^\r\n]*)"))) << *offer;
  // Spaces around both sides make this a whole-word match: a mid of "1" is not found in " 0 10 ".
  EXPECT_NE((" " + bundle[1].str() + " ").find(" " + appMid[1].str() + " "), std::string::npos) << *offer;
  (*pc)->Close();
}

}  // namespace
}  // namespace velmora::room
