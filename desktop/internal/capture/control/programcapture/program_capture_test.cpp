// The in-process share as the desktop program runs it, ended the way the
// program ends: the capture service goes during a running share, then the
// capture runtime. Every thread the share started must be joined by then.
#include "internal/capture/control/programcapture/program_capture.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "internal/base/env.h"
#include "internal/base/file.h"
#include "internal/base/temp_dir.h"
#include "internal/capture/control/session/service.h"
#include "internal/room/recording_room_testing.h"

namespace velmora::capture::programcapture {
namespace {

using namespace std::chrono_literals;

int Threads() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

// The process environment with a recording room of the test's own.
void UseRecordingRoom(base::MapEnv& env, const std::string& room) {
  for (const auto& name : base::ProcessEnv().Names()) (void)env.Set(name, base::ProcessEnv().Get(name));
  (void)env.Set("VL_DESKTOP_ROOM_RECORD_DIR", room);
}

std::string SenderBootstrap() {
  return R"({"sessionId":"quit","transport":"livekit-room","ingestUrl":"ws://127.0.0.1:9","authToken":"t",)"
         R"("publishPolicy":{"allowedProfiles":["medium"],"defaultProfile":"medium","audioAllowed":true},)"
         R"("includeVideo":true,"includeAudio":true,"video":{"activeProfile":"medium","layers":[{"profile":"medium",)"
         R"("width":640,"height":360,"fps":30,"bitrateKbps":1200,"codec":"h264","enabled":true}]}})";
}

TEST(ProgramCapture, EndingTheProgramDuringAShareJoinsEveryThread) {
  if (std::getenv("DISPLAY") == nullptr || std::getenv("PULSE_SERVER") == nullptr) {
    GTEST_SKIP() << "needs the test display and sound server (scripts/test starts both)";
  }
  base::TempDir tmp("program-capture");
  base::MapEnv env;
  UseRecordingRoom(env, tmp.path());
  // A first thread makes a sanitizer start its own helper threads before the count.
  std::thread([] {}).join();
  const int threads = Threads();
  {
    auto runtime = std::make_unique<CaptureRuntime>(CaptureRuntime::Options{.env = &env});
    UseNetworkRoomClient(*runtime);
    auto service = std::make_unique<session::Service>(
        session::Service::Options{.transport = NewInProcessTransport(*runtime), .runtime = runtime.get()});
    auto started = service->StartCapture({.sourceId = "display:1", .includeAudio = true, .width = 640,
                                          .height = 360, .frameRate = 30, .bitrateKbps = 1200});
    ASSERT_FALSE(started.error) << started.error.message();
    service->SetNativePublishContext({.liveKitUrl = "ws://127.0.0.1:9",
                                      .token = "t",
                                      .roomName = "quit-room",
                                      .desktopSenderBootstrapJson = SenderBootstrap()});
    bool ready = false;
    std::string lastError;
    for (auto end = std::chrono::steady_clock::now() + 60s; !ready && std::chrono::steady_clock::now() < end;) {
      auto prepared = service->PrepareNativePublisher();
      ready = prepared.value.readyToPublish;
      lastError = prepared.value.lastError;
      if (!ready) std::this_thread::sleep_for(200ms);
    }
    ASSERT_TRUE(ready) << lastError;
    EXPECT_GT(Threads(), threads) << "the share runs threads of its own";
    // The share is still live: the service goes first, then the runtime.
    service.reset();
    runtime.reset();
  }
  EXPECT_EQ(Threads(), threads) << "a thread of the share outlived the capture runtime";
  EXPECT_EQ(room::testing::JournalOps(tmp.path(), "disconnect"), room::testing::JournalOps(tmp.path(), "connect"));
}

}  // namespace
}  // namespace velmora::capture::programcapture
