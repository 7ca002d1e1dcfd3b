// The share from the page inside the real VelmoraDesktop, through the capture
// helper and the networked room client, into the local room server: a
// livekit-client viewer in Chromium sees and hears it, the server's
// recordings decode, a wrong token is refused with the server's answer, the
// server going away mid-share is reported and the next prepare joins again,
// and the token is in no log. Runs in a loopback-only network namespace.
#include <gtest/gtest.h>
#include <signal.h>

#include <iostream>
#include <regex>
#include <thread>

#include "capture_run_testing.h"
#include "internal/room/network/room_server_testing.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using room::testing::MakeToken;
using room::testing::RoomServerProcess;
using testing::CaptureRun;
using testing::RunCommand;

constexpr int kPingTimeoutSeconds = 4;

// The width, height and decoded frames of a recorded video file.
struct VideoFacts {
  int width = 0, height = 0, frames = 0;
};
VideoFacts ProbeVideo(const std::string& file) {
  VideoFacts f;
  std::string out = RunCommand("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                               "stream=width,height,nb_read_frames -of csv=p=0 '" + file + "' 2>/dev/null");
  auto parts = base::Split(out, ",");
  if (parts.size() == 3) {
    f.width = std::atoi(parts[0].c_str());
    f.height = std::atoi(parts[1].c_str());
    f.frames = std::atoi(parts[2].c_str());
  }
  return f;
}

// The recorded files of the server whose names match.
std::vector<std::string> ServerFiles(const std::string& dir, const std::regex& name) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    if (std::regex_match(e.path().filename().string(), name)) out.push_back(e.path().string());
  }
  return out;
}

class RoomRun : public CaptureRun {
 protected:
  // Prepares in a loop, as the screen-share panel does, until an error (a
  // rejection or the publisher's last error) matches or the rounds are used
  // up; the distinct errors seen, the matching one last.
  base::Json PrepareUntilError(const std::string& pattern) {
    return Eval(R"(
      const errors = [], match = new RegExp()" + base::WriteJson(pattern) + R"();
      for (let round = 0; round < 90; round++) {
        let error = '';
        try { error = (await App.PrepareDesktopScreenCaptureNativePublisher()).lastError || ''; }
        catch (e) { error = String(e.message); }
        if (error) errors.push(error);
        if (match.test(error)) break;
        await new Promise((r) => setTimeout(r, 500));
      }
      return [...new Set(errors)];)",
                120s);
  }

  // Polls the publisher's state every 50 ms for at most limit; the last
  // error that matched and how long it took, else the errors seen.
  base::Json WaitForPublisherError(const std::string& pattern, std::chrono::milliseconds limit) {
    return Eval(R"(
      const start = Date.now(), seen = new Set();
      while (Date.now() - start < )" + std::to_string(limit.count()) + R"() {
        const s = await App.GetDesktopScreenCaptureNativePublisherState();
        if (s.lastError) seen.add(s.lastError);
        if (new RegExp()" + base::WriteJson(pattern) + R"().test(s.lastError)) {
          return {matched: s.lastError, ms: Date.now() - start, ready: s.readyToPublish};
        }
        await new Promise((r) => setTimeout(r, 50));
      }
      return {seen: [...seen]};)",
                limit + 60s);
  }

  base::Json SetContext(const std::string& url, const std::string& token) {
    return Eval("return await App.SetDesktopScreenCaptureNativePublishContext({liveKitUrl: " + base::WriteJson(url) +
                ", token: " + base::WriteJson(token) +
                ", roomName: 'e2e-room', serverId: 's1', channelId: 'c1', serverName: 'Server', channelName: "
                "'Stream', desktopSenderBootstrapJson: ''});");
  }

  // Every log the program and its helper wrote: the program's logs folder
  // and the capture log.
  std::vector<std::string> LogFiles() const {
    std::vector<std::string> out = {captureLog_};
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator(home_, ec)) {
      const auto p = e.path().string();
      if (e.is_regular_file() && (p.find("/logs/") != std::string::npos || e.path().extension() == ".log")) {
        out.push_back(p);
      }
    }
    return out;
  }
};

TEST_F(RoomRun, TheHelperPublishesToTheRoomServerAndRecoversWhenItComesBack) {
  base::TempDir serverDir("velmora-room-server");
  const std::vector<std::string> pingArgs = {"--ping-interval", "1", "--ping-timeout",
                                             std::to_string(kPingTimeoutSeconds)};
  auto server = std::make_unique<RoomServerProcess>(VELMORA_SOURCE_DIR, serverDir.path() + "/1", pingArgs);
  ASSERT_TRUE(server->ok());
  const std::string url = server->url(), port = server->port(), key = server->key(), secret = server->secret();
  const std::string token = MakeToken(key, secret, "desktop-e2e", "e2e-room");

  ASSERT_NO_FATAL_FAILURE(StartProgram(false, false));

  // A token signed with another secret: the server's refusal, without the token.
  const std::string wrong = MakeToken(key, "another-secret-another-secret-00", "desktop-e2e", "e2e-room");
  base::Json started = StartCapture(url, wrong, false);
  ASSERT_EQ(started["session"].value("state", ""), "bootstrapped") << started.dump();
  base::Json refused = PrepareUntilError("401");
  ASSERT_TRUE(refused.is_array() && !refused.empty()) << refused.dump();
  const std::string refusal = refused.back().get<std::string>();
  EXPECT_NE(refusal.find("401 invalid token"), std::string::npos) << refused.dump();
  EXPECT_EQ(refusal.find(wrong), std::string::npos);
  EXPECT_EQ(refusal.find(wrong.substr(wrong.rfind('.') + 1)), std::string::npos);

  // The right token: the helper publishes the screen and its sound.
  SetContext(url, token);
  base::Json ready = PrepareUntilReady();
  ASSERT_TRUE(ready["publisher"].value("readyToPublish", false)) << ready.dump();
  EXPECT_EQ(ready["publisher"]["adapter"], "windows-helper-native-publisher");

  // A viewer in Chromium decodes the screen at the capture's size, its
  // screenshot is not blank, and a tone played into the sink reaches it.
  const std::string shot = serverDir.path() + "/viewer.png";
  std::string viewerOut = RunCommand("node '" + std::string(VELMORA_SOURCE_DIR) +
                                     "/tools/room-server/test/viewer.js' --url '" + url + "' --token '" +
                                     MakeToken(key, secret, "viewer", "e2e-room") + "' --shot '" + shot + "'");
  auto viewer = base::ParseJson(viewerOut.substr(viewerOut.rfind('{') == std::string::npos ? 0 : viewerOut.rfind('{')));
  ASSERT_TRUE(viewer.ok() && viewer->is_object() && !viewer->contains("error")) << viewerOut;
  std::cerr << "viewer: " << viewerOut << "\n";
  EXPECT_GT(viewer->value("framesDecoded", 0), 30) << viewerOut;
  EXPECT_EQ(viewer->value("width", 0), 1280) << viewerOut;
  EXPECT_EQ(viewer->value("height", 0), 720) << viewerOut;
  EXPECT_GT(viewer->value("shotDeviation", 0.0), 0.02) << viewerOut;
  const double quiet = viewer->value("quietLevel", 1.0), tone = viewer->value("toneLevel", 0.0);
  EXPECT_GT(tone, std::max(0.02, 4 * quiet)) << viewerOut;

  // The server stops mid-share: the loss is reported within the ping time-out.
  server->Stop(SIGKILL);
  server.reset();
  base::Json lost = WaitForPublisherError("room connection was lost", std::chrono::seconds(kPingTimeoutSeconds));
  ASSERT_TRUE(lost.contains("matched")) << lost.dump();
  std::cerr << "loss reported: " << lost.dump() << "\n";
  EXPECT_FALSE(lost.value("ready", true));

  // The server is back on the same address: the next prepares join again.
  RoomServerProcess again(VELMORA_SOURCE_DIR, serverDir.path() + "/2", [&] {
    auto args = pingArgs;
    args.insert(args.end(), {"--port", port});
    return args;
  }());
  ASSERT_TRUE(again.ok());
  base::Json rejoined = PrepareUntilReady();
  ASSERT_TRUE(rejoined["publisher"].value("readyToPublish", false)) << rejoined.dump();
  std::this_thread::sleep_for(3s);
  Eval("await App.StopDesktopScreenCapture(); return null;");

  // Both servers recorded both tracks; the video decodes at the capture's size.
  for (const std::string& dir : {serverDir.path() + "/1/recordings", again.recordDir()}) {
    SCOPED_TRACE(dir);
    auto video = ServerFiles(dir, std::regex("desktop-e2e-screen_.*\\.h264"));
    auto audio = ServerFiles(dir, std::regex("desktop-e2e-screen-audio_.*\\.opus"));
    ASSERT_EQ(video.size(), 1u);
    ASSERT_EQ(audio.size(), 1u);
    VideoFacts facts = ProbeVideo(video[0]);
    EXPECT_EQ(facts.width, 1280);
    EXPECT_EQ(facts.height, 720);
    EXPECT_GT(facts.frames, 10);
    EXPECT_GT(testing::DecodedFrames(audio[0]), 10);
  }

  // Neither token reached a log.
  EndProgram();
  for (const auto& file : LogFiles()) {
    std::string text = base::ReadFile(file).ValueOr("");
    EXPECT_EQ(text.find(token), std::string::npos) << file;
    EXPECT_EQ(text.find(wrong), std::string::npos) << file;
  }
  EXPECT_GT(LogFiles().size(), 1u);
}

}  // namespace
}  // namespace velmora
