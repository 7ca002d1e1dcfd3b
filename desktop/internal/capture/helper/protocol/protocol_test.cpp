/*
 * Pins the wire form of the helper protocol from both sides: the exact bytes that EncodeLine
 * writes, and what DecodeLine takes back or refuses. The byte comparisons guard key order,
 * left-out fields and the closing line end, which a round trip alone would miss if writer and
 * reader changed alike. The round trips then cover filled records and escaped text, and the last
 * test covers commands that are partial or malformed.
 */
#include "internal/capture/helper/protocol/protocol.h"

#include <gtest/gtest.h>

#include "internal/base/json_record_testing.h"

namespace velmora::capturehelperprotocol {
namespace {

// The state's own byte form is pinned by its module's tests.
const std::string kEmptyState = base::WriteJson(base::ToJson(NativePublisherState{}));

// Default values show which keys stay: the empty strings, zeros and false values of a default
// request are written, while an absent request or state and an empty error are left out.
TEST(HelperProtocol, LinesAreWrittenByteForByte) {
  struct Case {
    const char* name;
    std::string got;
    std::string want;
  };
  // The first two events hold a state that is merely default, so its key is written in full; the
  // third holds none, so the key is missing.
  NativePublisherEvent errorEvent{kEventError, NativePublisherState{}, ""};
  NativePublisherEvent failed{kEventError, NativePublisherState{}, "livekit publish context is missing"};
  NativePublisherEvent bare{kEventState, std::nullopt, ""};
  // In the failed handshake the empty transport is still written as "", because only the error
  // field is visited with kOmitEmpty.
  const Case cases[] = {
      {"stop", EncodeLine(NativePublisherCommand{kCommandStop, std::nullopt}), "{\"type\":\"stop\"}\n"},
      {"shutdown", EncodeLine(NativePublisherCommand{kCommandShutdown, std::nullopt}), "{\"type\":\"shutdown\"}\n"},
      {"prepare", EncodeLine(NativePublisherCommand{kCommandPrepare, NativePublisherRequest{}}),
       R"({"type":"prepare","request":{"session":{"id":"","sourceId":"","sourceLabel":"","sourceKind":"","state":"",)"
       R"("includeAudio":false,"targetWidth":0,"targetHeight":0,"targetFrameRate":0,"targetBitrateKbps":0,)"
       R"("videoEncoderMode":"","contentHint":""},"source":{"id":"","label":"","kind":"","supportsSystemAudio":false,)"
       R"("available":false},"room":{"roomName":"","serverName":"","channelName":"","connected":false},)"
       R"("context":{"liveKitUrl":"","token":"","roomName":"","serverId":"","channelId":"","serverName":"",)"
       R"("channelName":"","desktopSenderBootstrapJson":""}}})"
       "\n"},
      {"error event without text", EncodeLine(errorEvent), std::string(R"({"type":"error","state":)") + kEmptyState + "}\n"},
      {"error event", EncodeLine(failed),
       std::string(R"({"type":"error","state":)") + kEmptyState + R"(,"error":"livekit publish context is missing"})" + "\n"},
      {"event without state", EncodeLine(bare), "{\"type\":\"state\"}\n"},
      {"handshake", EncodeLine(Handshake{"capture-helper", "windows", "v0", true, "native-publisher", ""}),
       "{\"mode\":\"capture-helper\",\"platform\":\"windows\",\"version\":\"v0\",\"ready\":true,"
       "\"transport\":\"native-publisher\"}\n"},
      {"handshake with error", EncodeLine(Handshake{"capture-helper", "windows", "v0", false, "", "x"}),
       "{\"mode\":\"capture-helper\",\"platform\":\"windows\",\"version\":\"v0\",\"ready\":false,"
       "\"transport\":\"\",\"error\":\"x\"}\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(HelperProtocol, HtmlCharactersTravelEscapedAndComeBack) {
  NativePublisherCommand cmd{kCommandPrepare, NativePublisherRequest{}};
  cmd.request->source.label = "<Game & Co>";
  // This value is JSON inside a JSON string, so its quotes need escaping as well as its angle
  // brackets. The search for raw "<", ">" and "&" below covers the whole line, this field
  // included.
  cmd.request->context.desktopSenderBootstrapJson = R"({"a":"<b>"})";
  std::string line = EncodeLine(cmd);
  EXPECT_NE(line.find(R"("label":"\u003cGame \u0026 Co\u003e")"), std::string::npos) << line;
  EXPECT_EQ(line.find_first_of("<>&"), std::string::npos) << line;
  auto back = DecodeLine<NativePublisherCommand>(line);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, cmd);
}

TEST(HelperProtocol, RecordsRoundTrip) {
  auto cmd = base::FilledRecord<NativePublisherCommand>();
  auto event = base::FilledRecord<NativePublisherEvent>();
  auto handshake = base::FilledRecord<Handshake>();
  // A record with an empty optional would round-trip without touching the nested keys, so the
  // filled records must first prove to hold them.
  ASSERT_TRUE(cmd.request.has_value());
  ASSERT_TRUE(event.state.has_value());
  auto c = DecodeLine<NativePublisherCommand>(EncodeLine(cmd));
  auto e = DecodeLine<NativePublisherEvent>(EncodeLine(event));
  auto h = DecodeLine<Handshake>(EncodeLine(handshake));
  ASSERT_TRUE(c.ok() && e.ok() && h.ok());
  EXPECT_EQ(*c, cmd);
  EXPECT_EQ(*e, event);
  EXPECT_EQ(*h, handshake);
}

TEST(HelperProtocol, DecodingCommands) {
  // Decoding accepts a prepare without a request; it is the command loop that turns it down. An
  // explicit null, tried next, gives the same empty optional as a missing key.
  auto noRequest = DecodeLine<NativePublisherCommand>(R"({"type":"prepare"})");
  ASSERT_TRUE(noRequest.ok());
  EXPECT_EQ(noRequest->type, "prepare");
  EXPECT_FALSE(noRequest->request.has_value());

  auto nullRequest = DecodeLine<NativePublisherCommand>(R"({"type":"stop","request":null})");
  ASSERT_TRUE(nullRequest.ok());
  EXPECT_FALSE(nullRequest->request.has_value());

  // A missing type stays empty, which the loop takes as a prepare, and the request may name just
  // some of its keys: here one id and one width out of the whole session.
  auto untyped = DecodeLine<NativePublisherCommand>(R"({"request":{"session":{"id":"s1","targetWidth":1920}}})");
  ASSERT_TRUE(untyped.ok());
  EXPECT_EQ(untyped->type, "");
  ASSERT_TRUE(untyped->request.has_value());
  EXPECT_EQ(untyped->request->session.id, "s1");
  EXPECT_EQ(untyped->request->session.targetWidth, 1920);

  // Refused are an empty line, text that is not JSON, a second object after the first, a number in
  // place of a string, and an array in place of the request object.
  for (const char* bad : {"", "not json", R"({"type":"prepare"} {"type":"stop"})", R"({"type":1})",
                          R"({"type":"prepare","request":[]})"}) {
    EXPECT_FALSE(DecodeLine<NativePublisherCommand>(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace velmora::capturehelperprotocol
