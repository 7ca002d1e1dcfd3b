// The share from the page inside the real VelmoraDesktop, for end-to-end
// tests: the program started with a home, runtime folder and room of its own,
// the page's capture calls evaluated over the engine's DevTools endpoint, what
// the room recorded, and the processes the program leaves behind.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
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

#include "test/support/devtools_client.h"
#include "internal/base/file.h"
#include "internal/base/json_text.h"
#include "internal/base/strings.h"
#include "internal/base/temp_dir.h"
#include "internal/room/recording_room_testing.h"

namespace velmora::testing {

using namespace std::chrono_literals;

// One process as /proc tells of it.
struct ProcStat {
  int pid = 0;
  char state = '?';
  int ppid = 0;
};

// Gives nullopt once /proc has no entry for the pid, that is after the process has been reaped. A
// zombie still has one, so an empty result proves more than an ended process does.
inline std::optional<ProcStat> ReadStat(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return std::nullopt;
  // The second field is the program's name in parentheses, which may itself hold spaces and
  // parentheses, so the parse starts after the last ')'. From "42 (a) b) S 7 ..." the rest is "S 7
  // ...", giving state 'S' and parent 7; splitting at spaces would misread it.
  size_t close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return std::nullopt;
  std::istringstream rest(line.substr(close + 2));
  ProcStat s;
  s.pid = pid;
  rest >> s.state >> s.ppid;
  return s;
}

inline std::vector<ProcStat> AllProcesses() {
  std::vector<ProcStat> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    // Entries such as "self" or "meminfo" give 0 and are skipped. A process that ends between the
    // listing and the read is left out by ReadStat.
    int pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    if (auto s = ReadStat(pid)) out.push_back(*s);
  }
  ::closedir(d);
  return out;
}

// The processes below pid, zombies included.
inline std::vector<ProcStat> Descendants(int pid) {
  std::vector<ProcStat> all = AllProcesses(), out;
  std::set<int> parents{pid};
  // Passes repeat until one adds nothing, because a child may be listed before its parent. Below
  // pid 10, with 30 (parent 20) listed ahead of 20 (parent 10), the first pass finds 20, the
  // second 30, and the third ends the loop. The pid itself is not in the result, nor is a process
  // that was handed to another parent when its own died.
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

// A zombie counts as ended here, even though its parent has not reaped it yet.
inline bool Alive(int pid) {
  auto s = ReadStat(pid);
  return s && s->state != 'Z';
}

inline std::string ExeName(int pid) {
  std::error_code ec;
  auto target = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  return ec ? "" : target.filename().string();
}

// The running capture helpers below pid.
inline std::vector<int> Helpers(int pid) {
  std::vector<int> out;
  for (const auto& p : Descendants(pid)) {
    // The match is on the executable's file name: the name in /proc stat is cut to 15 characters,
    // and this one has 20.
    if (p.state != 'Z' && ExeName(p.pid) == "VelmoraCaptureHelper") out.push_back(p.pid);
  }
  return out;
}

inline int Zombies(int pid) {
  int n = 0;
  for (const auto& p : Descendants(pid)) n += p.state == 'Z';
  return n;
}

// The process's open descriptors that are pipes.
inline int OpenPipes(int pid) {
  int n = 0;
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    // Each descriptor links to text like "pipe:[1234]". One that closes while the folder is being
    // walked only sets lec and is not counted. Both ends of a pipe count if the process holds
    // both.
    std::error_code lec;
    auto target = std::filesystem::read_symlink(fd.path(), lec);
    n += !lec && base::HasPrefix(target.string(), "pipe:");
  }
  return n;
}

// Returns the command's whole standard output, trimmed. The exit status is dropped, so a command
// that fails without printing gives an empty string.
inline std::string RunCommand(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[256];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
  }
  return base::TrimSpace(out);
}

// The frames of the file's first stream that ffprobe decodes.
inline int DecodedFrames(const std::string& file) {
  // -count_frames makes ffprobe read the streams through instead of trusting the header, and
  // csv=p=0 leaves bare numbers, one line per stream, of which atoi takes the first. A file that
  // cannot be read prints nothing and counts as 0 frames.
  std::string out = RunCommand("ffprobe -v error -count_frames -show_entries stream=nb_read_frames -of csv=p=0 '" +
                               file + "' 2>/dev/null");
  return out.empty() ? 0 : std::atoi(out.c_str());
}

// A sender bootstrap that publishes video and audio through the room.
inline std::string SenderBootstrap() {
  // The one layer asks for the same 1280x720, 30 frames and 2500 kbps as the capture that
  // StartCapture starts.
  return R"({"sessionId":"e2e","transport":"livekit-room","ingestUrl":"ws://127.0.0.1:9","authToken":"e2e-token",)"
         R"("publishPolicy":{"allowedProfiles":["medium"],"defaultProfile":"medium","audioAllowed":true},)"
         R"("includeVideo":true,"includeAudio":true,"video":{"activeProfile":"medium","layers":[{"profile":"medium",)"
         R"("width":1280,"height":720,"fps":30,"bitrateKbps":2500,"codec":"h264","enabled":true}]}})";
}

// Keeps the object's own key order. The tests compare the result with the lists below as vectors,
// so a missing, extra or moved key fails them; anything but an object gives an empty list.
inline std::vector<std::string> Keys(const base::Json& j) {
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

// Fixture for one program at a time. StartProgram has to succeed before any helper that evaluates
// in the page or uses program_; the log and room helpers read the folders of the latest start and
// still work after the program has exited.
class CaptureRun : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* display = std::getenv("DISPLAY");
    const char* run = std::getenv("XDG_RUNTIME_DIR");
    // The program gets a runtime folder of its own, so it is pointed at the test's sound server.
    pulse_ = run ? base::JoinPath(run, "pulse/native") : "";
    // Skipping here keeps the test body from running. TearDown still runs, which EndProgram allows
    // for by checking program_.
    if (display == nullptr || pulse_.empty() || !base::PathExists(pulse_)) {
      GTEST_SKIP() << "needs a display and PulseAudio (scripts/test starts both)";
    }
  }
  void TearDown() override { EndProgram(); }

  // Starts a program with a home, runtime folder and room of its own,
  // publishing in process or through the capture helper, into a recording
  // room or (recordingRoom false) over the network.
  void StartProgram(bool inProcess, bool recordingRoom = true) {
    // A test may start a second program: the first is ended, and the raised number gives fresh
    // folders ("home1", then "home2"), so logs and recordings of two runs never mix. The ASSERTs
    // below leave only this method, hence the ASSERT_NO_FATAL_FAILURE around its calls.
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
                                              {"VL_DESKTOP_CAPTURE_HELPER_LOG", captureLog_}};
    if (recordingRoom) env["VL_DESKTOP_ROOM_RECORD_DIR"] = room_;
    // Setting this variable is what selects publishing in process; without it the program goes
    // through a capture helper.
    if (inProcess) env["VL_DESKTOP_CAPTURE_HELPER_ACTIVE"] = "1";
    auto p = testing::StartDesktop(VELMORA_DESKTOP_BIN, {home_, runtime_, tmp_.path(), port_}, {}, env);
    ASSERT_TRUE(p.ok()) << p.error().message();
    program_ = std::move(*p);
    // Connecting to the page is not enough: the tests call App, so the start also waits for the
    // bridge. Each wait has its own 60 s.
    ASSERT_TRUE(page_.Connect(port_, "vlshell://app/", 60s).ok());
    auto up = page_.WaitForBridge(60s);
    ASSERT_TRUE(up.ok()) << up.message();
  }
  void EndProgram() {
    page_.Close();
    // Kills only a program that is still running, then waits so that it is reaped. Nothing happens
    // if none was started or it has already exited.
    if (program_ && !program_->TryWait()) {
      (void)program_->Kill();
      (void)program_->Wait();
    }
    program_.reset();
  }

  // The body may use await and must return its result. A failed evaluation is recorded as a test
  // failure without stopping the test, and the caller gets an empty Json.
  base::Json Eval(const std::string& body, std::chrono::milliseconds timeout = 60s) {
    auto r = page_.Evaluate(testing::WithHostApp(body), timeout);
    EXPECT_TRUE(r.ok()) << body << ": " << r.error().message();
    return r.ok() ? *r : base::Json();
  }
  std::string Rejection(const std::string& call) {
    // A call that succeeds yields 'resolved', so an expected refusal that does not come shows up
    // as a plain text mismatch.
    return Eval("try { await " + call + "; return 'resolved'; } catch (e) { return String(e && e.message); }")
        .get<std::string>();
  }
  base::Json Publisher() { return Eval("return await App.GetDesktopScreenCaptureNativePublisherState();"); }

  // The desktop log's lines with this message.
  std::vector<base::Json> Logged(const std::string& message) const {
    std::vector<base::Json> out;
    std::string log = base::ReadFile(base::JoinPath(home_, ".config/Velmora/logs/desktop.log")).ValueOr("");
    for (const auto& line : base::Split(log, "\n")) {
      // Lines that are not JSON objects are passed over, and a log that cannot be read gives an
      // empty list.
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
    // Two equal sums taken some time apart show that no recording grew in between.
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
    // One last check after the deadline, so a condition that came true during the final sleep
    // still counts. The time done() itself takes is not limited, so a slow one can overrun the
    // wait.
    return done();
  }

  // Prepares the publisher every 500 ms until it is ready, as the page's
  // screen-share panel does.
  base::Json PrepareUntilReady() {
    // A rejected prepare does not end the loop: its message is kept once and the publisher's state
    // is read instead. The pauses add up to at most 120 x 500 ms = 60 s, which leaves 120 s of the
    // 180 s limit for the prepares themselves. A result with rounds at 120 never became ready.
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

  // Starts a capture of the first display and hands over its room, as the
  // panel does: published through a desktop sender when senderBootstrap, else
  // by the publisher engine.
  base::Json StartCapture(const std::string& url = "ws://127.0.0.1:9", const std::string& token = "e2e-room-token",
                          bool senderBootstrap = true) {
    // The order matters to the caller too: any rejected step fails the whole evaluation. WriteJson
    // turns each text into a quoted script literal, so the bootstrap, itself JSON, arrives as a
    // string rather than an object. Nothing here waits for the publisher to be ready.
    return Eval(R"(
      const session = await App.StartDesktopScreenCapture({sourceId: 'display:1', includeAudio: true, width: 1280,
        height: 720, frameRate: 30, bitrateKbps: 2500, contentHint: 'motion'});
      const bridge = await App.PrepareDesktopScreenCapturePublishBridge();
      const context = {liveKitUrl: )" + base::WriteJson(url) + R"(, token: )" + base::WriteJson(token) + R"(,
        roomName: 'e2e-room', serverId: 's1', channelId: 'c1', serverName: 'Server', channelName: 'Stream',
        desktopSenderBootstrapJson: )" + base::WriteJson(senderBootstrap ? SenderBootstrap() : "") + R"(};
      const bound = await App.SetDesktopScreenCaptureNativePublishContext(context);
      const room = await App.BindDesktopScreenCaptureRoom({roomName: 'e2e-room', serverName: 'Server',
        channelName: 'Stream', connected: true});
      return {session, bridge, bound, room};)");
  }
  // Starts a capture of the first display and publishes it.
  base::Json StartAndPublish() {
    base::Json run = StartCapture();
    base::Json ready = PrepareUntilReady();
    // Joins both results into one object, so a failing test can print everything. Readiness is not
    // checked here; callers ask Ready.
    for (const char* k : {"publisher", "rounds", "errors"}) run[k] = ready[k];
    return run;
  }
  // Needs a run from StartAndPublish; what StartCapture returns has no "publisher".
  static bool Ready(const base::Json& run) { return run["publisher"].value("readyToPublish", false); }

  // Asserts that the program ends by itself within a minute with status 0,
  // saying that it stopped the capture, and that nothing it started outlives it.
  void ExpectCleanExit(const std::string& how, const std::string& sessionId) {
    // Listed before waiting for the exit: once the program is gone its children have another
    // parent and could no longer be found from its pid.
    std::vector<ProcStat> children = Descendants(program_->pid());
    ASSERT_TRUE(WaitFor([&] { return program_->TryWait().has_value(); }, 60s)) << how << ": the program did not exit";
    EXPECT_EQ(*program_->TryWait(), 0) << how;
    auto stopped = Logged("desktop shell capture stopped");
    // Exactly one line, even when the page stopped an earlier capture in the same run, as the
    // in-process test does: the message has to come from the shutdown and name the session running
    // then.
    ASSERT_EQ(stopped.size(), 1u) << how;
    EXPECT_EQ(stopped[0].value("sessionId", ""), sessionId) << how;
    EXPECT_TRUE(WaitFor([&] {
      for (const auto& c : children) {
        if (Alive(c.pid)) return false;
      }
      return true;
    }, 30s)) << how << ": a child process outlived the program";
  }

  // Declared first and so destroyed last, after the program and the page that use its folders.
  base::TempDir tmp_{"velmora-capture-e2e"};
  std::string home_, runtime_, room_, captureLog_, pulse_;
  int port_ = 0;
  int runs_ = 0;
  testing::DevToolsPage page_;
  // Null before StartProgram and after EndProgram.
  std::unique_ptr<base::Process> program_;
};

}  // namespace velmora::testing
