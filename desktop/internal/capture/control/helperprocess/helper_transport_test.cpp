// The helper-process transport against a real helper process: the real
// runner and controller over a fake publisher transport, or a script where a
// test needs a helper that misbehaves on the wire.
#include "internal/capture/control/helperprocess/helper_transport.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "internal/base/file.h"
#include "internal/base/strings.h"
#include "internal/base/temp_dir.h"

namespace velmora::capture::helperprocess {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The baseline request. The tests change single fields of it to choose between no command, a
// profile update and a full prepare.
NativePublisherPrepareRequest Request(const std::string& session = "windows-native-capture:1") {
  NativePublisherPrepareRequest r;
  r.session.id = session;
  r.session.sourceId = r.source.id = "display:1";
  r.session.targetBitrateKbps = 6000;
  r.roomBinding.roomName = "room-1";
  r.context = {.liveKitUrl = "ws://127.0.0.1:7880", .token = "tok-1", .roomName = "room-1"};
  return r;
}

// Waits until pred holds for the transport's state (at most 10 s).
template <typename Pred>
NativePublisherState WaitFor(WindowsHelperNativePublisherTransport& t, Pred pred) {
  // Polls every 5 ms and returns the last state seen even when the time runs out, so the caller
  // still has to check it.
  auto deadline = Clock::now() + 10s;
  NativePublisherState s = t.State();
  while (!pred(s) && Clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
    s = t.State();
  }
  return s;
}

// Counts matching lines, not matches, so a line with the text twice adds one. A file that cannot
// be opened gives 0.
size_t CountLines(const std::string& path, const std::string& needle) {
  std::ifstream in(path);
  size_t n = 0;
  for (std::string line; std::getline(in, line);) n += line.find(needle) != std::string::npos;
  return n;
}

// Children of this process, and how many of them are zombies.
std::pair<int, int> Children() {
  // Scans the process table for entries whose parent is this process. Entries without a readable
  // stat file are skipped, and "self" does not count because its parent is another process.
  int all = 0, zombies = 0;
  DIR* d = ::opendir("/proc");
  while (dirent* e = d ? ::readdir(d) : nullptr) {
    std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
    std::string text;
    if (!std::getline(stat, text)) continue;
    // The command name stands in parentheses and may itself hold spaces or a ")". Parsing after
    // the last one is what makes the state and parent id reliable, as in "12 (a) b) Z 7".
    auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(text.c_str() + close + 1, " %c %d", &state, &ppid) != 2 || ppid != ::getpid()) continue;
    ++all;
    zombies += state == 'Z';
  }
  if (d) ::closedir(d);
  return {all, zombies};
}

// Includes the "." and ".." entries and the descriptor used for the listing, so the number is good
// for comparing two calls, not as an exact count.
int OpenFds() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (d && ::readdir(d)) ++n;
  if (d) ::closedir(d);
  return n;
}

class HelperTransportTest : public ::testing::Test {
 protected:
  HelperTransportTest() : runtime_({.env = &env_}) {
    Set("VL_DESKTOP_CAPTURE_HELPER_EXE", VELMORA_FAKE_HELPER_BIN);
    Set("PATH", "/usr/bin:/bin");
  }
  void Set(const std::string& name, const std::string& value) { ASSERT_TRUE(env_.Set(name, value).ok()); }
  std::unique_ptr<WindowsHelperNativePublisherTransport> Make(WindowsHelperNativePublisherTransport::Options o = {}) {
    o.desktopExe = base::JoinPath(tmp_.path(), "VelmoraDesktop");
    // Shortens the default grace. A test that passes 3 s explicitly gets 2 s as well.
    if (o.stopGrace == 3s) o.stopGrace = 2s;
    return std::make_unique<WindowsHelperNativePublisherTransport>(runtime_, o);
  }

  base::TempDir tmp_{"helper-transport"};
  base::MapEnv env_;
  // Declared after env_ because it is constructed with a pointer to it and must be destroyed
  // first.
  CaptureRuntime runtime_;
};

TEST_F(HelperTransportTest, SendsOnlyTheCommandsARequestNeedsAndKeepsTheHelper) {
  std::string log = base::JoinPath(tmp_.path(), "logs/capture.log");
  Set("VL_DESKTOP_CAPTURE_HELPER_LOG", log);
  auto t = Make();
  // The commands are counted from the log file, which shows what the helper received and not just
  // what the transport meant to send.
  auto prepares = [&] { return CountLines(log, "native-publisher decode ok"); };
  auto profiles = [&] { return CountLines(log, "native-publisher profile update"); };

  auto first = t->Prepare(Request());
  ASSERT_TRUE(first.error.ok()) << first.error.message();
  EXPECT_EQ(first.state.adapter, "windows-helper-native-publisher");
  EXPECT_EQ(first.state.transportState, "native-producers-allocated");
  EXPECT_TRUE(first.state.readyToPublish);
  int pid = t->HelperPid();
  ASSERT_GT(pid, 0);
  EXPECT_EQ(prepares(), 1u);

  // The same request again: nothing is sent.
  auto start = Clock::now();
  EXPECT_TRUE(t->Prepare(Request()).error.ok());
  // An answer this quick fits the shortcut in Prepare, which neither writes to the helper nor
  // waits for it. The count below confirms it.
  EXPECT_LT(Clock::now() - start, 100ms);
  EXPECT_EQ(prepares(), 1u);

  auto faster = Request();
  faster.session.targetBitrateKbps = 9000;
  faster.session.contentHint = "motion";
  // A running session's counters count as progress already: the answer
  // arrives as an event after the call.
  ASSERT_TRUE(t->Prepare(faster).error.ok());
  EXPECT_EQ(WaitFor(*t, [](const NativePublisherState& s) { return s.state == "profile-updated"; }).state,
            "profile-updated");
  EXPECT_EQ(profiles(), 1u);

  // The token is part of the context, so this takes a second full prepare, from 1 to 2, while the
  // profile count stays at 1.
  auto newToken = faster;
  newToken.context.token = "tok-2";
  EXPECT_TRUE(t->Prepare(newToken).error.ok());
  EXPECT_EQ(WaitFor(*t, [](const NativePublisherState& s) { return s.state == "desktop-sender-streaming"; }).state,
            "desktop-sender-streaming");
  EXPECT_EQ(prepares(), 2u);
  EXPECT_EQ(profiles(), 1u);

  // A stop keeps the helper for the next session, which gets a full prepare.
  auto reset = t->Reset();
  EXPECT_EQ(reset.state, "idle");
  EXPECT_EQ(reset.transportState, "idle");
  EXPECT_EQ(reset.helperLogPath, log);
  EXPECT_EQ(t->HelperPid(), pid);
  // The request equals the last one sent, yet it reaches the helper, because Reset forgets the
  // remembered request.
  EXPECT_TRUE(t->Prepare(newToken).error.ok());
  EXPECT_EQ(prepares(), 3u);
  EXPECT_EQ(t->HelperPid(), pid);
  EXPECT_EQ(CountLines(log, "helperPreserved=1"), 1u);
}

TEST_F(HelperTransportTest, AHelperThatExitsBeforeProgressIsReportedAndReplaced) {
  // The setting stays the same for both launches, so the second Prepare succeeds only if a new
  // process is started and the crash does not repeat.
  Set("VL_TEST_FAKE_TRANSPORT", "crash-once:" + base::JoinPath(tmp_.path(), "crashed"));
  auto t = Make();
  auto failed = t->Prepare(Request());
  EXPECT_TRUE(failed.error.Is(ErrNativePublisherNotReady())) << failed.error.message();
  EXPECT_EQ(failed.state.state, "helper-exited");
  EXPECT_EQ(failed.state.transportState, "helper-exited");
  // Nine lines on standard error: the last eight are the diagnostics.
  const std::string tail =
      "capture stack fault 2 | capture stack fault 3 | capture stack fault 4 | capture stack fault 5 | "
      "capture stack fault 6 | capture stack fault 7 | capture stack fault 8 | capture stack fault 9";
  // An exact match is possible because the output reader restores the standard error tail at exit,
  // after events may have replaced it.
  EXPECT_EQ(failed.state.backendLastError, tail);
  // The error text is what the helper had written when the error was last
  // empty (a state event clears it between lines), or the exit when an event
  // came after the last line.
  EXPECT_TRUE(failed.state.lastError.rfind("capture stack fault ", 0) == 0 ||
              failed.state.lastError == "exit status 1")
      << failed.state.lastError;
  // cmd_ is cleared in the same locked section that reports the exit, so the process id is already
  // gone when Prepare returns.
  EXPECT_EQ(t->HelperPid(), -1);

  auto again = t->Prepare(Request());
  ASSERT_TRUE(again.error.ok()) << again.error.message();
  EXPECT_TRUE(again.state.readyToPublish);
}

TEST_F(HelperTransportTest, KilledHelpersLeaveNoZombieAndNoOpenPipe) {
  auto t = Make();
  // Taken before the first launch. Over 20 rounds, even one descriptor lost per helper would show
  // as a difference of 20.
  int fdsBefore = OpenFds();
  for (int i = 0; i < 20; ++i) {
    auto r = t->Prepare(Request());
    ASSERT_TRUE(r.error.ok()) << i << ": " << r.error.message();
    int pid = t->HelperPid();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    // The next round must wait for this: until the exit is noticed, the same request would be
    // answered from the old state without a launch.
    auto s = WaitFor(*t, [](const NativePublisherState& st) { return st.state == "helper-exited"; });
    ASSERT_EQ(s.state, "helper-exited") << i;
    EXPECT_EQ(s.lastError, "signal: killed") << i;
  }
  // Reset joins the readers of the last helper, which drops its pipes. The two counts below would
  // be too early without it.
  EXPECT_EQ(t->Reset().state, "idle");
  EXPECT_EQ(Children(), std::make_pair(0, 0));
  EXPECT_EQ(OpenFds(), fdsBefore);
}

TEST_F(HelperTransportTest, AHungHelperIsKilledAndCallsReturnWithinTheWaits) {
  auto t = Make({.progressWait = 1s, .stopGrace = 2s});
  // A slow start (under a sanitizer, say) may outlast the short wait: the answer comes as an event.
  (void)t->Prepare(Request());
  ASSERT_TRUE(WaitFor(*t, [](const NativePublisherState& s) { return s.readyToPublish; }).readyToPublish);
  int pid = t->HelperPid();
  EXPECT_EQ(t->Reset().state, "idle");
  ASSERT_EQ(t->HelperPid(), pid);
  // A suspended process still exists and its pipe still takes data, so the send succeeds and only
  // the answer is missing.
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);

  auto changed = Request();
  changed.context.token = "tok-2";
  auto start = Clock::now();
  auto waited = t->Prepare(changed);
  auto took = Clock::now() - start;
  EXPECT_TRUE(waited.error.Is(ErrNativePublisherNotReady()));
  EXPECT_TRUE(base::HasPrefix(waited.state.backendLastError, "helper stage=timeout-waiting-for-runtime state="))
      << waited.state.backendLastError;
  // The lower bound is the 1 s progress wait set above, and the upper one leaves room for a slow
  // machine.
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 4s);

  start = Clock::now();
  auto reset = t->Reset();
  took = Clock::now() - start;
  EXPECT_EQ(reset.state, "idle");
  // The unanswered stop, the grace after "shutdown", then the kill.
  EXPECT_LT(took, 2s + 2s + 2s);
  EXPECT_EQ(t->HelperPid(), -1);
  t.reset();
  EXPECT_EQ(Children(), std::make_pair(0, 0));
}

TEST_F(HelperTransportTest, BadAndOverLongEventLinesAreSkippedWithoutStalling) {
  std::string script = base::JoinPath(tmp_.path(), "helper.sh");
  // The script answers the probe, reads the prepare line, then writes a line that is no event, a
  // line of 5,000,000 characters and one valid state event. The final cat keeps it alive until its
  // input closes.
  ASSERT_TRUE(base::WriteFileAtomic(script, R"(#!/bin/sh
if [ "$2" = handshake ]; then
  echo '{"mode":"capture-helper","platform":"windows","version":"v0","ready":true,"transport":"native-publisher"}'
  exit 0
fi
read line
echo 'not an event'
head -c 5000000 /dev/zero | tr '\0' x
echo
echo '{"type":"state","state":{"sessionId":"s","state":"waiting","transportState":"native-producers-allocated"}}'
exec cat >/dev/null
)", 0755).ok());
  // Sets the exact mode, whatever the process's umask left of the one given at creation.
  ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
  // The blanks around the path check that the setting is trimmed before use.
  Set("VL_DESKTOP_CAPTURE_HELPER_EXE", "  " + script + " ");
  auto t = Make();
  auto r = t->Prepare(Request());
  ASSERT_TRUE(r.error.ok()) << r.error.message();
  EXPECT_EQ(r.state.transportState, "native-producers-allocated");
  // The event names no adapter, so the value comes from MergeHelperState.
  EXPECT_EQ(r.state.adapter, "windows-helper-native-publisher");
}

TEST_F(HelperTransportTest, AChildThatKeepsAnEndedHelpersStderrDoesNotHoldUpTheNextCall) {
  // The helper leaves a child behind that holds its standard error open.
  std::string script = base::JoinPath(tmp_.path(), "helper.sh");
  std::string pidFile = base::JoinPath(tmp_.path(), "child.pid");
  // The sleep gives up standard input and output but inherits standard error, so the helper's
  // output ends with its exit while the error pipe stays open. Each launch appends a process id,
  // since the script runs again for the second prepare.
  ASSERT_TRUE(base::WriteFileAtomic(script, R"(#!/bin/sh
if [ "$2" = handshake ]; then
  echo '{"mode":"capture-helper","platform":"windows","version":"v0","ready":true,"transport":"native-publisher"}'
  exit 0
fi
sleep 120 </dev/null >/dev/null &
echo $! >> ")" + pidFile + R"("
echo 'helper failed early' >&2
exit 3
)", 0755).ok());
  ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
  Set("VL_DESKTOP_CAPTURE_HELPER_EXE", script);
  auto t = Make();
  (void)t->Prepare(Request());
  auto s = WaitFor(*t, [](const NativePublisherState& st) { return st.state == "helper-exited"; });
  EXPECT_EQ(s.state, "helper-exited");
  const auto start = Clock::now();
  (void)t->Reset();
  (void)t->Prepare(Request("windows-native-capture:2"));
  t.reset();
  // Far below the 120 s the child sleeps, so a reader that waited for the pipe to close would fail
  // here.
  EXPECT_LT(Clock::now() - start, 30s);
  std::ifstream in(pidFile);
  // Ends the sleeping children of both launches, which the transport neither knows nor kills.
  for (int pid = 0; in >> pid;) {
    if (pid > 0) ::kill(pid, SIGKILL);
  }
}

TEST_F(HelperTransportTest, LaunchFailuresAreReportedWithWhatWasTried) {
  Set("VL_DESKTOP_CAPTURE_HELPER_EXE", base::JoinPath(tmp_.path(), "missing-helper"));
  auto t = Make();
  auto r = t->Prepare(Request());
  ASSERT_FALSE(r.error.ok());
  // The failure comes from the handshake probe, before any long-lived process is started, and
  // names the path that was tried.
  EXPECT_TRUE(base::HasPrefix(r.error.message(), "capture helper handshake failed: exe=" +
                                                      base::JoinPath(tmp_.path(), "missing-helper")))
      << r.error.message();
  EXPECT_EQ(r.state.state, "helper-launch-failed");
  EXPECT_EQ(r.state.transportState, "helper-launch-failed");
  EXPECT_EQ(r.state.lastError, r.error.message());
  // The session is recorded before the launch is attempted, so the failed result still carries it.
  EXPECT_EQ(r.state.sessionId, "windows-native-capture:1");
}

TEST(MergeHelperState, AnIdleTickDoesNotUndoAnOutstandingCommand) {
  NativePublisherState desktop;
  desktop.sessionId = "s";
  desktop.state = "helper-command-sent";
  desktop.transportState = "helper-awaiting-runtime";
  desktop.backendLastError = "helper stage: command-sent";
  NativePublisherState tick;
  tick.state = tick.transportState = "idle";
  tick.lastError = "x";
  MergeHelperState(desktop, tick);
  EXPECT_EQ(desktop.state, "helper-command-sent");
  EXPECT_EQ(desktop.lastError, "x");
  // The tick has no backend error of its own, so its last error fills this field too.
  EXPECT_EQ(desktop.backendLastError, "x");

  NativePublisherState progress;
  progress.state = "waiting-video-publish";
  progress.transportState = "native-producers-allocated";
  progress.adapter = "in-process";
  // This state is not idle, so it replaces the desktop state as a whole, which clears the "x" in
  // lastError and overrides the adapter name the helper sent.
  MergeHelperState(desktop, progress);
  EXPECT_EQ(desktop.state, "waiting-video-publish");
  EXPECT_EQ(desktop.adapter, "windows-helper-native-publisher");
  EXPECT_EQ(desktop.lastError, "");
  EXPECT_EQ(desktop.backendLastError, "x");  // kept from before when the helper has none
}

TEST(HelperProcessChoice, OnlyExactlyOneTrimmedMeansInProcess) {
  // " 1\t" shows the trimming, and "01" shows that the value is compared as text and not parsed as
  // a number.
  const std::pair<const char*, bool> cases[] = {{"1", true}, {" 1\t", true}, {"true", false}, {"", false}, {"01", false}};
  for (const auto& [value, want] : cases) {
    base::MapEnv env;
    ASSERT_TRUE(env.Set("VL_DESKTOP_CAPTURE_HELPER_ACTIVE", value).ok());
    EXPECT_EQ(NativePublisherHelperProcess(env), want) << value;
  }
}

}  // namespace
}  // namespace velmora::capture::helperprocess
