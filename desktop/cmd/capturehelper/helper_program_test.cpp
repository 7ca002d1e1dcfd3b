// VelmoraCaptureHelper as the desktop program runs it: started with the
// helper's arguments and driven through its pipes, capturing the test display
// into a recording room; and the handshake line of both programs.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/base/file.h"
#include "internal/base/json_text.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"
#include "internal/base/temp_dir.h"
#include "internal/capture/pipeline/h264/h264_test_tools.h"
#include "internal/capture/helper/runner/runner.h"
#include "internal/capture/helper/protocol/linereader.h"
#include "internal/capture/helper/protocol/protocol.h"
#include "internal/room/recording_room_testing.h"

extern char** environ;

namespace velmora {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace proto = capturehelperprotocol;
namespace tools = capture::h264::testing;

// This process's environment without the programs' own settings, then extra.
std::vector<std::string> Environment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    if (!base::HasPrefix(*e, "VL_")) env.emplace_back(*e);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

bool HaveDisplayAndSound() {
  const char* display = std::getenv("DISPLAY");
  const char* run = std::getenv("XDG_RUNTIME_DIR");
  return display != nullptr && run != nullptr && base::PathExists(base::JoinPath(run, "pulse/native"));
}

struct Event {
  proto::NativePublisherEvent event;
  Clock::time_point at;

  std::string Words() const {
    const auto& s = event.state;
    return event.type + ":" + (s ? s->state + "/" + s->transportState : "-");
  }
};

// One helper process in its command loop. Its standard error is collected
// on a task of its own, so the helper never blocks on it.
class Helper {
 public:
  Helper(const std::string& room, const std::string& log) {
    ::signal(SIGPIPE, SIG_IGN);  // a helper that ended refuses the rest of an input
    base::SpawnOptions o;
    o.argv = {VELMORA_CAPTURE_HELPER_BIN, capturehelper::kHelperSwitch, "native-publisher"};
    o.env = Environment({"VL_DESKTOP_CAPTURE_HELPER_ACTIVE=1", "VL_DESKTOP_CAPTURE_HELPER_TRANSPORT=native-publisher",
                         "VL_DESKTOP_ROOM_RECORD_DIR=" + room, "VL_DESKTOP_CAPTURE_HELPER_LOG=" + log});
    o.stdinMode = o.stdoutMode = o.stderrMode = base::Stdio::kPipe;
    auto p = base::Spawn(o);
    if (!p.ok()) {
      ADD_FAILURE() << p.error().message();
      return;
    }
    process_ = std::move(*p);
    int out = process_->stdoutFd();
    reader_ = std::make_unique<proto::LineReader>([out](char* buf, size_t n) -> ssize_t {
      pollfd ready{out, POLLIN, 0};
      if (::poll(&ready, 1, 60000) <= 0) {
        errno = ETIMEDOUT;
        return -1;
      }
      return ::read(out, buf, n);
    });
    stderrTask_ = std::thread([this] {
      char buf[4096];
      for (ssize_t n; (n = ::read(process_->stderrFd(), buf, sizeof buf)) > 0;) {
        std::lock_guard lock(mu_);
        stderr_.append(buf, static_cast<size_t>(n));
      }
    });
  }
  ~Helper() {
    if (!process_) return;
    if (!process_->TryWait()) {
      (void)process_->Kill();
      (void)process_->Wait();
    }
    if (stderrTask_.joinable()) stderrTask_.join();
  }

  bool started() const { return process_ != nullptr; }

  void Send(const std::string& data) {
    for (size_t off = 0; off < data.size();) {
      ssize_t n = ::write(process_->stdinFd(), data.data() + off, data.size() - off);
      if (n <= 0) return;  // the helper has ended: its status tells why
      off += static_cast<size_t>(n);
    }
  }
  void CloseInput() { process_->CloseStdin(); }

  // The next event; nothing at the end of the output.
  std::optional<Event> Next() {
    auto r = reader_->Next();
    if (!r.isLine()) {
      EXPECT_TRUE(r.isEof()) << r.error.message();
      return std::nullopt;
    }
    auto ev = proto::DecodeLine<proto::NativePublisherEvent>(r.line);
    EXPECT_TRUE(ev.ok()) << r.line;
    if (!ev.ok()) return std::nullopt;
    return Event{*ev, Clock::now()};
  }
  // Reads events until one satisfies done (which is returned) or the output ends.
  std::optional<Event> NextWhere(const std::function<bool(const Event&)>& done, std::vector<Event>* seen = nullptr) {
    while (auto ev = Next()) {
      if (seen) seen->push_back(*ev);
      if (done(*ev)) return ev;
    }
    return std::nullopt;
  }

  // Reads the rest of the events and waits for the exit status.
  int Finish(std::vector<Event>* rest = nullptr) {
    while (auto ev = Next()) {
      if (rest) rest->push_back(*ev);
    }
    auto status = process_->Wait();
    if (stderrTask_.joinable()) stderrTask_.join();
    return status.ok() ? *status : -1;
  }

  // The last line the helper wrote on standard error.
  std::string LastStderrLine() {
    std::lock_guard lock(mu_);
    auto lines = base::Split(base::TrimSpace(stderr_), "\n");
    return lines.empty() ? "" : lines.back();
  }
  std::string Stderr() {
    std::lock_guard lock(mu_);
    return stderr_;
  }

 private:
  std::unique_ptr<base::Process> process_;
  std::unique_ptr<proto::LineReader> reader_;
  std::thread stderrTask_;
  std::mutex mu_;
  std::string stderr_;
};

// A sender bootstrap that publishes video and audio through the room.
constexpr char kSenderBootstrap[] =
    R"({"sessionId":"helper","transport":"livekit-room","ingestUrl":"ws://127.0.0.1:9","authToken":"helper-token",)"
    R"("publishPolicy":{"allowedProfiles":["medium"],"defaultProfile":"medium","audioAllowed":true},)"
    R"("includeVideo":true,"includeAudio":true,"video":{"activeProfile":"medium","layers":[{"profile":"medium",)"
    R"("width":1280,"height":720,"fps":30,"bitrateKbps":2500,"codec":"h264","enabled":true}]}})";

// A prepare or profile update of the first display with system audio, as the
// desktop program sends one.
std::string Command(const std::string& type, const std::string& session, int64_t bitrateKbps = 2500) {
  proto::NativePublisherRequest r;
  r.session = {.id = session, .sourceId = "display:1", .sourceLabel = "Display 1", .sourceKind = "screen",
               .state = "bootstrapped", .includeAudio = true, .targetWidth = 1280, .targetHeight = 720,
               .targetFrameRate = 30, .targetBitrateKbps = bitrateKbps, .videoEncoderMode = "auto",
               .contentHint = "motion"};
  r.source = {.id = "display:1", .label = "Display 1", .kind = "screen", .supportsSystemAudio = true,
              .available = true};
  r.room = {.roomName = "helper-room", .serverName = "Server", .channelName = "Stream", .connected = true};
  r.context = {.liveKitUrl = "ws://127.0.0.1:9", .token = "helper-room-token", .roomName = "helper-room",
               .serverId = "s1", .channelId = "c1", .serverName = "Server", .channelName = "Stream",
               .desktopSenderBootstrapJson = kSenderBootstrap};
  return proto::EncodeLine(proto::NativePublisherCommand{type, r});
}

std::string Line(const std::string& type) { return proto::EncodeLine(proto::NativePublisherCommand{type, {}}); }

bool StateIs(const Event& e, const std::string& state) { return e.event.state && e.event.state->state == state; }

class HelperProgram : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(base::MakeDirs(room_, 0700).ok()); }

  int RoomOps(const std::string& op) const { return room::testing::JournalOps(room_, op); }
  std::vector<std::string> Recorded(const std::string& extension) const {
    return room::testing::RecordedFiles(room_, extension);
  }
  // Ogg pages written so far to the one recording with this extension (the
  // recorder writes one page per packet, after two header pages).
  static constexpr int kHeaderPages = 2;
  int RecordedPages(const std::string& extension) const {
    auto files = Recorded(extension);
    if (files.size() != 1) return 0;
    std::string data = base::ReadFile(files[0]).ValueOr("");
    int pages = 0;
    for (size_t at = data.find("OggS"); at != std::string::npos; at = data.find("OggS", at + 4)) ++pages;
    return pages;
  }

  base::TempDir tmp_{"velmora-helper-program"};
  std::string room_ = base::JoinPath(tmp_.path(), "room");
  std::string log_ = base::JoinPath(tmp_.path(), "capture.log");
};

TEST(HelperHandshake, BothProgramsPrintOneLineWithTheKeysInOrder) {
  std::vector<std::string> programs = {VELMORA_CAPTURE_HELPER_BIN};
#ifdef VELMORA_DESKTOP_BIN
  programs.push_back(VELMORA_DESKTOP_BIN);
#endif
  for (const auto& program : programs) {
    // Without a display: a program that opened a window would fail here.
    auto r = tools::Run({"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "VL_DESKTOP_CAPTURE_HELPER_TRANSPORT=native-publisher",
                  program, capturehelper::kHelperSwitch, "handshake"});
    EXPECT_EQ(r.status, 0) << program << ": " << r.err;
    EXPECT_EQ(r.out,
              "{\"mode\":\"capture-helper\",\"platform\":\"windows\",\"version\":\"v0\",\"ready\":true,"
              "\"transport\":\"native-publisher\"}\n")
        << program;
    EXPECT_EQ(r.err, "") << program;
  }
}

TEST(HelperHandshake, TheHelperLinksNoQt) {
  auto r = tools::Run({"ldd", VELMORA_CAPTURE_HELPER_BIN});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("libc.so"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("libQt"), std::string::npos) << r.out;
}

TEST_F(HelperProgram, ReportsItsRuntimeFirstThenItsStateEveryHalfSecond) {
  Helper helper(room_, log_);
  ASSERT_TRUE(helper.started());
  auto first = helper.Next();
  ASSERT_TRUE(first && first->event.state);
  proto::NativePublisherState entered;
  entered.state = "helper-runtime-entered";
  entered.adapter = "windows-helper-bootstrap";
  entered.transportState = "starting";
  EXPECT_EQ(first->event.type, "state");
  EXPECT_EQ(*first->event.state, entered);
  // A tick is read when it is written plus however long a busy machine takes
  // to run the reader: none may come early, and six of them must not take
  // much longer than six half seconds (a one-second ticker would take six).
  std::chrono::milliseconds last{0};
  for (int i = 1; i <= 6; ++i) {
    auto tick = helper.Next();
    ASSERT_TRUE(tick && tick->event.state) << "tick " << i;
    EXPECT_EQ(tick->Words(), "state:idle/idle") << "tick " << i;
    last = std::chrono::duration_cast<std::chrono::milliseconds>(tick->at - first->at);
    EXPECT_GE(last.count(), 500 * i - 100) << "tick " << i;
  }
  EXPECT_LE(last.count(), 3000 + 900) << "six ticks";
  // The end of input ends it normally, after the transport has stopped.
  helper.CloseInput();
  std::vector<Event> rest;
  EXPECT_EQ(helper.Finish(&rest), 0) << helper.Stderr();
  ASSERT_GE(rest.size(), 2u);
  EXPECT_EQ(rest[rest.size() - 2].Words(), "state:stopped/stopped");
  EXPECT_EQ(rest.back().Words(), "state:stopped/stopped");
}

TEST_F(HelperProgram, EndsOnCommandsItCannotServeAndSkipsBlankLines) {
  struct Case {
    const char* name;
    std::string input;
    std::string fatal;  // the end of the last line on standard error; "*": any text
  };
  const Case cases[] = {
      {"unknown command", R"({"type":"restart"})" "\n", "native-publisher unknown command: restart"},
      {"malformed line", "{not json\n", "*"},
      {"line over the limit", std::string(capturehelper::kMaxCommandLineBytes + 1, 'x') + "\n",
       "capture helper protocol line too long"},
      {"prepare without request", Line("prepare"), "native-publisher prepare command requires request payload"},
      {"update-profile without request", Line("update-profile"),
       "native-publisher update-profile command requires request payload"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Helper helper(room_, log_);
    ASSERT_TRUE(helper.started());
    // Blank lines between commands are no commands; a stop while idle is answered.
    helper.Send("\n  \r\n\t\n" + Line("stop"));
    ASSERT_TRUE(helper.NextWhere([](const Event& e) { return StateIs(e, "stopped"); }));
    std::thread writer([&] { helper.Send(c.input); });
    std::vector<Event> rest;
    int status = helper.Finish(&rest);
    writer.join();
    EXPECT_EQ(status, 1);
    std::string fatal = helper.LastStderrLine();
    if (c.fatal == "*") {
      // The decoder's own text, also in the capture log's line.
      std::string text = fatal.substr(fatal.find(' ', fatal.find(' ') + 1) + 1);
      EXPECT_FALSE(text.empty()) << fatal;
      EXPECT_NE(base::ReadFile(log_).ValueOr("").find("native-publisher decode failed: " + text), std::string::npos)
          << fatal;
    } else {
      EXPECT_TRUE(base::HasSuffix(fatal, " " + c.fatal)) << fatal;
    }
    // The transport was reset on the way out.
    ASSERT_FALSE(rest.empty());
    EXPECT_EQ(rest.back().Words(), "state:stopped/stopped");
  }
}

TEST_F(HelperProgram, PublishesTheDisplayIntoTheRecordingRoomUntilStopped) {
  if (!HaveDisplayAndSound()) GTEST_SKIP() << "needs a display and PulseAudio (scripts/test starts both)";
  Helper helper(room_, log_);
  ASSERT_TRUE(helper.started());
  const std::string session = "windows-native-capture:1";
  helper.Send(Command("prepare", session));
  std::vector<Event> seen;
  auto received = helper.NextWhere([](const Event& e) { return StateIs(e, "helper-prepare-received"); }, &seen);
  ASSERT_TRUE(received) << helper.Stderr();
  EXPECT_EQ(received->event.state->sessionId, session);
  EXPECT_EQ(received->event.state->roomName, "helper-room");
  EXPECT_EQ(seen.front().Words(), "state:helper-runtime-entered/starting");

  // Ready, then frames flow: the ticks carry the running capture's counters.
  auto ready = helper.NextWhere([](const Event& e) { return e.event.state && e.event.state->readyToPublish; });
  ASSERT_TRUE(ready) << helper.Stderr();
  auto flowing =
      helper.NextWhere([](const Event& e) { return e.event.state && e.event.state->observedVideoFrames >= 60; });
  ASSERT_TRUE(flowing) << helper.Stderr();
  EXPECT_TRUE(flowing->event.state->readyToPublish);
  EXPECT_EQ(flowing->event.state->sessionId, session);

  // A profile update of the same session keeps the capture running.
  helper.Send(Command("update-profile", session, 1500));
  auto updated = helper.NextWhere([](const Event& e) { return StateIs(e, "profile-updated"); });
  ASSERT_TRUE(updated) << helper.Stderr();
  EXPECT_TRUE(updated->event.state->readyToPublish);

  // The sound is published after the picture: the stop, which is acted on
  // at once, waits until the room has recorded some of it.
  const auto soundDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (RecordedPages(".opus") <= kHeaderPages + 10 && std::chrono::steady_clock::now() < soundDeadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  helper.Send(Line("stop"));
  auto stopped = helper.NextWhere([](const Event& e) { return StateIs(e, "stopped"); });
  ASSERT_TRUE(stopped);
  EXPECT_FALSE(stopped->event.state->readyToPublish);
  // The ticks after a stop report the idle transport.
  ASSERT_TRUE(helper.NextWhere([](const Event& e) { return StateIs(e, "idle"); }));
  helper.Send(Line("shutdown"));
  std::vector<Event> rest;
  EXPECT_EQ(helper.Finish(&rest), 0) << helper.Stderr();
  int stops = 0;
  for (const auto& e : rest) stops += StateIs(e, "stopped");
  EXPECT_EQ(stops, 2);  // the shutdown's close, and the one on the way out

  // The room was left, and what it recorded decodes: video and system audio.
  EXPECT_GE(RoomOps("connect"), 1);
  EXPECT_EQ(RoomOps("disconnect"), RoomOps("connect"));
  auto video = Recorded(".h264"), audio = Recorded(".opus");
  ASSERT_EQ(video.size(), 1u) << "in " << room_;
  auto decoded = tools::Decode(video[0]);
  EXPECT_EQ(decoded.errors, "") << video[0];
  // A sender that falls behind on a loaded machine may drop units, so fewer
  // frames than the engine observed can reach the room.
  EXPECT_GE(decoded.frames, 30) << video[0];
  ASSERT_EQ(audio.size(), 1u) << "in " << room_;
  auto packets = tools::Run({"ffprobe", "-v", "error", "-count_packets", "-show_entries", "stream=nb_read_packets", "-of",
                      "csv=p=0", audio[0]});
  EXPECT_EQ(packets.err, "") << audio[0];
  EXPECT_GT(std::atoi(packets.out.c_str()), 10) << audio[0];
}

TEST_F(HelperProgram, AProfileUpdateForAnotherSessionEndsTheHelper) {
  if (!HaveDisplayAndSound()) GTEST_SKIP() << "needs a display and PulseAudio (scripts/test starts both)";
  Helper helper(room_, log_);
  ASSERT_TRUE(helper.started());
  helper.Send(Command("prepare", "A"));
  ASSERT_TRUE(helper.NextWhere([](const Event& e) { return e.event.state && e.event.state->readyToPublish; }))
      << helper.Stderr();
  helper.Send(Command("update-profile", "B", 1500));
  std::vector<Event> rest;
  EXPECT_EQ(helper.Finish(&rest), 1);
  EXPECT_TRUE(base::HasSuffix(helper.LastStderrLine(), " helper update-profile session mismatch: have A want B"))
      << helper.LastStderrLine();
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(rest.back().Words(), "state:stopped/stopped");
  EXPECT_EQ(RoomOps("disconnect"), RoomOps("connect"));
}

}  // namespace
}  // namespace velmora
