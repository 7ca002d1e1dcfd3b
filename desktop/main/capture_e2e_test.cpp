// Native screen capture driven from the page inside the real VelmoraDesktop,
// publishing into a recording room, in process or through the capture
// helper: the test evaluates the page's own calls over the engine's DevTools
// endpoint, decodes what the room recorded, and checks that refused actions,
// a killed helper, quitting and a termination signal leave nothing running.
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "capture_run_testing.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::Alive;
using testing::CaptureRun;
using testing::DecodedFrames;
using testing::Helpers;
using testing::Keys;
using testing::kBridgeKeys;
using testing::kPublisherKeys;
using testing::kSessionKeys;
using testing::kSourceKeys;
using testing::OpenPipes;
using testing::ReadStat;
using testing::Zombies;

// In process: the whole share from the page, refused actions, then quitting
// from the page during a second capture.
TEST_F(CaptureRun, ThePagePublishesTheFirstDisplayInProcess) {
  ASSERT_NO_FATAL_FAILURE(StartProgram(true));
  base::Json sources = Eval("return await App.ListDesktopScreenCaptureSources();");
  ASSERT_TRUE(sources.is_array());
  ASSERT_FALSE(sources.empty());
  EXPECT_EQ(sources[0]["id"], "display:1");
  EXPECT_EQ(Keys(sources[0]), kSourceKeys);

  base::Json run = StartAndPublish();
  const base::Json& publisher = run["publisher"];
  ASSERT_TRUE(Ready(run)) << "rounds " << run["rounds"] << " errors " << run["errors"].dump() << " state "
                          << publisher.dump();
  EXPECT_EQ(Keys(run["session"]), kSessionKeys);
  EXPECT_EQ(run["session"]["state"], "bootstrapped");
  EXPECT_EQ(run["bridge"]["state"], "bridge-ready");
  EXPECT_EQ(Keys(run["bridge"]), kBridgeKeys);
  EXPECT_EQ(run["room"]["roomBinding"], "room-binding-ready");
  EXPECT_EQ(Keys(run["room"]), kBridgeKeys);
  EXPECT_EQ(Keys(publisher), kPublisherKeys);
  EXPECT_EQ(Keys(run["bound"]), kPublisherKeys);
  EXPECT_GT(publisher.value("observedVideoFrames", 0), 0);
  const std::string id = run["session"]["id"];

  // Refused while it runs: the capture goes on untouched.
  EXPECT_EQ(Rejection("App.StartDesktopScreenCapture({sourceId: 'display:1'})"),
            "native desktop capture session is already active");
  base::Json same = Eval("return await App.GetDesktopScreenCaptureSession();");
  EXPECT_EQ(same["id"], id);
  EXPECT_EQ(same["state"], "bootstrapped");
  // A profile update names no session: its source id is ignored and the running capture changes.
  base::Json updated = Eval("return await App.UpdateDesktopScreenCaptureProfile({sourceId: 'display:2', width: 0, "
                            "height: 540, frameRate: 0, bitrateKbps: 0, contentHint: ''});");
  EXPECT_EQ(updated["id"], id);
  EXPECT_EQ(updated["sourceId"], "display:1");
  EXPECT_EQ(updated["targetHeight"], 540);
  EXPECT_TRUE(Publisher().value("readyToPublish", false));

  // A few seconds of the display reach the room, then the stop ends it.
  std::this_thread::sleep_for(3s);
  Eval("await App.StopDesktopScreenCapture(); return null;");
  base::Json idle = Eval("return await App.GetDesktopScreenCaptureSession();");
  EXPECT_EQ(idle["state"], "idle");
  EXPECT_EQ(idle["bootstrapStage"], "stopped");
  EXPECT_EQ(Publisher()["state"], "idle");
  ASSERT_TRUE(WaitFor([&] { return RoomOps("disconnect") == RoomOps("connect"); }, 10s)) << "the room stayed joined";
  EXPECT_GE(RoomOps("connect"), 1);

  // What the room recorded decodes: video and system audio.
  auto video = Recorded(".h264"), audio = Recorded(".opus");
  ASSERT_EQ(video.size(), 1u) << "in " << room_;
  EXPECT_GT(DecodedFrames(video[0]), 10) << video[0];
  ASSERT_EQ(audio.size(), 1u) << "in " << room_;
  EXPECT_GT(DecodedFrames(audio[0]), 10) << audio[0];

  // Refused with nothing running: each its own error, and still nothing runs.
  const uintmax_t recorded = RoomBytes();
  struct Refusal {
    const char* call;
    const char* error;
  };
  for (const Refusal& r : std::initializer_list<Refusal>{
           {"App.StartDesktopScreenCapture({sourceId: 'no-such-source'})",
            "desktop capture source was not found in native source catalog"},
           {"App.StartDesktopScreenCapture({sourceId: ' 1 '})",
            "desktop capture source was not found in native source catalog"},
           {"App.UpdateDesktopScreenCaptureProfile({sourceId: 'display:1', height: 720})",
            "no active native desktop capture session"},
       }) {
    EXPECT_EQ(Rejection(r.call), r.error) << r.call;
  }
  base::Json failed = Eval("return await App.GetDesktopScreenCaptureSession();");
  EXPECT_EQ(failed["state"], "failed");
  EXPECT_EQ(failed["lastError"], "desktop capture source was not found in native source catalog");
  // A failed start's session has no id: a prepare finds nothing to publish.
  EXPECT_EQ(Rejection("App.PrepareDesktopScreenCapturePublishBridge()"), "no active native desktop capture session");
  EXPECT_EQ(Publisher().value("transportAllocated", true), false);
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(RoomBytes(), recorded) << "something still records";
  EXPECT_EQ(RoomOps("disconnect"), RoomOps("connect"));

  // Quitting from the page during a capture stops it.
  base::Json again = StartAndPublish();
  ASSERT_TRUE(Ready(again)) << again.dump();
  (void)page_.Evaluate(testing::WithHostApp("App.QuitApp(); return null;"), 10s);
  ExpectCleanExit("quit", again["session"]["id"]);
  EXPECT_EQ(RoomOps("disconnect"), RoomOps("connect"));
}

TEST_F(CaptureRun, ATerminationSignalDuringACaptureStopsIt) {
  ASSERT_NO_FATAL_FAILURE(StartProgram(true));
  base::Json run = StartAndPublish();
  ASSERT_TRUE(Ready(run)) << run.dump();
  ASSERT_EQ(::kill(program_->pid(), SIGTERM), 0);
  ExpectCleanExit("SIGTERM", run["session"]["id"]);
  EXPECT_EQ(RoomOps("disconnect"), RoomOps("connect"));
}

// Through the capture helper: the share publishes from the helper process;
// killed helpers are reported and replaced by the next prepare, and leave
// neither zombies nor pipes behind; a hung helper is ended within the waits.
TEST_F(CaptureRun, ThePageSharesThroughTheCaptureHelper) {
  ASSERT_NO_FATAL_FAILURE(StartProgram(false));
  const int desktop = program_->pid();
  base::Json run = StartAndPublish();
  ASSERT_TRUE(Ready(run)) << run.dump();
  EXPECT_EQ(run["publisher"]["adapter"], "windows-helper-native-publisher");
  std::vector<int> helpers = Helpers(desktop);
  ASSERT_EQ(helpers.size(), 1u);
  const int pipes = OpenPipes(desktop);

  const int kills = 20;
  for (int i = 0; i < kills; ++i) {
    SCOPED_TRACE("kill " + std::to_string(i + 1));
    const int helper = helpers.at(0);
    ASSERT_EQ(::kill(helper, SIGKILL), 0);
    base::Json exited;
    ASSERT_TRUE(WaitFor([&] {
      exited = Publisher();
      return exited.value("state", "") == "helper-exited";
    }, 20s)) << exited.dump();
    EXPECT_TRUE(Alive(desktop));
    EXPECT_FALSE(exited.value("readyToPublish", true));
    // Its last lines of standard error, which the engine also writes to the capture log.
    std::string tail = exited.value("backendLastError", "");
    std::string captureLog = base::ReadFile(captureLog_).ValueOr("");
    ASSERT_FALSE(tail.empty());
    for (const auto& line : base::Split(tail, " | ")) {
      EXPECT_NE(captureLog.find(line), std::string::npos) << "not a line of the helper: " << line;
    }

    base::Json again = PrepareUntilReady();
    ASSERT_TRUE(again["publisher"].value("readyToPublish", false)) << again.dump();
    ASSERT_TRUE(WaitFor([&] {
      helpers = Helpers(desktop);
      return helpers.size() == 1u && helpers[0] != helper;
    }, 10s));
  }
  EXPECT_TRUE(WaitFor([&] { return Zombies(desktop) == 0 && OpenPipes(desktop) == pipes; }, 10s))
      << Zombies(desktop) << " zombies, " << OpenPipes(desktop) << " pipes, " << pipes << " at first";
  // Every helper joined the room: the first and each replacement.
  EXPECT_GE(RoomOps("connect"), kills + 1);

  // The last helper's recording decodes once its capture stops.
  std::this_thread::sleep_for(2s);
  Eval("await App.StopDesktopScreenCapture(); return null;");
  ASSERT_TRUE(WaitFor([&] { return RoomOps("disconnect") >= 1; }, 10s));
  auto video = Recorded(".h264");
  ASSERT_EQ(video.size(), 1u) << "in " << room_;
  EXPECT_GT(DecodedFrames(video[0]), 10) << video[0];

  // A kept helper that stops reading its input: a prepare gives up after its
  // wait for progress, a stop waits for the answer to "stop", then for the
  // exit after "shutdown", then kills the helper; the page's other calls are
  // answered meanwhile.
  helpers = Helpers(desktop);
  ASSERT_EQ(helpers.size(), 1u);
  const int hung = helpers[0];
  ASSERT_EQ(::kill(hung, SIGSTOP), 0);
  ASSERT_FALSE(StartCapture()["session"].value("id", "").empty());
  base::Json waited = Eval(R"(
    const t0 = performance.now();
    const prepare = App.PrepareDesktopScreenCaptureNativePublisher().then(() => 'resolved', (e) => String(e.message));
    await App.GetDesktopScreenCaptureSession();
    const other = performance.now() - t0;
    const error = await prepare;
    return {error, other, prepare: performance.now() - t0,
      publisher: await App.GetDesktopScreenCaptureNativePublisherState()};)");
  EXPECT_EQ(waited["error"], "desktop native publisher is not ready");
  EXPECT_GE(waited.value("prepare", 0.0), 8000.0);
  EXPECT_LT(waited.value("prepare", 0.0), 8000.0 + 4000.0);
  EXPECT_LT(waited.value("other", 0.0), 2000.0);
  EXPECT_TRUE(base::HasPrefix(waited["publisher"].value("backendLastError", ""),
                              "helper stage=timeout-waiting-for-runtime "))
      << waited["publisher"].dump();
  auto stopAt = std::chrono::steady_clock::now();
  Eval("await App.StopDesktopScreenCapture(); return null;");
  auto stopTook = std::chrono::steady_clock::now() - stopAt;
  EXPECT_GE(stopTook, 6s);
  EXPECT_LT(stopTook, 3s + 3s + 2s + 4s);
  EXPECT_TRUE(WaitFor([&] { return !ReadStat(hung).has_value(); }, 10s)) << "the hung helper was not ended and reaped";

  // The next share starts a new helper, and a termination signal during its
  // capture ends it too.
  base::Json last = StartAndPublish();
  ASSERT_TRUE(Ready(last)) << last.dump();
  helpers = Helpers(desktop);
  ASSERT_EQ(helpers.size(), 1u);
  EXPECT_NE(helpers[0], hung);
  ASSERT_EQ(::kill(desktop, SIGTERM), 0);
  ExpectCleanExit("SIGTERM", last["session"]["id"]);
}

}  // namespace
}  // namespace velmora
