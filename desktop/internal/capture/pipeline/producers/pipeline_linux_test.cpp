// The publishing path with the program's own capture engine on this system:
// the test display's screen and a tone played into PulseAudio's null sink go
// through the engine, the ingest callbacks and a desktop sender into the
// recording room; the recorded tracks decode and the tone's pitch is in the
// decoded audio. Needs the test services (scripts/lib/services.sh).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

#include "internal/base/env.h"
#include "internal/base/temp_dir.h"
#include "internal/capture/engine/tone_testing.h"
#include "internal/capture/model/runtime.h"
#include "internal/capture/pipeline/desktopsender/bootstrap.h"
#include "internal/capture/pipeline/desktopsender/registry.h"
#include "internal/capture/pipeline/desktopsender/room_transport.h"
#include "internal/capture/pipeline/producers/fake_native_engine_testing.h"
#include "internal/capture/pipeline/producers/producer_runtime.h"
#include "internal/room/recording_room.h"

namespace velmora::capture::producers {
namespace {

using namespace std::chrono_literals;

constexpr int kWidth = 1280, kHeight = 720;
constexpr double kToneHz = 660.0, kToneSeconds = 3.0;

std::string Bootstrap() {
  return R"({"sessionId":"real","transport":"livekit-room","ingestUrl":"ws://127.0.0.1:9","authToken":"real-token",)"
         R"("publishPolicy":{"allowedProfiles":["medium"],"defaultProfile":"medium","audioAllowed":true},)"
         R"("includeVideo":true,"includeAudio":true,"video":{"activeProfile":"medium","layers":[{"profile":"medium",)"
         R"("width":1280,"height":720,"fps":30,"bitrateKbps":2500,"codec":"h264","enabled":true}]}})";
}

TEST(PipelineOnThisSystem, TheScreenAndAToneReachTheRecordedTracks) {
  if (std::getenv("DISPLAY") == nullptr || std::getenv("PULSE_SERVER") == nullptr)
    GTEST_SKIP() << "needs the test display and PulseAudio";
  base::TempDir dir("pipeline-real");
  base::MapEnv env({{"VL_DESKTOP_CAPTURE_HELPER_LOG", dir.path() + "/capture.log"}});
  CaptureRuntime runtime(CaptureRuntime::Options{&env, nullptr, nullptr});
  auto room = std::make_shared<room::RecordingRoomClient>(room::RecordingRoomClient::Options{dir.path() + "/room", false});
  runtime.Table<desktopsender::DesktopSenderRoomClient>().Set(room);
  mediabridge::NativeMediaBridge::Options bridgeOptions;
  bridgeOptions.log = &capturelog::LogOf(runtime);
  auto bridge = std::make_shared<mediabridge::NativeMediaBridge>(bridgeOptions);
  auto displays = NewSystemDisplayProbe();
  auto producers = NewNativeProducerRuntime(runtime, bridge, *displays);
  auto& senders = runtime.Table<desktopsender::DesktopSenderRegistry>();

  const std::string handle = RuntimeHandleFor("real");
  auto bootstrap = desktopsender::ParseDesktopSenderBootstrapJSON(Bootstrap(), capturelog::LogOf(runtime));
  ASSERT_TRUE(bootstrap.ok() && bootstrap->has_value());
  ASSERT_TRUE(senders.StartForHandle(base::Context::Background(), handle, **bootstrap).ok());
  NativeProducerRequest request;
  request.session.id = "real";
  request.session.includeAudio = true;
  request.session.targetWidth = kWidth;
  request.session.targetHeight = kHeight;
  request.session.targetFrameRate = 30;
  request.session.targetBitrateKbps = 2500;
  request.source.id = "display:1";
  request.source.kind = "screen";
  request.source.supportsSystemAudio = true;
  request.source.width = 1920;
  request.source.height = 1080;
  auto allocation = AllocateNativeProducers(request);
  ASSERT_TRUE(allocation.ok());
  auto booted = producers->Bootstrap(request, *allocation);
  ASSERT_TRUE(booted.ok()) << booted.error().message();
  EXPECT_EQ(booted->video.state, producer_state::kNativeEncodedFeed);
  ASSERT_TRUE(booted->audio.has_value());

  auto tone = capture::testing::PlayTone(kToneHz, kToneSeconds);
  ASSERT_NE(tone, nullptr) << "pacat did not start";
  (void)tone->Wait();
  // The tone's last chunks leave the sink's monitor, the encoder and the paced writer after it ends.
  auto written = [&](const char* name) {
    auto t = room->Track(name);
    return t ? t->samples : 0;
  };
  const uint64_t wanted = uint64_t(kToneSeconds * 50);
  for (int i = 0; i < 3000 && (written(desktopsender::kAudioTrackName) < wanted ||
                               written(desktopsender::kVideoTrackName) < 30);
       ++i) {
    std::this_thread::sleep_for(20ms);
  }
  // A little more, so the tone's end is recorded too (bounded by what arrives, not by time alone).
  const uint64_t settled = written(desktopsender::kAudioTrackName) + 25;
  for (int i = 0; i < 500 && written(desktopsender::kAudioTrackName) < settled; ++i) std::this_thread::sleep_for(20ms);

  NativePublisherState state;
  state.sessionId = "real";
  state.videoProducerId = handle;
  auto stats = producers->Stats(state);
  EXPECT_TRUE(stats.runtimeReady);
  EXPECT_EQ(stats.debugAudioPath, "wasapi-loopback");
  producers->Shutdown(state);
  EXPECT_FALSE(senders.Has(handle));

  auto video = room->Track(desktopsender::kVideoTrackName);
  auto audio = room->Track(desktopsender::kAudioTrackName);
  ASSERT_TRUE(video && audio);
  ASSERT_GE(video->samples, 30u);
  // Every written unit decodes, at the capture's size.
  std::string probe = testing::RunCommand("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                                          "stream=width,height,nb_read_frames -of csv=p=0 '" + video->file + "'");
  EXPECT_EQ(probe, std::to_string(kWidth) + "," + std::to_string(kHeight) + "," + std::to_string(video->samples) + "\n");

  // The tone is in the decoded Opus track at its pitch, for about its length.
  std::string pcm = testing::RunCommand("ffmpeg -v error -i '" + audio->file + "' -f f32le -ac 1 -ar 48000 -");
  ASSERT_GT(pcm.size(), 48000u * 4);
  auto pitch = capture::testing::MedianPitch(reinterpret_cast<const float*>(pcm.data()), pcm.size() / 4);
  EXPECT_NEAR(pitch.hz, kToneHz, 20.0);
  EXPECT_GE(double(pitch.windows), kToneSeconds * 50 * 0.8) << "loud 20 ms windows";
  std::ifstream in(dir.path() + "/capture.log");
  std::string log((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(log.find("DESKTOP-SENDER-MARKER audio-push-ok handle=" + handle), std::string::npos);
  EXPECT_EQ(log.find("real-token"), std::string::npos);
}

}  // namespace
}  // namespace velmora::capture::producers
