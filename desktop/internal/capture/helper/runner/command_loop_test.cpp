// The "native-publisher" command loop driven through pipes, with the
// controller over a fake transport.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <thread>

#include "internal/capture/helper/controller/fake_transport_testing.h"
#include "internal/capture/helper/runner/runner.h"
#include "internal/capture/helper/protocol/linereader.h"

namespace velmora::capturehelper {
namespace {

namespace proto = capturehelperprotocol;
using capture::helper::FakeTransport;
using Behaviour = FakeTransport::Behaviour;

// Encodes a command of the given type with a request for one fixed display, so tests vary just the
// type, session id and bitrate. The result already ends in "\n": a further "\n" after it sends a
// blank line.
std::string PrepareLine(const std::string& type, const std::string& session, int64_t bitrate = 6000) {
  proto::NativePublisherRequest r;
  r.session.id = session;
  r.session.sourceId = "display:1";
  r.session.targetBitrateKbps = bitrate;
  r.source.id = "display:1";
  // The angle brackets travel escaped; the first test expects them back unchanged in the events
  // and in the context that reaches the transport.
  r.context = {.liveKitUrl = "ws://127.0.0.1:7880", .token = "tok", .roomName = "room-<1>"};
  return proto::EncodeLine(proto::NativePublisherCommand{type, r});
}

// One command loop on its own thread; the test writes its input and reads its events.
class Loop {
 public:
  // The tick defaults to an hour so that no periodic state event mixes with those a test expects
  // from its commands.
  explicit Loop(Behaviour behaviour, std::chrono::milliseconds tick = std::chrono::hours(1))
      : runtime_({.env = &env_}) {
    EXPECT_EQ(::pipe2(in_, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out_, O_CLOEXEC), 0);
    HelperOptions options;
    fake_ = std::make_shared<FakeTransport>(behaviour);
    // The test keeps its own pointer to the fake, so the recorded prepares and the counters can
    // still be read after the loop has returned.
    options.newTransport = [this](capture::CaptureRuntime&) {
      return std::make_unique<capture::helper::SharedTransport>(fake_);
    };
    options.controller.tick = tick;
    // Started last, once the pipes and options exist. The options are a local of this constructor
    // and so are copied into the lambda; everything else is reached through members that must live
    // until the join.
    thread_ = std::thread([this, options] { result_ = RunNativePublisher(runtime_, {in_[0], out_[1], 2}, options); });
  }
  // Closing the input first lets a loop that still waits for commands come to its end, so the join
  // can return. The remaining descriptors are closed after it, as the loop may use them until
  // then. Finish leaves -1 in out_[1], which keeps that one from being closed twice.
  ~Loop() {
    CloseInput();
    if (thread_.joinable()) thread_.join();
    for (int fd : {in_[0], out_[0], out_[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }

  // A write may take just part of the data, so it goes on from off. A failed write marks the test
  // as failed but leaves only this function, not the test that called it.
  void Send(const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
      ssize_t n = ::write(in_[1], data.data() + off, data.size() - off);
      ASSERT_GT(n, 0);
      off += static_cast<size_t>(n);
    }
  }
  // The -1 makes a second call harmless, which the destructor relies on after a test has closed
  // the input itself. Closing the same number again could hit a descriptor opened in the meantime.
  void CloseInput() {
    if (in_[1] >= 0) ::close(in_[1]);
    in_[1] = -1;
  }

  // The next event, waiting at most 5 s for it.
  std::optional<proto::NativePublisherEvent> Next() {
    // The end of the output, a timeout and an event that does not decode all give nullopt, and
    // only the last also marks the test as failed. The reader keeps a timeout as its read failure,
    // so no later call can return an event.
    auto r = reader_.Next();
    if (!r.isLine()) return std::nullopt;
    auto ev = proto::DecodeLine<proto::NativePublisherEvent>(r.line);
    EXPECT_TRUE(ev.ok()) << r.line;
    if (!ev.ok()) return std::nullopt;
    return *ev;
  }

  // Waits for the loop to return; its events up to then, and its result.
  std::vector<proto::NativePublisherEvent> Finish() {
    // The write end is closed after the join because the loop writes to it until it returns; with
    // it closed, the reader meets the end instead of waiting out its 5 s. Nothing reads the output
    // during the join, so the unread events have to fit in the pipe's buffer. Call it once: a
    // thread cannot be joined twice.
    thread_.join();
    ::close(out_[1]);
    out_[1] = -1;
    std::vector<proto::NativePublisherEvent> events;
    while (auto ev = Next()) events.push_back(*ev);
    return events;
  }

  // The loop's thread writes this value, so read it only after Finish has joined that thread.
  const base::Error& result() const { return result_; }
  FakeTransport& fake() { return *fake_; }

 private:
  // Declared before runtime_, whose initializer takes its address.
  base::MapEnv env_;
  capture::CaptureRuntime runtime_;
  int in_[2] = {-1, -1};
  int out_[2] = {-1, -1};
  std::shared_ptr<FakeTransport> fake_;
  proto::LineReader reader_{[this](char* buf, size_t n) -> ssize_t {
    pollfd p{out_[0], POLLIN, 0};
    // Bounds each wait, so a silent loop fails the test instead of hanging it. The errno set here
    // becomes the reader's error. out_[0] is looked up at call time, so the lambda may be built
    // before the pipe is.
    if (::poll(&p, 1, 5000) <= 0) {
      errno = ETIMEDOUT;
      return -1;
    }
    return ::read(out_[0], buf, n);
  }};
  // Started in the constructor's body, when all members exist, and joined at the latest in the
  // destructor's body, before any of them is destroyed.
  std::thread thread_;
  base::Error result_;
};

// Shortens each event to "type:state/transportState", with "-" for a missing state and ":error"
// added when there is text, so that whole sequences compare at once. Other fields are not compared
// this way; tests check them on the events.
std::vector<std::string> Words(const std::vector<proto::NativePublisherEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    std::string w = e.type + ":" + (e.state ? e.state->state + "/" + e.state->transportState : "-");
    if (!e.error.empty()) w += ":" + e.error;
    out.push_back(w);
  }
  return out;
}

TEST(CommandLoop, ReportsAroundEachCommandAndEndsOnShutdown) {
  Loop loop(Behaviour::kReady);
  // All commands go out in one write. The extra "\n" makes a blank line, which must cause neither
  // an event nor an error. The text after the shutdown is no command, so the ok result below shows
  // that it was not acted on.
  loop.Send(PrepareLine("prepare", "s1") + "\n" + PrepareLine("update-profile", "s1", 3000) +
            R"({"type":"stop"})" "\n" + PrepareLine("", "s2") + R"({"type":"shutdown"})" "\n" + "never read\n");
  auto events = loop.Finish();
  EXPECT_TRUE(loop.result().ok()) << loop.result().message();
  // The ten events are one on entry, two for each of the two prepares and the profile update, one
  // for the stop and two for the shutdown: 1 + 6 + 1 + 2.
  EXPECT_EQ(Words(events), (std::vector<std::string>{
                               "state:helper-runtime-entered/starting",
                               "state:helper-prepare-received/helper-prepare-received",
                               "state:desktop-sender-streaming/native-producers-allocated",
                               "state:helper-prepare-received/helper-prepare-received",
                               "state:profile-updated/native-producers-allocated",
                               "state:stopped/stopped",
                               "state:helper-prepare-received/helper-prepare-received",
                               "state:desktop-sender-streaming/native-producers-allocated",
                               "state:stopped/stopped",
                               "state:stopped/stopped",
                           }));
  // Stops here on a wrong count, since the checks below index into the events.
  ASSERT_EQ(events.size(), 10u);
  EXPECT_EQ(events[0].state->adapter, "windows-helper-bootstrap");
  const auto& received = *events[1].state;
  EXPECT_EQ(received.sessionId, "s1");
  EXPECT_EQ(received.roomName, "room-<1>");
  EXPECT_TRUE(received.sessionBound && received.contextBound && received.roomBound);
  EXPECT_EQ(received.backendLastError, "helper stage: prepare-received");
  EXPECT_EQ(events[2].state->backendLastError,
            "helper stage: prepare-done state=desktop-sender-streaming transport=native-producers-allocated "
            "runtimeReady=true videoReady=false audioReady=false");
  EXPECT_FALSE(events[5].state->readyToPublish);
  // The profile update reached the transport with its new bitrate; an empty type acted as a prepare.
  auto prepares = loop.fake().prepares();
  // The fake counts the profile update as a prepare too: s1, s1 again at 3000, then s2.
  ASSERT_EQ(prepares.size(), 3u);
  EXPECT_EQ(prepares[1].session.targetBitrateKbps, 3000);
  EXPECT_EQ(prepares[2].session.id, "s2");
  EXPECT_EQ(prepares[0].context.roomName, "room-<1>");
}

TEST(CommandLoop, EndsOrGoesOnAsEachInputDeserves) {
  struct Case {
    const char* name;
    Behaviour behaviour;
    std::string input;
    // A "*" accepts any error, for the line whose message comes from the JSON parser.
    std::string wantError;  // empty: the loop ended normally at the end of input
    std::vector<std::string> wantTail;  // the last events
  };
  const std::string stop2[] = {"state:stopped/stopped", "state:stopped/stopped"};
  // Tails are matched from the back, so a lone "stopped" does not rule out another before it. The
  // transport failure lists the event ahead of its stop and so pins exactly one, while the cases
  // that reach the end of input list two. Awaiting samples and a wrapped not-ready also send an
  // error event, yet the loop goes on and ends normally.
  const Case cases[] = {
      {"end of input at once", Behaviour::kReady, "", "", {"state:helper-runtime-entered/starting", stop2[0], stop2[1]}},
      {"prepare without request", Behaviour::kReady, R"({"type":"prepare"})" "\n",
       "native-publisher prepare command requires request payload", {stop2[0]}},
      {"update-profile without request", Behaviour::kReady, R"({"type":"update-profile","request":null})" "\n",
       "native-publisher update-profile command requires request payload", {stop2[0]}},
      {"unknown command", Behaviour::kReady, R"({"type":"restart"})" "\n", "native-publisher unknown command: restart",
       {stop2[0]}},
      {"malformed line", Behaviour::kReady, "{not json\n", "*", {stop2[0], stop2[1]}},
      {"line over the limit", Behaviour::kReady, std::string(kMaxCommandLineBytes + 1, ' ') + "\n",
       "capture helper protocol line too long", {stop2[0], stop2[1]}},
      {"profile of another session", Behaviour::kReady, PrepareLine("prepare", "A") + PrepareLine("update-profile", "B"),
       "helper update-profile session mismatch: have A want B", {"state:desktop-sender-streaming/native-producers-allocated", stop2[0]}},
      {"transport failure", Behaviour::kFail, PrepareLine("prepare", "A"), "native producers failed: no screen",
       {"error:native-producers-failed/native-producers-failed:native producers failed: no screen",
        "state:native-producers-failed/native-producers-failed", stop2[0]}},
      {"awaiting samples", Behaviour::kAwaitingSamples, PrepareLine("prepare", "A"), "",
       {"error:waiting-video-publish/waiting-video-publish:" + capture::ErrNativePublisherAwaitingEncodedSamples().message(),
        "state:waiting-video-publish/waiting-video-publish", stop2[0], stop2[1]}},
      {"wrapped not-ready", Behaviour::kNotReadyWrapped, PrepareLine("prepare", "A") + "\n\n", "",
       {"error:waiting-room/waiting-room:sender: desktop native publisher is not ready", "state:waiting-room/waiting-room",
        stop2[0], stop2[1]}},
  };
  for (const auto& c : cases) {
    Loop loop(c.behaviour);
    std::thread writer([&] {
      loop.Send(c.input);
      loop.CloseInput();
    });
    // The writer uses both the loop and its input descriptor, so it has to be joined before the
    // loop goes out of scope at the end of this round.
    auto words = Words(loop.Finish());
    writer.join();
    if (c.wantError.empty()) {
      EXPECT_TRUE(loop.result().ok()) << c.name << ": " << loop.result().message();
    } else if (c.wantError == "*") {
      EXPECT_FALSE(loop.result().ok()) << c.name;
    } else {
      EXPECT_EQ(loop.result().message(), c.wantError) << c.name;
    }
    // The iterator arithmetic below needs at least as many events as the tail has.
    ASSERT_GE(words.size(), c.wantTail.size()) << c.name;
    EXPECT_EQ(std::vector<std::string>(words.end() - c.wantTail.size(), words.end()), c.wantTail) << c.name;
    // Every way out resets the transport.
    EXPECT_GE(loop.fake().resets(), 1) << c.name;
  }
}

// The command reader waits on the input beside the loop: a command that ends
// the loop lets it go although the desktop program keeps the pipe open.
TEST(CommandLoop, AnUnservableCommandEndsTheLoopWhileItsInputStaysOpen) {
  Loop loop(Behaviour::kReady);
  loop.Send(R"({"type":"restart"})" "\n");
  // No CloseInput comes before this, so a loop that needed the end of its input to return would
  // hang in the join.
  auto words = Words(loop.Finish());
  EXPECT_EQ(loop.result().message(), "native-publisher unknown command: restart");
  ASSERT_FALSE(words.empty());
  EXPECT_EQ(words.back(), "state:stopped/stopped");
}

TEST(CommandLoop, AStopIsActedOnWhileAPrepareWaitsOnTheRoom) {
  const std::string stop = R"({"type":"stop"})" "\n";
  struct Case {
    const char* name;
    bool stopAfterPrepareStarts;  // else every command is sent at once
    std::string input;
    int stops;
  };
  const Case cases[] = {
      {"a stop sent while the first prepare waits", true, PrepareLine("prepare", "s1"), 1},
      // The second prepare meets the stop queued behind it after the first
      // stop's reset has ended the first interruption.
      {"two shares stopped, sent at once", false,
       PrepareLine("prepare", "s1") + stop + PrepareLine("prepare", "s2") + stop, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Loop loop(Behaviour::kUnanswered);
    const auto start = std::chrono::steady_clock::now();
    loop.Send(c.input);
    if (c.stopAfterPrepareStarts) {
      std::optional<proto::NativePublisherEvent> ev;
      // Reads past the entry event until the prepare is reported as received, so the stop is sent
      // to a prepare already taken up. If no event comes, the loop ends and the check below fails.
      while ((ev = loop.Next()) && ev->state && ev->state->state != "helper-prepare-received") {
      }
      ASSERT_TRUE(ev);
      loop.Send(stop);
    }
    int stopped = 0;
    while (stopped < c.stops) {
      auto ev = loop.Next();
      ASSERT_TRUE(ev) << "no stop within the event wait";
      // The interrupted prepare is a wait, not a failure that ends the helper.
      if (ev->state && ev->state->state == "stopped") ++stopped;
    }
    // Counted from before the first command, so two shares have one second between them. It is
    // taken before the input closes: the stops themselves must cut the waits short, not the end of
    // input.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_GE(loop.fake().interrupts(), c.stops);
    loop.CloseInput();
    loop.Finish();
    EXPECT_TRUE(loop.result().ok()) << loop.result().message();
    // One prepare per stop: an interrupted prepare is not tried again, and the second share still
    // reaches the transport.
    EXPECT_EQ(loop.fake().prepares().size(), size_t(c.stops));
  }
}

// How late a tick may reach the test; a sanitizer's build runs far slower.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr double kTickSlackMs = 400;
#else
constexpr double kTickSlackMs = 100;
#endif

TEST(CommandLoop, WritesAStateEventEveryTick) {
  Loop loop(Behaviour::kReady, capture::helper::kStateTick);
  auto first = loop.Next();
  ASSERT_TRUE(first && first->state);
  EXPECT_EQ(first->state->state, "helper-runtime-entered");
  auto start = std::chrono::steady_clock::now();
  for (int i = 1; i <= 4; ++i) {
    auto ev = loop.Next();
    ASSERT_TRUE(ev && ev->state) << i;
    EXPECT_EQ(ev->state->state, "idle");
    auto at = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    // Each tick is measured from the entry event, not from the tick before, so drift adds up: 30
    // ms too many per tick would put the fourth at 2120 ms, outside 2000 ± 100.
    EXPECT_NEAR(static_cast<double>(at.count()), 500.0 * i, kTickSlackMs) << "tick " << i;
  }
  // A lower bound, as a further tick may have run since the fourth event was read.
  EXPECT_GE(loop.fake().refreshes(), 4);
}

}  // namespace
}  // namespace velmora::capturehelper
