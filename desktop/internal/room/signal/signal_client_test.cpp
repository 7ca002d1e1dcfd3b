/*
 * Pins down how signalling input is decoded and how the connection URL is built. Candidate JSON
 * goes to ParseCandidateInit directly, and again inside a serialized protobuf response through
 * DecodeSignalMessage, so a bad field has to surface as an error result on both paths. The URL
 * tests compare whole target strings, which fixes the order of the query parameters as well as
 * their values.
 */
#include "internal/room/signal/signal_client.h"

#include <gtest/gtest.h>

namespace velmora::room {
namespace {

TEST(ParseCandidateInit, ChecksEveryFieldType) {
  struct Case {
    const char* json;
    bool ok;
    int mline;
    const char* mid;
  };
  // A missing or null index is reported as -1 and a missing or null mid as empty. A value of the
  // wrong type, a fraction, a negative index or one too large for an int rejects the whole
  // candidate; mline and mid are unused in those rows.
  const Case cases[] = {
      {R"({"candidate":"candidate:1 1 udp 1 127.0.0.1 5000 typ host","sdpMLineIndex":2,"sdpMid":"1"})", true, 2, "1"},
      {R"({"candidate":"candidate:1","sdpMLineIndex":null,"sdpMid":null})", true, -1, ""},
      {R"({"candidate":"candidate:1"})", true, -1, ""},
      {R"({"candidate":"candidate:1","sdpMLineIndex":"0"})", false, 0, ""},
      {R"({"candidate":"candidate:1","sdpMLineIndex":1.5})", false, 0, ""},
      {R"({"candidate":"candidate:1","sdpMLineIndex":-3})", false, 0, ""},
      {R"({"candidate":"candidate:1","sdpMLineIndex":99999999999})", false, 0, ""},
      {R"({"candidate":"candidate:1","sdpMid":7})", false, 0, ""},
      {R"({"candidate":null})", false, 0, ""},
      {R"(["candidate"])", false, 0, ""},
      {"not json", false, 0, ""},
  };
  for (const auto& c : cases) {
    auto got = ParseCandidateInit(c.json, SignalTarget::kSubscriber);
    ASSERT_EQ(got.ok(), c.ok) << c.json;
    if (!c.ok) continue;
    EXPECT_EQ(got->target, SignalTarget::kSubscriber);
    EXPECT_EQ(got->mlineIndex, c.mline) << c.json;
    EXPECT_EQ(got->mid, c.mid) << c.json;
  }
}

TEST(DecodeSignalMessage, MalformedTrickleIsAnErrorNotAThrow) {
  livekit::SignalResponse res;
  res.mutable_trickle()->set_candidateinit(R"({"candidate":"candidate:1","sdpMLineIndex":"x"})");
  res.mutable_trickle()->set_target(livekit::SUBSCRIBER);
  auto bad = DecodeSignalMessage(res.SerializeAsString());
  ASSERT_FALSE(bad.ok());
  // The error text has to name the field that was rejected.
  EXPECT_NE(bad.error().message().find("sdpMLineIndex"), std::string::npos);

  res.mutable_trickle()->set_candidateinit(R"({"candidate":"candidate:1","sdpMLineIndex":0,"sdpMid":"0"})");
  auto good = DecodeSignalMessage(res.SerializeAsString());
  ASSERT_TRUE(good.ok());
  auto* c = std::get_if<TrickleCandidate>(&*good);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->target, SignalTarget::kSubscriber);
  EXPECT_EQ(c->mlineIndex, 0);

  // Three 0xff bytes are a varint that never ends, so the protobuf parse itself fails.
  EXPECT_FALSE(DecodeSignalMessage(std::string("\xff\xff\xff", 3)).ok());

  // Both pong forms; the newer one names the ping it answers.
  livekit::SignalResponse pong;
  pong.set_pong(5);
  auto bare = DecodeSignalMessage(pong.SerializeAsString());
  ASSERT_TRUE(bare.ok());
  ASSERT_NE(std::get_if<SignalPong>(&*bare), nullptr);
  // The bare form names no ping, so the field is expected to be 0 and not the 5 set above.
  EXPECT_EQ(std::get<SignalPong>(*bare).lastPingTimestamp, 0);
  // pong_resp shares a oneof with pong, so filling it drops the bare form.
  pong.mutable_pong_resp()->set_last_ping_timestamp(1234);
  pong.mutable_pong_resp()->set_timestamp(1240);
  auto resp = DecodeSignalMessage(pong.SerializeAsString());
  ASSERT_TRUE(resp.ok());
  ASSERT_NE(std::get_if<SignalPong>(&*resp), nullptr);
  EXPECT_EQ(std::get<SignalPong>(*resp).lastPingTimestamp, 1234);
}

TEST(SignalURL, KeepsPathAndQuery) {
  // The caller's path and query come first, then rtc and the client's own parameters. In the third
  // row sdk=js gives way to sdk=cpp and the fragment is dropped; in the fourth the empty item
  // between the ampersands disappears while the valueless b stays.
  const std::pair<const char*, const char*> cases[] = {
      {"ws://127.0.0.1:7880", "/rtc?auto_subscribe=0&sdk=cpp&version=1.0.0&protocol=17&client_protocol=0"},
      {"wss://rooms.example/", "/rtc?auto_subscribe=0&sdk=cpp&version=1.0.0&protocol=17&client_protocol=0"},
      {"wss://rooms.example/ingest/eu/?region=eu&sdk=js#x",
       "/ingest/eu/rtc?region=eu&auto_subscribe=0&sdk=cpp&version=1.0.0&protocol=17&client_protocol=0"},
      {"https://rooms.example:8443?a=1&&b", "/rtc?a=1&b&auto_subscribe=0&sdk=cpp&version=1.0.0&protocol=17&client_protocol=0"},
  };
  for (const auto& [in, target] : cases) {
    auto u = SignalClient::SignalURL(in, {});
    ASSERT_TRUE(u.ok()) << in;
    EXPECT_EQ(u->target, target) << in;
  }
  auto https = SignalClient::SignalURL("https://rooms.example:8443/x", {});
  ASSERT_TRUE(https.ok());
  EXPECT_TRUE(https->tls);
  EXPECT_EQ(https->port, "8443");
  EXPECT_FALSE(SignalClient::SignalURL("ftp://rooms.example", {}).ok());
}

// The token rides in the query only where no one on the path reads the URL.
TEST(SignalURL, AccessTokenOnlyOverTlsOrLoopback) {
  // The plus sign has to be escaped, since a query parser may read a bare one as a space.
  const std::string suffix = "&access_token=a.b-c_d%2B";
  const std::pair<const char*, bool> cases[] = {
      {"wss://rooms.example", true},  {"ws://127.0.0.1:7880", true}, {"ws://localhost:7880", true},
      {"ws://[::1]:7880", true},      {"ws://rooms.example", false}, {"http://10.0.0.2:7880", false},
  };
  for (const auto& [in, carried] : cases) {
    auto u = SignalClient::SignalURL(in, {});
    ASSERT_TRUE(u.ok()) << in;
    const std::string plain = u->target;
    auto with = SignalClient::WithAccessToken(*u, "a.b-c_d+");
    EXPECT_EQ(with.target, carried ? plain + suffix : plain) << in;
  }
}

}  // namespace
}  // namespace velmora::room
