// A desktop sender that falls behind, publishing real H.264 through the
// networked room client into the local room server: the units it drops, and
// the deltas that depended on them, must leave a recording that decodes
// without a single error, the key frame it asks for repairing the picture.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <thread>

#include "internal/base/temp_dir.h"
#include "internal/capture/pipeline/desktopsender/bootstrap.h"
#include "internal/capture/pipeline/desktopsender/room_transport.h"
#include "internal/capture/pipeline/desktopsender/sender_core.h"
#include "internal/capture/pipeline/softwareencoder/openh264_stream.h"
#include "internal/room/network/network_room.h"
#include "internal/room/network/room_server_testing.h"

namespace velmora::capture::desktopsender {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kWidth = 640, kHeight = 360, kFps = 30;
constexpr int64_t kFrameNs = 1000000000 / kFps;

// What a command prints on standard output and standard error.
std::string Output(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen((command + " 2>&1").c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

bool Have(const std::string& tool) { return !Output("command -v " + tool).empty(); }

// A picture that changes everywhere from frame to frame, so that every delta
// refers to its predecessor and a lost one shows.
struct MovingPicture {
  std::vector<uint8_t> y = std::vector<uint8_t>(size_t(kWidth) * kHeight);
  std::vector<uint8_t> u = std::vector<uint8_t>(size_t(kWidth / 2) * (kHeight / 2), 128);
  std::vector<uint8_t> v = std::vector<uint8_t>(size_t(kWidth / 2) * (kHeight / 2), 96);

  media::I420Planes Draw(int frame) {
    const int boxLeft = (frame * 7) % kWidth;
    for (int row = 0; row < kHeight; ++row) {
      for (int col = 0; col < kWidth; ++col) {
        const bool box = col >= boxLeft && col < boxLeft + 80 && row > 100 && row < 220;
        y[size_t(row) * kWidth + size_t(col)] = box ? 235 : uint8_t((col + row + frame * 3) & 0x7f);
      }
    }
    return {y.data(), u.data(), v.data(), kWidth, kWidth / 2, kWidth / 2};
  }
};

std::string Bootstrap(const std::string& url, const std::string& token) {
  return R"({"sessionId":"stall","transport":"livekit-room","ingestUrl":")" + url + R"(","authToken":")" + token +
         R"(","publishPolicy":{"allowedProfiles":["medium"],"defaultProfile":"medium","audioAllowed":false},)"
         R"("includeVideo":true,"includeAudio":false,"video":{"activeProfile":"medium","layers":[{"profile":"medium",)"
         R"("width":640,"height":360,"fps":30,"bitrateKbps":1500,"codec":"h264","enabled":true}]}})";
}

TEST(StalledSender, TheRecordingDecodesWithoutErrors) {
  if (!Have("ffmpeg")) GTEST_SKIP() << "needs ffmpeg to decode the recording";
  if (!Have("node")) GTEST_SKIP() << "needs node for the local room server";
  base::TempDir dir("stalled-sender");
  room::testing::RoomServerProcess server(VELMORA_SOURCE_DIR, dir.path());
  ASSERT_TRUE(server.ok()) << "the local room server did not start";

  const capturelog::Writer& log = capturelog::DisabledWriter();
  std::atomic<int> keyFramesAsked{0};
  auto askKeyFrame = [&] { keyFramesAsked++; };
  auto transport = NewDesktopSenderTransport("livekit-room", room::NewNetworkRoomClient(), log, SteadyPacingClock(),
                                             askKeyFrame);
  ASSERT_TRUE(transport.ok()) << transport.error().message();
  DesktopSenderCore sender(*transport, log, askKeyFrame);
  auto bootstrap = ParseDesktopSenderBootstrapJSON(
      Bootstrap(server.url(), room::testing::MakeToken(server.key(), server.secret(), "desktop", "stall-room")), log);
  ASSERT_TRUE(bootstrap.ok() && *bootstrap);
  auto config = DesktopSenderConfigFromBootstrap(**bootstrap);
  ASSERT_TRUE(config.ok()) << config.error().message();
  ASSERT_FALSE(sender.Start(base::Context::Background(), *config)) << "the sender did not join the room";

  auto encoder = softwareencoder::OpenH264Stream::Open(
      {.width = kWidth, .height = kHeight, .frameRate = kFps, .targetRate = 1500000, .frameSkip = false,
       .intraPeriod = 100000});
  ASSERT_TRUE(encoder.ok()) << encoder.error().message();
  MovingPicture picture;
  std::vector<uint8_t> unit;
  int frame = 0;
  int served = 0;
  const int64_t t0 = Clock::now().time_since_epoch().count();
  // Encodes the next picture, a key frame when one was asked for, and hands it over.
  auto pushNext = [&] {
    bool key = frame == 0;
    if (int asked = keyFramesAsked.load(); asked > served) {
      served = asked;
      (*encoder)->ForceKeyFrame();
      key = true;
    }
    ASSERT_FALSE((*encoder)->Encode(picture.Draw(frame), unit));
    ASSERT_FALSE(unit.empty());
    EncodedVideoUnit u;
    u.timestampNs = t0 + frame * kFrameNs;
    u.durationNs = kFrameNs;
    u.width = kWidth;
    u.height = kHeight;
    u.keyframe = key;
    u.codec = "h264";
    u.profile = "medium";
    u.payload = unit;
    (void)sender.PushVideo(std::move(u));
    ++frame;
  };
  // In real time for a second, then a stall: two seconds of units arrive at
  // once, far more than the sender and its room transport hold; then real
  // time again.
  auto inRealTime = [&](int frames) {
    for (int i = 0; i < frames; ++i) {
      std::this_thread::sleep_until(Clock::time_point(std::chrono::nanoseconds(t0 + frame * kFrameNs)));
      pushNext();
    }
  };
  inRealTime(30);
  for (int i = 0; i < 60; ++i) pushNext();
  inRealTime(60);

  const uint64_t dropped = sender.Stats().videoDropped + (*transport)->Stats().videoDropped;
  EXPECT_GT(dropped, 0u) << "the stall dropped nothing: the test shows nothing";
  EXPECT_GE(keyFramesAsked.load(), 1) << "no key frame was asked for after the drops";
  ASSERT_FALSE(sender.Stop());
  server.Stop(SIGTERM);

  std::string recording;
  for (const auto& e : std::filesystem::directory_iterator(server.recordDir())) {
    if (e.path().extension() == ".h264") recording = e.path().string();
  }
  ASSERT_FALSE(recording.empty()) << "nothing recorded in " << server.recordDir();
  EXPECT_EQ(Output("ffmpeg -nostdin -v error -i '" + recording + "' -f null -"), "")
      << "the recording of a stalled sender decodes with errors: " << recording;
  const std::string frames = Output("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                                    "stream=nb_read_frames -of csv=p=0 '" + recording + "'");
  EXPECT_GT(std::atoi(frames.c_str()), 60) << frames;
}

}  // namespace
}  // namespace velmora::capture::desktopsender
