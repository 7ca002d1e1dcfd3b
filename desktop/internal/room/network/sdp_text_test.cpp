/*
 * Runs the SDP edits on small handwritten texts and searches the results for exact line sequences,
 * so the order of neighbouring lines is tested as well as their presence. The texts hold only the
 * attributes the edits look at and are not complete session descriptions. Most checks print the
 * resulting SDP when they fail.
 */
#include "internal/room/network/sdp_text.h"

#include <gtest/gtest.h>

namespace velmora::room {
namespace {

// The two sections carry webrtcbin's msid in its two forms: on an ssrc line for video0 and as an
// attribute of its own for audio1. Both replacements are thus covered by one offer.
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
  // Searching for both lines as one string proves that the msid directly follows its mid.
  EXPECT_NE(out.find("a=mid:video0\r\na=msid:PA_1 TR_v\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("a=ssrc:11 msid:PA_1 TR_v\r\na=ssrc:11 cname:x\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("a=mid:audio1\r\na=msid:PA_1 TR_a\r\n"), std::string::npos) << out;
  // No old track name may remain in either form, which a check for the new lines alone would not
  // show.
  EXPECT_EQ(out.find("webrtctransceiver"), std::string::npos) << out;
  // A section without a track id is left as it was.
  std::string partial = WithTrackMsids(kOffer, "", {{"video0", "TR_v"}});
  // An empty stream id is written as a dash, so the msid still has both of its fields.
  EXPECT_NE(partial.find("a=msid:- TR_v"), std::string::npos) << partial;
  EXPECT_NE(partial.find("a=msid:old webrtctransceiver1"), std::string::npos) << partial;
}

TEST(SdpText, RefusedSectionStaysBundledAsInactive) {
  // This section is the donor of the transport: its ICE credentials, fingerprint and setup must
  // turn up in the rewritten video section.
  const std::string accepted =
      "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"
      "a=ice-ufrag:srv\r\n"
      "a=ice-pwd:p\r\n"
      "a=fingerprint:sha-256 AA\r\n"
      "a=setup:active\r\n"
      "a=mid:audio1\r\n"
      "a=recvonly\r\n";
  struct Case {
    const char* name;
    std::string refused;  // the video section as the answer refused it
  } cases[] = {
      {"a bare refusal", "m=video 0 UDP/TLS/RTP/SAVPF 102\r\na=mid:video0\r\na=rtpmap:102 H264/90000\r\n"},
      // Outside the bundle with its own credentials and fingerprint.
      {"a refusal with its own transport",
       "m=video 0 UDP/TLS/RTP/SAVPF 0\r\na=ice-ufrag:own\r\na=ice-pwd:ownpwd\r\na=fingerprint:sha-256 BB\r\n"
       "a=setup:active\r\na=mid:video0\r\na=rtcp-mux\r\na=inactive\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The group names only audio1 and the refused section comes first, so the expected "video0
    // audio1" shows that mids are put back in m-line order, not appended.
    const std::string answer = "v=0\r\na=group:BUNDLE audio1\r\n" + c.refused + accepted;
    EXPECT_EQ(RefusedMids(answer), (std::set<std::string>{"video0"}));
    std::string out = WithRefusedAsInactive(answer);
    EXPECT_TRUE(RefusedMids(out).empty()) << out;
    EXPECT_NE(out.find("a=group:BUNDLE video0 audio1\r\n"), std::string::npos) << out;
    // Cuts out the video section alone; otherwise the audio section's identical transport lines
    // would satisfy the checks.
    auto video = out.substr(out.find("m=video"), out.find("m=audio") - out.find("m=video"));
    for (const char* want : {"m=video 9 ", "a=inactive", "a=ice-ufrag:srv", "a=ice-pwd:p", "a=fingerprint:sha-256 AA",
                             "a=setup:active"}) {
      EXPECT_NE(video.find(want), std::string::npos) << want << "\n" << out;
    }
    // One transport in the bundle: none of the refusal's own is left.
    for (const char* gone : {"own", "BB"}) EXPECT_EQ(video.find(gone), std::string::npos) << gone << "\n" << out;
    // The first and last match being the same position means there is exactly one ufrag line.
    EXPECT_EQ(video.find("a=ice-ufrag:"), video.rfind("a=ice-ufrag:")) << out;
    EXPECT_NE(out.find("a=mid:audio1\r\na=recvonly\r\n"), std::string::npos) << out;
  }
  // An answer that refused nothing passes unchanged.
  std::string plain = "v=0\r\nm=audio 9 RTP 111\r\na=mid:0\r\n";
  // The text comes back identical, not merely equivalent.
  EXPECT_EQ(WithRefusedAsInactive(plain), plain);
}

TEST(SdpText, RefusedSectionIsOfferedAgainOutsideTheBundle) {
  const std::string offer =
      "v=0\r\n"
      "a=group:BUNDLE video0 application1 audio2\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 102 103\r\n"
      "c=IN IP4 0.0.0.0\r\n"
      "a=ice-ufrag:u\r\n"
      "a=ice-pwd:p\r\n"
      "a=fingerprint:sha-256 AA\r\n"
      "a=setup:actpass\r\n"
      "a=mid:video0\r\n"
      "a=inactive\r\n"
      "a=rtpmap:102 H264/90000\r\n"
      "a=rtpmap:103 rtx/90000\r\n"
      "a=fmtp:103 apt=102\r\n"
      "a=ssrc:11 cname:x\r\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
      "a=mid:application1\r\n"
      "a=sctp-port:5000\r\n"
      "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"
      "a=ice-ufrag:u\r\n"
      "a=mid:audio2\r\n"
      "a=sendonly\r\n";
  // The application section between the two is skipped without disturbing their order.
  EXPECT_EQ(MediaMids(offer), (std::vector<std::string>{"video0", "audio2"}));

  std::string out = WithRefusedOutsideBundle(offer, {"video0"});
  EXPECT_NE(out.find("a=group:BUNDLE application1 audio2\r\n"), std::string::npos) << out;
  auto video = out.substr(out.find("m=video"), out.find("m=application") - out.find("m=video"));
  // Comparing the whole section also proves what is gone: the ICE, fingerprint, setup and ssrc
  // lines.
  EXPECT_EQ(video,
            "m=video 0 UDP/TLS/RTP/SAVPF 102 103\r\nc=IN IP4 0.0.0.0\r\na=mid:video0\r\na=inactive\r\n"
            "a=rtpmap:102 H264/90000\r\na=rtpmap:103 rtx/90000\r\na=fmtp:103 apt=102\r\n");
  // The other sections go out as they were.
  EXPECT_EQ(out.substr(out.find("m=application")), offer.substr(offer.find("m=application")));
  // The refusal seen by the room is the one its answer gave.
  EXPECT_EQ(RefusedMids(out), (std::set<std::string>{"video0"}));

  EXPECT_EQ(WithRefusedOutsideBundle(offer, {}), offer);
  // A mid that no section carries must leave the offer alone, just as an empty set does.
  EXPECT_EQ(WithRefusedOutsideBundle(offer, {"gone"}), offer);
}

}  // namespace
}  // namespace velmora::room
