/*
 * Pins the JSON text of the capture records and the rules for encoder mode and source kind names.
 * Default records are compared with literal text, filled ones go through encode and decode, and
 * larger records are cut down to smaller ones whose JSON must match. The name tests run tables of
 * spellings through the normalizers. The tests share no state and need no order. The literals hold
 * key names and key order fixed, so renaming or moving a field in a record fails here.
 */
#include "internal/capture/model/records.h"

#include <gtest/gtest.h>

#include "internal/base/json_record_testing.h"
#include "internal/base/json_text.h"

namespace velmora::capture {
namespace {

template <typename T>
std::string EmptyLine() {
  // Value initialization gives each field its default, so the text shows what a record says before
  // anything is set.
  return base::WriteJson(base::ToJson(T{}));
}

TEST(CaptureRecords, EmptyRecordsCarryEveryKeyInOrder) {
  // The adjacent raw strings join into one literal without line breaks, and the whole text is
  // compared, so an omitted empty field or a changed key order fails.
  EXPECT_EQ(EmptyLine<Session>(),
            R"({"id":"","sourceId":"","sourceLabel":"","sourceKind":"","state":"","mode":"","adapter":"",)"
            R"("includeAudio":false,"startedAt":"","targetWidth":0,"targetHeight":0,"targetFrameRate":0,)"
            R"("targetBitrateKbps":0,"videoEncoderMode":"","contentHint":"","bootstrapStage":"","publisherState":"",)"
            R"("lastError":"","nativeTransportReady":false,"requiresBrowserFallback":false})");
  EXPECT_EQ(EmptyLine<Source>(),
            R"({"id":"","label":"","kind":"","width":0,"height":0,"thumbnailDataUrl":"","appName":"",)"
            R"("displayName":"","supportsSystemAudio":false,"requiresSystemPicker":false,"available":false,)"
            R"("unavailableReason":""})");
  EXPECT_EQ(EmptyLine<StartRequest>(),
            R"({"sourceId":"","includeAudio":false,"width":0,"height":0,"frameRate":0,"bitrateKbps":0,)"
            R"("videoEncoderMode":"","contentHint":""})");
  // Empty lists must print as [], not as null or as a dropped key.
  EXPECT_EQ(EmptyLine<Capabilities>(),
            R"({"adapter":"","ownPickerRecommended":false,"nativeTransportReady":false,"supportsSystemAudio":false,)"
            R"("supportsWindowCapture":false,"supportsDisplayCapture":false,"supportsSourceThumbnails":false,)"
            R"("supportsSourceSelectionWithoutPicker":false,"requiresScreenRecordingPermission":false,)"
            R"("sourceCatalogState":"","sourceCatalogError":"","sourceCatalogCount":0,"notes":[],"todo":[]})");
  EXPECT_EQ(EmptyLine<RoomBinding>(), R"({"roomName":"","serverName":"","channelName":"","connected":false})");
  // The four RoomBinding keys stand between roomBinding and lastError, in the order RoomBinding
  // alone writes them.
  EXPECT_EQ(EmptyLine<PublishBridgeState>(),
            R"({"sessionId":"","state":"","transport":"","roomBinding":"","roomName":"","serverName":"",)"
            R"("channelName":"","connected":false,"lastError":"","requiresWebFlow":false})");
  EXPECT_EQ(EmptyLine<NativePublishContext>(),
            R"({"liveKitUrl":"","token":"","roomName":"","serverId":"","channelId":"","serverName":"",)"
            R"("channelName":"","desktopSenderBootstrapJson":""})");
  EXPECT_EQ(EmptyLine<NativePublisherCapabilities>(),
            R"({"adapter":"","ready":false,"acceptsLiveKitTokens":false,"requiresNativeFrameFeed":false,)"
            R"("requiresAudioBridge":false,"notes":[],"todo":[]})");
  EXPECT_EQ(EmptyLine<PublishBridgeCapabilities>(),
            R"({"adapter":"","ready":false,"requiresRoomBridge":false,"notes":[],"todo":[]})");
}

// A record is covered here only once it is in AllRecords; SessionPayload and SourcePayload, absent
// from the literal checks above, are in it.
template <typename T>
class CaptureRecordRoundTrip : public ::testing::Test {};
using AllRecords = ::testing::Types<Session, SessionPayload, Source, SourcePayload, StartRequest, Capabilities, RoomBinding, PublishBridgeState,
                                    NativePublishContext, NativePublisherCapabilities, PublishBridgeCapabilities>;
TYPED_TEST_SUITE(CaptureRecordRoundTrip, AllRecords);

TYPED_TEST(CaptureRecordRoundTrip, EveryFieldSurvives) {
  auto r = base::FilledRecord<TypeParam>();
  auto back = base::RoundTrip(r);
  // Stops the test on a decoding error, since *back below needs a value.
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, r);
}

TEST(CaptureRecords, LargerRecordsSliceToTheSmallerOnes) {
  auto session = base::FilledRecord<Session>();
  auto source = base::FilledRecord<Source>();
  auto bridge = base::FilledRecord<PublishBridgeState>();
  // The slice carries the larger record's values under the smaller one's keys.
  EXPECT_EQ(base::WriteJson(base::ToJson(session.payload())),
            base::WriteJson(base::Json{{"id", session.id},
                                       {"sourceId", session.sourceId},
                                       {"sourceLabel", session.sourceLabel},
                                       {"sourceKind", session.sourceKind},
                                       {"state", session.state},
                                       {"includeAudio", session.includeAudio},
                                       {"targetWidth", session.targetWidth},
                                       {"targetHeight", session.targetHeight},
                                       {"targetFrameRate", session.targetFrameRate},
                                       {"targetBitrateKbps", session.targetBitrateKbps},
                                       {"videoEncoderMode", session.videoEncoderMode},
                                       {"contentHint", session.contentHint}}));
  EXPECT_EQ(base::ToJson(source.payload()),
            (base::Json{{"id", source.id},
                        {"label", source.label},
                        {"kind", source.kind},
                        {"supportsSystemAudio", source.supportsSystemAudio},
                        {"available", source.available}}));
  // ToJson is chosen by the static type, so through this reference only the four room keys come
  // out, without state, transport or the rest.
  const RoomBinding& room = bridge;
  EXPECT_EQ(base::ToJson(room), (base::Json{{"roomName", bridge.roomName},
                                            {"serverName", bridge.serverName},
                                            {"channelName", bridge.channelName},
                                            {"connected", bridge.connected}}));
}

TEST(CaptureRecords, BootstrapJsonTravelsAsUnparsedText) {
  NativePublishContext c;
  c.desktopSenderBootstrapJson = R"({"includeVideo":true,"note":"<b>"})";
  std::string line = base::WriteJson(base::ToJson(c));
  EXPECT_NE(line.find(R"("desktopSenderBootstrapJson":"{\"includeVideo\":true,\"note\":\"\u003cb\u003e\"}")"),
            std::string::npos)
      << line;
  auto back = base::RoundTrip(c);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->desktopSenderBootstrapJson, c.desktopSenderBootstrapJson);
}

TEST(EncoderModeNames, NormalizeAndResolve) {
  struct Case {
    const char* request;
    const char* env;  // nullptr: unset
    const char* want;
  };
  // A request that is not blank decides alone: "fast" with nvenc in the environment gives auto,
  // not nvenc, and "AUTO" overrides software. A blank one, such as two spaces, leaves the choice
  // to the variable, where the unknown "hardware" also ends as auto. Case and outer whitespace do
  // not count.
  const Case cases[] = {
      {"", "  NVENC ", "nvenc"},       {"", "software", "software"}, {"", "hardware", "auto"},
      {"", nullptr, "auto"},           {"  ", "nvenc", "nvenc"},     {"Software", "nvenc", "software"},
      {" nvenc\t", nullptr, "nvenc"},  {"fast", "nvenc", "auto"},    {"AUTO", "software", "auto"},
  };
  for (const auto& c : cases) {
    // A new environment for each case keeps a variable set by one from reaching a later case that
    // needs it unset.
    base::MapEnv env;
    if (c.env) {
      ASSERT_TRUE(env.Set(kVideoEncoderModeEnv, c.env).ok());
    }
    EXPECT_EQ(ResolveWindowsVideoEncoderMode(c.request, env), c.want)
        << "request=" << c.request << " env=" << (c.env ? c.env : "<unset>");
  }
  EXPECT_EQ(NormalizeWindowsVideoEncoderMode(""), "auto");
  EXPECT_EQ(NormalizeWindowsVideoEncoderMode(" Software "), "software");
}

TEST(SourceKindNames, SupportAndNormalize) {
  struct Case {
    const char* kind;
    bool supported;
    const char* normalized;
  };
  // Window and display are aliases that become application and screen. An unknown kind is not
  // replaced by a default: " Tab " comes out as "tab" and unsupported, so a normalized name does
  // not prove support.
  const Case cases[] = {
      {" Window ", true, "application"}, {"DISPLAY", true, "screen"},     {"screen", true, "screen"},
      {"Application", true, "application"}, {"monitor", false, "monitor"}, {" Tab ", false, "tab"},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SupportsWindowsSourceKind(c.kind), c.supported) << c.kind;
    EXPECT_EQ(NormalizeWindowsSourceKind(c.kind), c.normalized) << c.kind;
  }
}

}  // namespace
}  // namespace velmora::capture
