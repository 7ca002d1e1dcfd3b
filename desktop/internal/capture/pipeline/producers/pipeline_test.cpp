// The publishing path from engine callbacks to the room: a fake engine of the
// engine's shape feeds real OpenH264 units and PCM through the real ingest
// callbacks into a desktop sender, whose room transport publishes into the
// recording room.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <thread>

#include "internal/base/env.h"
#include "internal/base/temp_dir.h"
#include "internal/capture/model/keyframe_requests.h"
#include "internal/capture/model/runtime.h"
#include "internal/capture/pipeline/desktopsender/bootstrap.h"
#include "internal/capture/pipeline/desktopsender/http_stub_testing.h"
#include "internal/capture/pipeline/desktopsender/registry.h"
#include "internal/capture/pipeline/desktopsender/room_transport.h"
#include "internal/capture/pipeline/ingest/native_ingest.h"
#include "internal/capture/pipeline/producers/fake_native_engine_testing.h"
#include "internal/capture/pipeline/producers/native_engine_table.h"
#include "internal/capture/pipeline/producers/producer_runtime.h"
#include "internal/capture/pipeline/softwareencoder/openh264_stream.h"
#include "internal/capture/pipeline/softwareencoder/screen_pattern.h"
#include "internal/room/recording_room.h"

namespace velmora::capture::producers {
namespace {

using nativebackend::EngineState;
using namespace std::chrono_literals;

// Sixty frames at the 30 fps of the bootstrap text make 2 s of video, the same length as the
// audio. The width and height are also written as literals in Bootstrap's JSON, so a change here
// has to be made there too.
constexpr int kWidth = 320, kHeight = 240, kFrames = 60;
constexpr int kAudioChunks = 100;  // 2 s of 20 ms chunks
// A sine crosses zero twice per cycle, so 440 Hz gives about 880 crossings a second, which is what
// the decoded audio is measured by.
constexpr double kToneHz = 440.0;

// The JSON is joined from raw pieces with no escaping, so url and token must not contain quotes or
// backslashes. The audio flag sets only includeAudio; the publish policy allows audio in both
// cases.
std::string Bootstrap(const std::string& url, const std::string& token, bool audio) {
  return R"({"sessionId":"s1","transport":"livekit-room","ingestUrl":")" + url + R"(","authToken":")" + token +
         R"(","publishPolicy":{"allowedProfiles":["medium"],"defaultProfile":"medium","audioAllowed":true},)"
         R"("includeVideo":true,"includeAudio":)" + (audio ? "true" : "false") +
         R"(,"video":{"activeProfile":"medium","layers":[{"profile":"medium","width":320,"height":240,"fps":30,)"
         R"("bitrateKbps":2000,"codec":"h264","enabled":true}]}})";
}

// Member order matters. The env reads dir's path and the runtime gets a pointer to env, so both
// must be built earlier. Destruction runs backwards, so producers goes first, while the bridge,
// displays, engine and runtime it was built from still exist.
struct Fixture {
  base::TempDir dir{"pipeline"};
  base::MapEnv env;
  CaptureRuntime runtime;
  std::shared_ptr<room::RecordingRoomClient> room;
  std::shared_ptr<testing::FakeNativeEngine> engine;
  testing::FakeDisplays displays;
  std::shared_ptr<mediabridge::NativeMediaBridge> bridge;
  std::unique_ptr<WindowsProducerRuntime> producers;

  explicit Fixture(bool encoderReady = true)
      : env({{"VL_DESKTOP_CAPTURE_HELPER_LOG", dir.path() + "/capture.log"}}),
        runtime(CaptureRuntime::Options{&env, nullptr, nullptr}) {
    room = std::make_shared<room::RecordingRoomClient>(room::RecordingRoomClient::Options{dir.path() + "/room", true});
    // The room client is put in the runtime's table here, before any test starts a sender, so the
    // senders publish into this recording room.
    runtime.Table<desktopsender::DesktopSenderRoomClient>().Set(room);
    testing::FakeNativeEngineOptions o;
    o.width = kWidth;
    o.height = kHeight;
    o.frames = kFrames;
    o.audioChunks = kAudioChunks;
    o.toneHz = kToneHz;
    o.encoderReady = encoderReady;
    // This makes the outcome of the first unit count: with a sender running, the video state after
    // Bootstrap is the encoded feed, and without one it is the raw feed.
    o.requireFirstUnitTaken = true;
    engine = std::make_shared<testing::FakeNativeEngine>(runtime.Table<ingest::NativeMediaIngest>(), o);
    // The units are encoded once, up front, so the engine replays a fixed list and the number of
    // expected units is known exactly.
    engine->units = testing::EncodeScreenFrames(kWidth, kHeight, kFrames);
    // The engine must be in the table before NewNativeProducerRuntime runs, because that function
    // reads the table while it builds the backend.
    runtime.Table<NativeEngineTable>().Set(engine);
    mediabridge::NativeMediaBridge::Options bridgeOptions;
    bridgeOptions.log = &capturelog::LogOf(runtime);
    bridge = std::make_shared<mediabridge::NativeMediaBridge>(bridgeOptions);
    producers = NewNativeProducerRuntime(runtime, bridge, displays);
  }

  // The 1920x1080 source is larger than the 320x240 target, so the clamp to the source size leaves
  // the target alone. No content hint is set, so the motion cap for large displays is skipped, and
  // the unset bitrate falls back to the binding's default. Audio is allocated only when the
  // argument is true, since the source always supports it.
  NativeProducerRequest Request(bool audio) {
    NativeProducerRequest r;
    r.session.id = "s1";
    r.session.includeAudio = audio;
    r.session.targetWidth = kWidth;
    r.session.targetHeight = kHeight;
    r.session.targetFrameRate = 30;
    r.source.id = "display:1";
    r.source.kind = "screen";
    r.source.supportsSystemAudio = true;
    r.source.width = 1920;
    r.source.height = 1080;
    return r;
  }

  // The whole file is read again on each call, so a polling loop sees lines that were written
  // since its last look.
  std::string Log() {
    std::ifstream in(dir.path() + "/capture.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST(Pipeline, EngineUnitsReachTheRecordedRoomInOrder) {
  Fixture f;
  // The preflight is answered with a 500 on purpose: the rest of the test shows that publishing
  // goes on regardless.
  testing::HttpStub validate(500, "token refused");
  std::string url = "http://127.0.0.1:" + std::to_string(validate.port());
  std::string token = "room-token-abcdef";
  auto& senders = f.runtime.Table<desktopsender::DesktopSenderRegistry>();
  auto request = f.Request(true);
  auto bootstrap = desktopsender::ParseDesktopSenderBootstrapJSON(Bootstrap(url, token, true), capturelog::LogOf(f.runtime));
  ASSERT_TRUE(bootstrap.ok() && bootstrap->has_value());
  std::string handle = RuntimeHandleFor("s1");
  // The sender has to run before the producers are booted. Otherwise the first unit finds nobody
  // to take it and the video state below would be the raw feed.
  ASSERT_TRUE(senders.StartForHandle(base::Context::Background(), handle, **bootstrap).ok());

  // Allocation only fills in ids, formats and states; the engine starts in the Bootstrap call
  // after it.
  auto allocation = AllocateNativeProducers(request);
  ASSERT_TRUE(allocation.ok());
  auto booted = f.producers->Bootstrap(request, *allocation);
  ASSERT_TRUE(booted.ok()) << booted.error().message();
  EXPECT_EQ(booted->video.state, producer_state::kNativeEncodedFeed);
  ASSERT_TRUE(booted->audio.has_value());
  EXPECT_EQ(booted->audio->state, producer_state::kNativeAudioFeed);

  // Wait until every video unit and every audio packet has been written.
  auto written = [&](const char* name) {
    // A track does not exist until it is published, so a missing one counts as zero samples while
    // the loop below polls.
    auto t = f.room->Track(name);
    return t ? t->samples : 0;
  };
  // A sender that falls behind on a loaded machine evicts queued video units by
  // design; those count as dropped, never as written.
  auto videoDropped = [&] { return senders.StatsForHandle(handle).first.videoDropped; };
  // Written and dropped units are added together, so 55 written and 5 evicted also end the wait.
  // The limit is 1500 rounds of 10 ms, about 15 s; after that the checks below report what is
  // missing.
  for (int i = 0; i < 1500 && (written(desktopsender::kVideoTrackName) + videoDropped() < uint64_t(kFrames) ||
                               written(desktopsender::kAudioTrackName) < uint64_t(kAudioChunks));
       ++i) {
    std::this_thread::sleep_for(10ms);
  }
  // The count is taken before Shutdown, because the registry no longer has the handle afterwards.
  const uint64_t dropped = videoDropped();
  // A viewer's key-frame request reaches the handle's engine session while it
  // runs. A sender that evicted units has asked for one itself already.
  const int requestsBefore = f.engine->keyFrameRequests.load();
  EXPECT_TRUE(f.room->RequestKeyFrame(desktopsender::kVideoTrackName));
  EXPECT_EQ(f.engine->keyFrameRequests.load(), requestsBefore + 1);
  NativePublisherState state;
  state.sessionId = "s1";
  state.videoProducerId = handle;
  auto stats = f.producers->Stats(state);
  EXPECT_TRUE(stats.runtimeReady);
  // Stats reports the larger of the bridge's count and the sender's produced count, so evicted
  // units are included and the full 60 is expected even on a slow machine.
  EXPECT_EQ(stats.observedVideoFrames, kFrames);
  f.producers->Shutdown(state);
  EXPECT_FALSE(senders.Has(handle));
  EXPECT_EQ(f.engine->live.load(), 0);
  // Once the session is stopped, no request reaches it.
  EXPECT_FALSE(f.runtime.Table<KeyFrameRequests>().Request(handle));

  auto video = f.room->Track(desktopsender::kVideoTrackName);
  auto audio = f.room->Track(desktopsender::kAudioTrackName);
  // This has to be an ASSERT, since both pointers are dereferenced from here on.
  ASSERT_TRUE(video && audio);
  EXPECT_EQ(video->samples + dropped, uint64_t(kFrames));
  // The fake engine replays one key frame: after an eviction the sender holds
  // every unit until a key frame that never comes, so a loaded machine may
  // drop most of them; what was written still has to start the track.
  EXPECT_GT(video->samples, 0u);
  EXPECT_EQ(audio->samples, uint64_t(kAudioChunks));

  // Every written frame decodes.
  std::string frames = testing::RunCommand("ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames "
                           "-of csv=p=0 '" + video->file + "'");
  EXPECT_EQ(uint64_t(std::stoi(frames)), video->samples) << frames;
  // The Opus file plays for the chunks' duration (within 40 ms).
  std::string duration = testing::RunCommand("ffprobe -v error -show_entries format=duration -of csv=p=0 '" + audio->file + "'");
  // The expected length is 100 x 0.020 = 2.0 s, so 1.96 to 2.04 s passes.
  EXPECT_NEAR(std::stod(duration), kAudioChunks * 0.020, 0.040) << duration;
  // And the tone is there: the decoded audio's strongest zero-crossing rate is the tone's.
  std::string pcm = testing::RunCommand("ffmpeg -v error -i '" + audio->file + "' -f f32le -ac 1 -ar 48000 -");
  // One second of mono 32-bit samples at 48 kHz is 48000 x 4 bytes. Requiring more than that also
  // keeps n - 1 above the loop's start at 24000.
  ASSERT_GT(pcm.size(), 48000u * 4);
  const float* s = reinterpret_cast<const float*>(pcm.data());
  size_t n = pcm.size() / 4, crossings = 0;
  // The first half second (24000 samples) is left out. Each change of sign between neighbours
  // counts as one crossing, and the loop stops one short of the end because it reads s[i + 1].
  for (size_t i = 24000; i < n - 1; ++i) crossings += (s[i] < 0) != (s[i + 1] < 0);
  // The loop compares n - 24001 pairs, which gives the time span, and two crossings make one
  // cycle. With n = 96000 that is about 1.5 s, where 440 Hz gives about 1320 crossings, and 1320 /
  // 2 / 1.5 = 440.
  double hz = double(crossings) / 2.0 / (double(n - 24001) / 48000.0);
  EXPECT_NEAR(hz, kToneHz, 15.0);

  // The journal: connect, publish both tracks, then writes, in order with monotonic times.
  auto journal = f.room->Journal();
  ASSERT_FALSE(journal.empty());
  EXPECT_EQ(journal.front()["op"], "connect");
  // Starting at -1 lets the first entry pass; equal times are accepted, a step back is not.
  int64_t mono = -1;
  bool published = false, wrote = false;
  int publishes = 0;
  for (auto& line : journal) {
    EXPECT_GE(line["monoNs"].get<int64_t>(), mono);
    mono = line["monoNs"].get<int64_t>();
    if (line["op"] == "publish") {
      EXPECT_FALSE(wrote);
      publishes++;
      // True only at exactly two publishes, video and audio. A write after just one would fail the
      // check below, and so would a write after a third.
      published = publishes == 2;
    }
    if (line["op"] == "write") {
      EXPECT_TRUE(published);
      wrote = true;
    }
  }
  EXPECT_TRUE(wrote);

  // The preflight went first with the token as a bearer; its 500 was only logged.
  auto requests = validate.Requests();
  // Exactly one preflight is expected, so a retry after the 500 would fail here.
  ASSERT_EQ(requests.size(), 1u);
  // rfind with position 0 tests for a prefix, which leaves the version value open.
  EXPECT_EQ(requests[0].rfind("GET /rtc/validate?protocol=15&auto_subscribe=0&version=", 0), 0u) << requests[0];
  EXPECT_NE(requests[0].find("Authorization: Bearer " + token + "\r\n"), std::string::npos);
  std::string log = f.Log();
  // The log names the websocket form of the URL.
  EXPECT_NE(log.find("signal-dial-error-unwrapped phase=preflight url=ws://127.0.0.1:" + std::to_string(validate.port()) +
                     " status=500 body=\"token refused\""),
            std::string::npos);
  EXPECT_NE(log.find("DESKTOP-SENDER-MARKER signal-dial-success"), std::string::npos);
  // The token "room-token-abcdef" has 17 characters: the log may carry its length, and the last
  // check makes sure it does not carry the text.
  EXPECT_NE(log.find("DESKTOP-SENDER-MARKER transport-config transport=livekit-room token-len=17"), std::string::npos);
  EXPECT_NE(log.find("DESKTOP-SENDER-MARKER runtime-teardown-done handle=" + handle + " ok=1"), std::string::npos);
  EXPECT_EQ(log.find(token), std::string::npos);
}

// Covers a preflight that gets no HTTP answer at all, where the log has err= in place of a status
// and body. Only the sender is started here; no producers are booted.
TEST(Pipeline, RefusedPreflightIsLoggedAndTheConnectGoesOn) {
  Fixture f;
  int port;
  {
    // The stub is opened just to learn a free port. Leaving the scope closes it, so the connection
    // to that port is refused.
    testing::HttpStub closed(200, "");
    port = closed.port();
  }
  std::string url = "ws://127.0.0.1:" + std::to_string(port);
  auto& senders = f.runtime.Table<desktopsender::DesktopSenderRegistry>();
  auto bootstrap = desktopsender::ParseDesktopSenderBootstrapJSON(Bootstrap(url, "tok-xyz", false),
                                                                  capturelog::LogOf(f.runtime));
  ASSERT_TRUE(senders.StartForHandle(base::Context::Background(), "windows-runtime:s1", **bootstrap).ok());
  // The sender must reach the connected state whatever becomes of the preflight.
  EXPECT_EQ(senders.StatsForHandle("windows-runtime:s1").first.state, desktop_sender_state::kConnected);
  ASSERT_TRUE(senders.StopForHandle("windows-runtime:s1").ok());
  std::string log;
  // The preflight's log line may come later than the connect, so the log is polled for up to about
  // 3 s.
  for (int i = 0; i < 300 && log.find("phase=preflight") == std::string::npos; ++i) {
    std::this_thread::sleep_for(10ms);
    log = f.Log();
  }
  f.runtime.Table<desktopsender::DesktopSenderRoomClient>().Set(nullptr);
  EXPECT_NE(log.find("signal-dial-error-unwrapped phase=preflight url=" + url + " err="), std::string::npos) << log;
  EXPECT_NE(log.find("signal-dial-success url=" + url), std::string::npos);
  EXPECT_EQ(log.find("tok-xyz"), std::string::npos);
}

// The sender is started first and the engine then reports no encoder, so Bootstrap has to undo the
// sender and the bridge entry itself.
TEST(Pipeline, FailedBackendStartLeavesNoSenderSessionOrBridgeEntry) {
  Fixture f(/*encoderReady=*/false);
  auto& senders = f.runtime.Table<desktopsender::DesktopSenderRegistry>();
  auto bootstrap = desktopsender::ParseDesktopSenderBootstrapJSON(Bootstrap("ws://127.0.0.1:9", "t", true),
                                                                  capturelog::LogOf(f.runtime));
  std::string handle = RuntimeHandleFor("s1");
  ASSERT_TRUE(senders.StartForHandle(base::Context::Background(), handle, **bootstrap).ok());
  auto request = f.Request(true);
  auto booted = f.producers->Bootstrap(request, *AllocateNativeProducers(request));
  ASSERT_FALSE(booted.ok());
  // Bootstrap hands the backend's error on unchanged, so the exact text can be compared.
  EXPECT_EQ(booted.error().message(), "WINDOWS-MF-H264-POC-MARKER-2 no-h264-encoder-path-found");
  EXPECT_FALSE(senders.Has(handle));
  EXPECT_FALSE(f.producers->HasBinding(handle));
  // One start and one stop: the engine session that began is also ended when the start is given
  // up.
  EXPECT_EQ(f.engine->starts.load(), 1);
  EXPECT_EQ(f.engine->stops.load(), 1);
  // Default-valued stats show that the bridge has nothing left under this handle.
  EXPECT_EQ(f.bridge->StatsSnapshot(handle), NativeProducerRuntimeStats{});
}

// With no sender registered for the handle, the ingest hands the units to the bridge, where they
// show up in its counters and as the latest sample.
TEST(Pipeline, WithoutASenderUnitsGoToTheBridge) {
  Fixture f;
  auto request = f.Request(false);
  auto booted = f.producers->Bootstrap(request, *AllocateNativeProducers(request));
  ASSERT_TRUE(booted.ok());
  EXPECT_EQ(booted->video.state, producer_state::kRawFeed);  // the first unit found no sender
  std::string handle = RuntimeHandleFor("s1");
  auto& ingest = f.runtime.Table<ingest::NativeMediaIngest>();
  // The wait ends at 60 frames or after about 3 s. Each round also drains the ingest, so that
  // queued units get to the bridge. The check after it needs only one frame.
  for (int i = 0; i < 300 && f.bridge->StatsSnapshot(handle).observedVideoFrames < kFrames; ++i) {
    std::this_thread::sleep_for(10ms);
    ingest.DrainForTesting();
  }
  EXPECT_GE(f.bridge->StatsSnapshot(handle).observedVideoFrames, 1);
  // The sample is H.264 although Bootstrap reported a raw feed. Stats looks at this format too, so
  // it would report the encoded feed from here on.
  EXPECT_EQ(f.bridge->LatestSample(handle, kKindVideo)->format, "video/h264");
  // Only the producer id is needed to find the entry; the empty session id changes nothing but a
  // value in the teardown log.
  NativePublisherState state;
  state.videoProducerId = handle;
  f.producers->Shutdown(state);
  f.producers->Shutdown(state);  // a second shutdown finds nothing and is harmless
  EXPECT_EQ(f.engine->live.load(), 0);
}

}  // namespace
}  // namespace velmora::capture::producers
