// Native screen capture driven from the page inside the real VelmoraDesktop,
// publishing into a recording room, in process or through the capture
// helper: the test evaluates the page's own calls over the engine's DevTools
// endpoint, decodes what the room recorded, and checks that refused actions,
// a killed helper, quitting and a termination signal leave nothing running.
#include <gtest/gtest.h>
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "devtools_client.h"
#include "internal/base/file.h"
#include "internal/base/json_text.h"
#include "internal/base/strings.h"
#include "internal/base/temp_dir.h"
#include "internal/room/recording_room_testing.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;

// One process as /proc tells of it.
struct ProcStat {
  int pid = 0;
  char state = '?';
  int ppid = 0;
};

std::optional<ProcStat> ReadStat(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return std::nullopt;
  size_t close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return std::nullopt;
  std::istringstream rest(line.substr(close + 2));
  ProcStat s;
  s.pid = pid;
  rest >> s.state >> s.ppid;
  return s;
}

std::vector<ProcStat> AllProcesses() {
  std::vector<ProcStat> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    int pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    if (auto s = ReadStat(pid)) out.push_back(*s);
  }
  ::closedir(d);
  return out;
}

// The processes below pid, zombies included.
std::vector<ProcStat> Descendants(int pid) {
  std::vector<ProcStat> all = AllProcesses(), out;
  std::set<int> parents{pid};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& p : all) {
      if (parents.count(p.ppid) && !parents.count(p.pid)) {
        parents.insert(p.pid);
        out.push_back(p);
        grew = true;
      }
    }
  }
  return out;
}

bool Alive(int pid) {
  auto s = ReadStat(pid);
  return s && s->state != 'Z';
}

std::string ExeName(int pid) {
  std::error_code ec;
  auto target = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  return ec ? "" : target.filename().string();
}

// The running capture helpers below pid.
std::vector<int> Helpers(int pid) {
  std::vector<int> out;
  for (const auto& p : Descendants(pid)) {
    if (p.state != 'Z' && ExeName(p.pid) == "VelmoraCaptureHelper") out.push_back(p.pid);
  }
  return out;
}

int Zombies(int pid) {
  int n = 0;
  for (const auto& p : Descendants(pid)) n += p.state == 'Z';
  return n;
}

// The process's open descriptors that are pipes.
int OpenPipes(int pid) {
  int n = 0;
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code lec;
    auto target = std::filesystem::read_symlink(fd.path(), lec);
    n += !lec && base::HasPrefix(target.string(), "pipe:");
  }
  return n;
}

std::string RunCommand(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[256];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
  }
  return base::TrimSpace(out);
}

// The frames of the file's first stream that ffprobe decodes.
int DecodedFrames(const std::string& file) {
  std::string out = RunCommand("ffprobe -v error -count_frames -show_entries stream=nb_read_frames -of csv=p=0 '" +
                               file + "' 2>/dev/null");
  return out.empty() ? 0 : std::atoi(out.c_str());
}

// A sender bootstrap that publishes video and audio through the room.
std::string SenderBootstrap() {
  return R"({"sessionId":"e2e","transport":"livekit-room","ingestUrl":"ws://127.0.0.1:9","authToken":"e2e-token",)"
         R"("publishPolicy":{"allowedProfiles":["medium"],"defaultProfile":"medium","audioAllowed":true},)"
         R"("includeVideo":true,"includeAudio":true,"video":{"activeProfile":"medium","layers":[{"profile":"medium",)"
         R"("width":1280,"height":720,"fps":30,"bitrateKbps":2500,"codec":"h264","enabled":true}]}})";
}

std::vector<std::string> Keys(const base::Json& j) {
  std::vector<std::string> keys;
  if (j.is_object()) {
    for (const auto& [key, value] : j.items()) keys.push_back(key);
  }
  return keys;
}

const std::vector<std::string> kSessionKeys = {
    "id", "sourceId", "sourceLabel", "sourceKind", "state", "mode", "adapter", "includeAudio", "startedAt",
    "targetWidth", "targetHeight", "targetFrameRate", "targetBitrateKbps", "contentHint", "bootstrapStage",
    "publisherState", "lastError", "nativeTransportReady", "requiresBrowserFallback"};
const std::vector<std::string> kPublisherKeys = {
    "sessionId", "state", "adapter", "transportState", "roomName", "liveKitUrl", "sessionBound", "roomBound",
    "contextBound", "transportAllocated", "videoEncoderBackend", "audioEncoderBackend", "videoFeedFormat",
    "audioFeedFormat", "videoEncodedReady", "audioEncodedReady", "videoProducerId", "videoProducerBackend",
    "videoProducerState", "audioProducerId", "audioProducerBackend", "audioProducerState", "runtimeReady",
    "observedVideoFrames", "observedAudioFrames", "lastVideoSampleAt", "lastAudioSampleAt", "lastVideoFormat",
    "lastAudioFormat", "backendLastError", "lastError", "readyToPublish", "requiresNativeFrames"};
const std::vector<std::string> kBridgeKeys = {"sessionId", "state", "transport", "roomBinding", "roomName",
                                              "serverName", "channelName", "connected", "lastError",
                                              "requiresWebFlow"};
const std::vector<std::string> kSourceKeys = {"id", "label", "kind", "thumbnailDataUrl", "appName", "displayName",
                                              "supportsSystemAudio", "requiresSystemPicker", "available",
                                              "unavailableReason"};

class CaptureRun : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* display = std::getenv("DISPLAY");
    const char* run = std::getenv("XDG_RUNTIME_DIR");
    // The program gets a runtime folder of its own, so it is pointed at the test's sound server.
    pulse_ = run ? base::JoinPath(run, "pulse/native") : "";
    if (display == nullptr || pulse_.empty() || !base::PathExists(pulse_)) {
      GTEST_SKIP() << "needs a display and PulseAudio (scripts/test starts both)";
    }
  }
  void TearDown() override { EndProgram(); }

  // Starts a program with a home, runtime folder and room of its own,
  // publishing in process or through the capture helper.
  void StartProgram(bool inProcess) {
    EndProgram();
    std::string n = std::to_string(++runs_);
    home_ = base::JoinPath(tmp_.path(), "home" + n);
    runtime_ = base::JoinPath(tmp_.path(), "run" + n);
    room_ = base::JoinPath(tmp_.path(), "room" + n);
    captureLog_ = base::JoinPath(tmp_.path(), "capture" + n + ".log");
    for (const auto& d : {home_, runtime_, room_}) ASSERT_TRUE(base::MakeDirs(d, 0700).ok());
    port_ = testing::FreeLoopbackPort();
    ASSERT_NE(port_, 0);
    std::map<std::string, std::string> env = {{"PULSE_SERVER", "unix:" + pulse_},
                                              {"VL_DESKTOP_ROOM_RECORD_DIR", room_},
                                              {"VL_DESKTOP_CAPTURE_HELPER_LOG", captureLog_}};
    if (inProcess) env["VL_DESKTOP_CAPTURE_HELPER_ACTIVE"] = "1";
    auto p = testing::StartDesktop(VELMORA_DESKTOP_BIN, {home_, runtime_, tmp_.path(), port_}, {}, env);
    ASSERT_TRUE(p.ok()) << p.error().message();
    program_ = std::move(*p);
    ASSERT_TRUE(page_.Connect(port_, "vlshell://app/", 60s).ok());
    auto up = page_.WaitForBridge(60s);
    ASSERT_TRUE(up.ok()) << up.message();
  }
  void EndProgram() {
    page_.Close();
    if (program_ && !program_->TryWait()) {
      (void)program_->Kill();
      (void)program_->Wait();
    }
    program_.reset();
  }

  base::Json Eval(const std::string& body, std::chrono::milliseconds timeout = 60s) {
    auto r = page_.Evaluate(testing::WithHostApp(body), timeout);
    EXPECT_TRUE(r.ok()) << body << ": " << r.error().message();
    return r.ok() ? *r : base::Json();
  }
  std::string Rejection(const std::string& call) {
    return Eval("try { await " + call + "; return 'resolved'; } catch (e) { return String(e && e.message); }")
        .get<std::string>();
  }
  base::Json Publisher() { return Eval("return await App.GetDesktopScreenCaptureNativePublisherState();"); }

  // The desktop log's lines with this message.
  std::vector<base::Json> Logged(const std::string& message) const {
    std::vector<base::Json> out;
    std::string log = base::ReadFile(base::JoinPath(home_, ".config/Velmora/logs/desktop.log")).ValueOr("");
    for (const auto& line : base::Split(log, "\n")) {
      auto j = base::ParseJson(line);
      if (j.ok() && j->is_object() && j->value("message", "") == message) out.push_back(*j);
    }
    return out;
  }
  int RoomOps(const std::string& op) const { return room::testing::JournalOps(room_, op); }
  std::vector<std::string> Recorded(const std::string& extension) const {
    return room::testing::RecordedFiles(room_, extension);
  }
  uintmax_t RoomBytes() const {
    uintmax_t n = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(room_)) {
      if (entry.is_regular_file()) n += entry.file_size();
    }
    return n;
  }
  static bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds most) {
    for (auto end = std::chrono::steady_clock::now() + most; std::chrono::steady_clock::now() < end;) {
      if (done()) return true;
      std::this_thread::sleep_for(100ms);
    }
    return done();
  }

  // Prepares the publisher every 500 ms until it is ready, as the page's
  // screen-share panel does.
  base::Json PrepareUntilReady() {
    return Eval(R"(
      let publisher = null, rounds = 0, errors = [];
      for (; rounds < 120; rounds++) {
        try { publisher = await App.PrepareDesktopScreenCaptureNativePublisher(); }
        catch (e) { errors.push(String(e.message)); publisher = await App.GetDesktopScreenCaptureNativePublisherState(); }
        if (publisher.readyToPublish) break;
        await new Promise((r) => setTimeout(r, 500));
      }
      return {publisher, rounds, errors: [...new Set(errors)]};)",
                180s);
  }

  // Starts a capture of the first display and hands over its room, as the panel does.
  base::Json StartCapture() {
    return Eval(R"(
      const session = await App.StartDesktopScreenCapture({sourceId: 'display:1', includeAudio: true, width: 1280,
        height: 720, frameRate: 30, bitrateKbps: 2500, contentHint: 'motion'});
      const bridge = await App.PrepareDesktopScreenCapturePublishBridge();
      const context = {liveKitUrl: 'ws://127.0.0.1:9', token: 'e2e-room-token', roomName: 'e2e-room',
        serverId: 's1', channelId: 'c1', serverName: 'Server', channelName: 'Stream',
        desktopSenderBootstrapJson: )" + base::WriteJson(SenderBootstrap()) + R"(};
      const bound = await App.SetDesktopScreenCaptureNativePublishContext(context);
      const room = await App.BindDesktopScreenCaptureRoom({roomName: 'e2e-room', serverName: 'Server',
        channelName: 'Stream', connected: true});
      return {session, bridge, bound, room};)");
  }
  // Starts a capture of the first display and publishes it.
  base::Json StartAndPublish() {
    base::Json run = StartCapture();
    base::Json ready = PrepareUntilReady();
    for (const char* k : {"publisher", "rounds", "errors"}) run[k] = ready[k];
    return run;
  }
  static bool Ready(const base::Json& run) { return run["publisher"].value("readyToPublish", false); }

  // Asserts that the program ends by itself within a minute with status 0,
  // saying that it stopped the capture, and that nothing it started outlives it.
  void ExpectCleanExit(const std::string& how, const std::string& sessionId) {
    std::vector<ProcStat> children = Descendants(program_->pid());
    ASSERT_TRUE(WaitFor([&] { return program_->TryWait().has_value(); }, 60s)) << how << ": the program did not exit";
    EXPECT_EQ(*program_->TryWait(), 0) << how;
    auto stopped = Logged("desktop shell capture stopped");
    ASSERT_EQ(stopped.size(), 1u) << how;
    EXPECT_EQ(stopped[0].value("sessionId", ""), sessionId) << how;
    EXPECT_TRUE(WaitFor([&] {
      for (const auto& c : children) {
        if (Alive(c.pid)) return false;
      }
      return true;
    }, 30s)) << how << ": a child process outlived the program";
  }

  base::TempDir tmp_{"velmora-capture-e2e"};
  std::string home_, runtime_, room_, captureLog_, pulse_;
  int port_ = 0;
  int runs_ = 0;
  testing::DevToolsPage page_;
  std::unique_ptr<base::Process> program_;
};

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
