/*
 * Tests the desktop sender from the bootstrap text down to the paced writes into a room. Units
 * pushed into DesktopSenderCore wait in its video queue, are handed to a transport by a send task,
 * and in the room transport wait again until the pacing clock says they are due. The tests cut
 * this path at different places: a transport that blocks holds units in the core, a recording room
 * takes the writes, and a manual clock makes the timing exact. Because tasks run on other threads,
 * results are awaited through the statistics rather than read once.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "internal/base/env.h"
#include "internal/base/file.h"
#include "internal/base/temp_dir.h"
#include "internal/base/time.h"
#include "internal/capture/model/pacing_clock.h"
#include "internal/capture/pipeline/desktopsender/bootstrap.h"
#include "internal/capture/pipeline/desktopsender/room_transport.h"
#include "internal/capture/pipeline/desktopsender/sender_core.h"
#include "internal/capture/pipeline/desktopsender/signal_url.h"
#include "internal/capture/pipeline/desktopsender/video_queue.h"
#include "internal/room/choosy_room_testing.h"
#include "internal/room/recording_room.h"

namespace velmora::capture::desktopsender {
namespace {

using namespace std::chrono_literals;
const capturelog::Writer& NoLog() { return capturelog::DisabledWriter(); }

// A baseline that passes validation, with one allowed profile and one matching layer. Tests copy
// it and change a single thing, so a failure points at that change. Audio is left off; tests that
// need it switch it on.
DesktopSenderBootstrap ValidBootstrap() {
  DesktopSenderBootstrap b;
  b.sessionId = "s";
  b.transport = "livekit-room";
  b.ingestUrl = "ws://127.0.0.1:1";
  b.authToken = "t";
  b.publishPolicy.allowedProfiles = {"medium"};
  b.video.activeProfile = "medium";
  b.video.layers = {{"medium", 1920, 1080, 30, 6000, "h264", true}};
  return b;
}

TEST(DesktopSenderBootstrap, ParsesAndValidates) {
  auto blank = ParseDesktopSenderBootstrapJSON("   ", NoLog());
  ASSERT_TRUE(blank.ok());
  EXPECT_FALSE(blank->has_value());
  struct Case {
    const char* json;
    // Blank strings count as missing. The type error names the field by its path, without the
    // index of the layer in the array.
    const char* err;
  } cases[] = {
      {R"({"sessionId":"  ","transport":"x"})", "desktop sender bootstrap sessionId is empty"},
      {R"({"sessionId":"a","transport":" "})", "desktop sender bootstrap transport is empty"},
      {R"({"sessionId":"a","transport":"x","video":{"layers":[{"width":1.5}]}})",
       "decode desktop sender bootstrap: json: cannot unmarshal number into field video.layers.width of type int64"},
  };
  for (auto& c : cases) {
    auto r = ParseDesktopSenderBootstrapJSON(c.json, NoLog());
    ASSERT_FALSE(r.ok()) << c.json;
    EXPECT_EQ(r.error().message(), c.err);
  }
  // The key is written in capitals on purpose: field names match without regard to case. This text
  // would fail validation, which shows that parsing does not run it.
  auto ok = ParseDesktopSenderBootstrapJSON(
      R"({"SESSIONID":"a","transport":"x","video":{"activeProfile":"m","layers":[{"profile":"m","width":2}]}})", NoLog());
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ((*ok)->video.layers.at(0).width, 2);

  // Each change goes to a fresh valid bootstrap, so a single rule is broken at a time. An expected
  // empty message stands for success.
  struct V {
    std::function<void(DesktopSenderBootstrap&)> change;
    const char* err;
  } validations[] = {
      {[](auto& b) { b.video.activeProfile = ""; }, "video sender config activeProfile is empty"},
      {[](auto& b) { b.video.layers.clear(); }, "video sender config layers are empty"},
      {[](auto& b) { b.video.activeProfile = "high"; }, "active profile \"high\" is missing from video layers"},
      {[](auto& b) { b.video.layers[0].enabled = false; }, "active profile \"medium\" is disabled"},
      {[](auto& b) { b.publishPolicy.allowedProfiles.clear(); },
       "active profile \"medium\" is not allowed by publish policy"},
      {[](auto& b) { b.video.layers[0].fps = 0; }, "active profile \"medium\" has invalid dimensions, fps, or bitrate"},
      {[](auto& b) { b.publishPolicy.maxHeight = 720; },
       "active profile \"medium\" height 1080 exceeds policy maxHeight 720"},
      {[](auto& b) { b.video.layers[0].codec = ""; }, "active profile \"medium\" codec is empty"},
      {[](auto& b) { b.publishPolicy.defaultProfile = "low"; },
       "default profile \"low\" is not listed in allowedProfiles"},
      {[](auto& b) { b.publishPolicy.maxWidth = 0; }, ""},  // 0 means no limit
  };
  for (auto& v : validations) {
    auto b = ValidBootstrap();
    v.change(b);
    EXPECT_EQ(ValidateVideoSenderConfig(b.video, b.publishPolicy).message(), v.err);
  }
}

TEST(DesktopSenderBootstrap, TransportNamesAndSignalUrls) {
  // Transport names are trimmed and compared without case, and an empty name is accepted as well.
  EXPECT_TRUE(NewDesktopSenderTransport("  LIVEKIT-ROOM ", nullptr, NoLog()).ok());
  EXPECT_TRUE(NewDesktopSenderTransport("", nullptr, NoLog()).ok());
  EXPECT_EQ(NewDesktopSenderTransport("webrtc", nullptr, NoLog()).error().message(),
            "desktop sender transport \"webrtc\" is not supported");
  // An http-style address is rewritten to its websocket scheme, with the port and path kept;
  // normalized reports that the text was changed. SignalURLHttpForm goes the other way.
  auto https = DescribeLiveKitSignalURL("https://rooms.example:7443/x");
  ASSERT_TRUE(https.ok());
  EXPECT_EQ(https->websocketUrl, "wss://rooms.example:7443/x");
  EXPECT_TRUE(https->tls && https->normalized);
  EXPECT_EQ(https->host, "rooms.example");
  EXPECT_EQ(https->port, "7443");
  EXPECT_EQ(SignalURLHttpForm("wss://a"), "https://a");
  EXPECT_EQ(DescribeLiveKitSignalURL("ftp://a").error().message(),
            "desktop sender signal url scheme \"ftp\" is unsupported");
  EXPECT_EQ(DescribeLiveKitSignalURL(" ").error().message(), "desktop sender signal url is empty");
}

// Builds a unit that looks like H.264: from five bytes up, the payload starts with the start code
// 00 00 00 01 and a NAL header, 0x65 for a key frame slice (type 5) or 0x41 for a delta slice
// (type 1). Shorter payloads stay all zero.
EncodedVideoUnit Unit(int64_t ts, bool key, size_t bytes) {
  EncodedVideoUnit u;
  u.timestampNs = ts;
  u.keyframe = key;
  u.codec = "h264";
  u.profile = "medium";
  u.payload.assign(bytes, 0);
  if (bytes >= 5) u.payload[3] = 1, u.payload[4] = key ? 0x65 : 0x41;
  return u;
}

TEST(DesktopSenderCore, QueueAcceptanceRule) {
  // The cast lets the address of a temporary be taken; it lives until the end of this statement,
  // which is long enough for the call.
  EXPECT_FALSE(ShouldReplaceQueuedEncodedVideo(&(const EncodedVideoUnit&)Unit(1, true, 10), Unit(2, false, 10)));
  EXPECT_TRUE(ShouldReplaceQueuedEncodedVideo(&(const EncodedVideoUnit&)Unit(1, false, 10), Unit(2, true, 10)));
  auto big = Unit(1000000000, false, 100000);
  // Twice 40000 is less than 100000 and the gap is 100 ms, so the small delta is refused. With a
  // gap of 300 ms the same size passes. The last case is refused for being older than the queued
  // unit, before size is looked at.
  EXPECT_FALSE(ShouldReplaceQueuedEncodedVideo(&big, Unit(1100000000, false, 40000)));
  EXPECT_TRUE(ShouldReplaceQueuedEncodedVideo(&big, Unit(1300000000, false, 40000)));
  EXPECT_FALSE(ShouldReplaceQueuedEncodedVideo(&big, Unit(900000000, false, 90000)));
}

// Polls a condition another thread makes true, for at most 20 s.
bool WaitFor(const std::function<bool()>& pred) {
  auto end = std::chrono::steady_clock::now() + 20s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Holds SendVideo until released, so units stay queued in the core.
class GateTransport : public DesktopSenderNativeTransport {
 public:
  base::Error Start(const base::Context&, const DesktopTransportConfig&) override { return {}; }
  // Waits with the context's stop token, so stopping the sender can end this call even if the gate
  // is never opened. The unit is counted as sent after either kind of wake-up.
  base::Error SendVideo(const base::Context& ctx, EncodedVideoUnit) override {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lock, ctx.StopToken(), [&] { return open; });
    sent++;
    return {};
  }
  base::Error SendAudio(const base::Context&, EncodedAudioUnit) override { return {}; }
  // Guards open, entered and sent, which the test thread and the send task share.
  std::mutex mu;
  // The _any variant is needed for a wait that takes a stop token.
  std::condition_variable_any cv;
  bool open = false;
  // Tells a test that the first unit has left the core's queue, so that later pushes meet a known
  // queue.
  bool entered = false;
  int sent = 0;
};

TEST(DesktopSenderCore, EvictsDeltasFirstAndRefusesAfterStop) {
  auto transport = std::make_shared<GateTransport>();
  DesktopSenderCore core(transport, NoLog());
  auto cfg = DesktopSenderConfigFromBootstrap(ValidBootstrap());
  ASSERT_TRUE(core.Start(base::Context::Background(), *cfg).ok());
  ASSERT_TRUE(core.PushVideo(Unit(1, false, 10)));  // taken by the send task, which then blocks
  {
    // Without this wait, unit 1 might still be queued when the others arrive, and the outcome
    // would depend on thread timing.
    std::unique_lock lock(transport->mu);
    transport->cv.wait(lock, [&] { return transport->entered; });
  }
  // Unit 2 is a key frame and the rest are deltas, which may not queue behind it. PushVideo still
  // returns true for them: the result says that the running core took the unit, not that it will
  // be sent.
  for (int i = 2; i <= 6; ++i) EXPECT_TRUE(core.PushVideo(Unit(i, i == 2, 10)));
  auto stats = core.Stats();
  // Unit 1 and the five from the loop, dropped ones included.
  EXPECT_EQ(stats.videoProduced, 6u);
  EXPECT_GE(stats.videoDropped, 1u);
  EXPECT_EQ(stats.state, "connected");
  // The gate is still closed here, so Stop has to end a send that is blocked in the transport.
  ASSERT_TRUE(core.Stop().ok());
  EXPECT_FALSE(core.PushVideo(Unit(9, true, 10)));
  EXPECT_FALSE(core.PushAudio(EncodedAudioUnit{}));
  EXPECT_EQ(core.Stats().state, "stopped");
  // The push made after Stop was turned away and must not count as produced.
  EXPECT_EQ(core.Stats().videoProduced, 6u);
}

// Pushes of key ('K') and delta ('d') units into a queue of four: what stays
// queued, how many units go, and whether a key frame is asked for.
TEST(PendingVideoQueue, DroppedDeltaDropsItsDependentsUntilAKeyFrame) {
  struct Case {
    const char* pushes;
    const char* queued;
    size_t dropped;
    bool keyFrameAsked;
  };
  // In each case, the units still queued and the dropped ones add up to the number pushed, so
  // nothing is lost without being reported. "KddddddK" has eight pushes: two stay and six go.
  const Case cases[] = {
      {"Kddd", "Kddd", 0, false},
      {"KdddK", "KK", 3, false},        // the oldest delta and the two after it; the key frame stays
      {"KKdKd", "KKKd", 1, false},      // the dropped delta's successor is a key frame
      {"Kdddd", "K", 4, true},          // no key frame after the break: the pushed delta goes too
      {"Kddddd", "K", 5, true},         // and deltas wait for a key frame
      {"KddddddK", "KK", 6, true},      // which ends the wait
      {"KKKKK", "KKKK", 1, false},      // all key frames: the oldest goes
      {"KKKKd", "KKKd", 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pushes);
    PendingVideoQueue q(4);
    size_t dropped = 0;
    bool asked = false;
    int64_t ts = 0;
    for (const char* p = c.pushes; *p; ++p) {
      auto r = q.Push(Unit(++ts, *p == 'K', 10));
      // The dropped list includes the pushed unit itself if it was not queued, as happens to the
      // last delta of "Kddddd".
      dropped += r.dropped.size();
      asked = asked || r.requestKeyFrame;
    }
    // Popping until the queue is empty shows the surviving units in sending order.
    std::string queued;
    while (auto u = q.Pop()) queued += u->keyframe ? 'K' : 'd';
    EXPECT_EQ(queued, c.queued);
    EXPECT_EQ(dropped, c.dropped);
    EXPECT_EQ(asked, c.keyFrameAsked);
  }
  PendingVideoQueue q(4);
  ASSERT_TRUE(q.Push(Unit(1, true, 10)).queued);
  EXPECT_TRUE(q.NoteDropped(Unit(2, false, 10)));   // a caller's own drop breaks the picture once
  EXPECT_FALSE(q.NoteDropped(Unit(3, false, 10)));
  // Refused although the queue has room: it depends on unit 2, which never went in. Key frame 5
  // ends the wait, and delta 6 can then follow it.
  EXPECT_FALSE(q.Push(Unit(4, false, 10)).queued);
  EXPECT_TRUE(q.Push(Unit(5, true, 10)).queued);
  EXPECT_TRUE(q.Push(Unit(6, false, 10)).queued);
}

// A delta the acceptance rule refuses breaks the picture: later deltas are
// dropped until a key frame, and one key frame is asked for.
TEST(DesktopSenderCore, RefusedDeltaAsksForAKeyFrameAndDropsDeltasUntilOne) {
  auto transport = std::make_shared<GateTransport>();
  int asked = 0;
  DesktopSenderCore core(transport, NoLog(), [&] { asked++; });
  auto cfg = DesktopSenderConfigFromBootstrap(ValidBootstrap());
  ASSERT_TRUE(core.Start(base::Context::Background(), *cfg).ok());
  ASSERT_TRUE(core.PushVideo(Unit(1, true, 10)));  // taken by the send task, which then blocks
  {
    std::unique_lock lock(transport->mu);
    transport->cv.wait(lock, [&] { return transport->entered; });
  }
  ASSERT_TRUE(core.PushVideo(Unit(2, true, 10)));
  EXPECT_TRUE(core.PushVideo(Unit(3, false, 10)));  // refused: a key frame waits
  // Read straight after PushVideo, so the request for a key frame has to be made within that call.
  EXPECT_EQ(asked, 1);
  // Units 1 and 2 count, even though the send task already holds unit 1; the refused unit 3 does
  // not. Unit 4 brings the number to 3.
  EXPECT_EQ(core.Stats().videoQueued, 2u);
  EXPECT_TRUE(core.PushVideo(Unit(4, true, 10)));
  EXPECT_EQ(core.Stats().videoQueued, 3u);
  {
    // The flag is changed under the mutex so that the send task cannot test it, miss the change
    // and then sleep through the notification.
    std::lock_guard lock(transport->mu);
    transport->open = true;
  }
  transport->cv.notify_all();
  // Waiting for units 1, 2 and 4 empties the queue. If unit 5 were pushed while key frame 4 still
  // waited, the acceptance rule would refuse it.
  ASSERT_TRUE(WaitFor([&] { return core.Stats().videoSent == 3; }));
  EXPECT_TRUE(core.PushVideo(Unit(5, false, 10)));  // follows the key frame: sound again
  ASSERT_TRUE(WaitFor([&] { return core.Stats().videoSent == 4; }));
  EXPECT_EQ(core.Stats().videoDropped, 1u);
  EXPECT_EQ(asked, 1);
  ASSERT_TRUE(core.Stop().ok());
}

// Writes fail inside the room transport after the hand-over: the sender
// shows it as degraded, with the error, instead of streaming on.
TEST(DesktopSenderCore, LostRoomDegradesTheSender) {
  auto room = std::make_shared<room::RecordingRoomClient>(room::RecordingRoomClient::Options{"", false});
  // The preflight is passed in as a function, so no HTTP request is made: this one reports the
  // request as sent and answers 200 at once.
  auto transport = std::make_shared<DesktopSenderLiveKitRoomTransport>(DesktopSenderLiveKitRoomTransport::Options{
      room, nullptr, [](const std::string&, const std::string&, const std::function<void()>& sent) {
        sent();
        return base::Result<PreflightAnswer>(PreflightAnswer{200, ""});
      }});
  DesktopSenderCore core(transport, NoLog());
  auto cfg = DesktopSenderConfigFromBootstrap(ValidBootstrap());
  ASSERT_TRUE(core.Start(base::Context::Background(), *cfg).ok());
  int64_t ts = 1'000'000'000;
  // Pushes another unit on every poll, because a single one could be handed over before the
  // failure shows. The units are key frames with rising timestamps, so neither the queue rule nor
  // the check for duplicates turns them away.
  auto pushUntil = [&](const std::function<bool()>& done) {
    return WaitFor([&] {
      (void)core.PushVideo(Unit(ts += 33'333'333, true, 10));
      return done();
    });
  };
  // Asks the transport and not the core: the core counts a unit when it is handed over, while this
  // count shows that it was written to the room.
  ASSERT_TRUE(pushUntil([&] { return transport->Stats().videoSent > 0; }));
  EXPECT_EQ(core.Stats().state, "streaming");
  room->LoseRooms("room: the publisher connection failed");
  ASSERT_TRUE(pushUntil([&] { return core.Stats().state == "degraded"; }));
  EXPECT_NE(core.Stats().lastError, "");
  ASSERT_TRUE(core.Stop().ok());
}

// Waits on real time for a condition another thread makes true.
bool WaitReal(const std::function<bool()>& pred, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(100us);
  }
  return true;
}

// Moves the clock 1 ms at a time until pred holds. Before each step the
// write tasks that are due have run and `sleepers` of them sleep on the clock
// again (or pred already holds); returns the clock's time at which pred held.
PacingClock::TimePoint StepUntil(ManualPacingClock& clock, size_t sleepers, const std::function<bool()>& pred) {
  // An upper bound in the clock's own time. If pred never holds, the time returned is too late,
  // and the caller's check of the interval fails instead of the loop running on.
  auto end = clock.Now() + 2s;
  for (;;) {
    // The clock may move only when nothing is due and enough tasks are asleep on it again. Moving
    // it earlier would skip past a task that has not yet set its next wake-up, and the measured
    // times would vary from run to run.
    EXPECT_TRUE(WaitReal([&] { return pred() || (clock.DueSleepers() == 0 && clock.FutureSleepers() >= sleepers); }));
    if (pred() || clock.Now() >= end) return clock.Now();
    clock.Advance(1ms);
  }
}

// Rounds towards zero, but the clock moves in whole milliseconds here, so nothing is lost.
int64_t MsBetween(PacingClock::TimePoint a, PacingClock::TimePoint b) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count();
}

TEST(RoomTransport, DropsDuplicatesRetimesAudioAndNeedsAnAudioTrack) {
  auto room = std::make_shared<room::RecordingRoomClient>(room::RecordingRoomClient::Options{"", true});
  DesktopSenderLiveKitRoomTransport transport({room, nullptr,
                                               [](const std::string&, const std::string&, const std::function<void()>& sent) {
                                                 sent();
                                                 return base::Result<PreflightAnswer>(PreflightAnswer{200, ""});
                                               }});
  EXPECT_TRUE(transport.Stop().ok());  // never started: nothing to wait for
  auto cfg = DesktopSenderConfigFromBootstrap(ValidBootstrap());
  // Before Start a send is an error, and so is a second Start while running; the checks pin both
  // messages.
  EXPECT_EQ(transport.SendVideo({}, Unit(1, true, 10)).message(), "livekit-room transport is not started");
  ASSERT_TRUE(transport.Start(base::Context::Background(), cfg->transportConfig).ok());
  EXPECT_EQ(transport.Start(base::Context::Background(), cfg->transportConfig).message(),
            "livekit-room transport is already started");
  EXPECT_TRUE(transport.SendVideo({}, Unit(1000, true, 10)).ok());
  EXPECT_TRUE(transport.SendVideo({}, Unit(1000, false, 10)).ok());  // duplicate: dropped, no error
  EXPECT_EQ(transport.Stats().videoDropped, 1u);
  EncodedAudioUnit a;
  a.payload = {1, 2};
  // This configuration has no audio, so there is no track to write to. The packet is reported as
  // an error and also counted as dropped.
  EXPECT_EQ(transport.SendAudio({}, a).message(), "livekit-room transport local audio track is not ready");
  EXPECT_EQ(transport.Stats().audioDropped, 1u);
  // Video primes alone (no audio track) and the two units are written.
  for (int i = 0; i < 500 && transport.Stats().videoSent < 1; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(transport.Stats().videoSent, 1u);
  // The publish policy of the baseline allows "medium" alone.
  EXPECT_EQ(transport.UpdateProfile({}, "high").message(), "requested profile is not allowed");
  ASSERT_TRUE(transport.Stop().ok());
  EXPECT_EQ(transport.Stats().state, "idle");

  // With audio: a packet with the same timestamp as the one before, or an
  // earlier one, is moved to 20 ms after it and played there.
  auto b = ValidBootstrap();
  b.includeAudio = true;
  auto withAudio = DesktopSenderConfigFromBootstrap(b);
  // Declared before the transport that keeps its address, so it is destroyed after it.
  ManualPacingClock clock;
  DesktopSenderLiveKitRoomTransport::Options options{
      room, nullptr, [](const std::string&, const std::string&, const std::function<void()>& sent) {
        sent();
        return base::Result<PreflightAnswer>(PreflightAnswer{200, ""});
      }};
  options.clock = &clock;
  DesktopSenderLiveKitRoomTransport t2(options);
  ASSERT_TRUE(t2.Start(base::Context::Background(), withAudio->transportConfig).ok());
  a.durationNs = 20'000'000;
  // The capture times are 1000, 1000 and 995 ms. Each late one goes 20 ms after the packet before
  // it, which gives 1000, 1020 and 1040.
  for (auto [seq, ts] : {std::pair<uint64_t, int64_t>{1, 1'000'000'000}, {2, 1'000'000'000}, {3, 995'000'000}}) {
    a.seq = seq;
    a.timestampNs = ts;
    EXPECT_TRUE(t2.SendAudio({}, a).ok());
  }
  // The returned function outlives this call, so n is captured by value; a reference to the
  // parameter would dangle.
  auto sent = [&](uint64_t n) { return [&, n] { return t2.Stats().audioSent >= n; }; };
  auto first = StepUntil(clock, 1, sent(1));
  auto second = StepUntil(clock, 1, sent(2));
  auto third = StepUntil(clock, 1, sent(3));
  EXPECT_EQ(MsBetween(first, second), 20);
  EXPECT_EQ(MsBetween(second, third), 20);
  EXPECT_EQ(t2.Stats().audioSent, 3u);
  // Packets with a bad timestamp are moved, not thrown away.
  EXPECT_EQ(t2.Stats().audioDropped, 0u);
  ASSERT_TRUE(t2.Stop().ok());
}

// The room refuses one line: the sender goes on with the other alone, the
// units of the refused one are not sent (dropped, never written, and no
// cause to degrade the sender), and the statistics name the refused track.
// With nothing left to send the start fails, naming what was refused.
TEST(RoomTransport, ARefusedLineLeavesTheOtherGoing) {
  using room::TrackSource;
  auto preflight = [](const std::string&, const std::string&, const std::function<void()>& sent) {
    sent();
    return base::Result<PreflightAnswer>(PreflightAnswer{200, ""});
  };
  // Builds the exact message expected for a refused track, used below for the statistics as well
  // as for the start errors.
  auto refusal = [](const char* kind, const char* track) {
    return std::string("room: the ") + kind + " track \"" + track + "\" was refused by the room";
  };
  const std::string videoRefused = refusal("video", kVideoTrackName), audioRefused = refusal("audio", kAudioTrackName);
  auto b = ValidBootstrap();
  b.includeAudio = true;
  auto cfg = DesktopSenderConfigFromBootstrap(b);
  // Runs the same traffic twice, with the video line refused first and then the audio line, so the
  // expectations below swap sides.
  for (TrackSource refused : {TrackSource::kScreenShare, TrackSource::kScreenShareAudio}) {
    const bool video = refused == TrackSource::kScreenShare;
    SCOPED_TRACE(video ? "video refused" : "audio refused");
    auto recording = std::make_shared<room::RecordingRoomClient>(room::RecordingRoomClient::Options{"", true});
    // The wrapper refuses the listed source and passes the other on to the recording room, whose
    // list of tracks therefore shows what was really published.
    auto client = std::make_shared<room::testing::ChoosyRoomClient>(recording, std::set<TrackSource>{refused});
    auto transport = std::make_shared<DesktopSenderLiveKitRoomTransport>(
        DesktopSenderLiveKitRoomTransport::Options{client, nullptr, preflight});
    DesktopSenderCore core(transport, NoLog());
    ASSERT_TRUE(core.Start(base::Context::Background(), *cfg).ok());
    EncodedAudioUnit a;
    a.payload = {1, 2};
    int64_t ts = 1'000'000'000;
    for (int i = 1; i <= 8; ++i) {
      a.seq = uint64_t(i);
      a.timestampNs = ts + 20'000'000 * i;
      // Taken either way: a refused line's chunks are dropped, not failed.
      EXPECT_TRUE(core.PushAudio(a));
      // One at a time, so that none is thinned out in the sender's queue.
      EXPECT_TRUE(core.PushVideo(Unit(ts + 33'333'333 * i, true, 10)));
      // Sent and dropped are added together because a refused video line turns each unit into a
      // drop.
      ASSERT_TRUE(WaitFor([&] { return core.Stats().videoSent + core.Stats().videoDropped == uint64_t(i); }));
    }
    // The transport writes on its own tasks, so its totals are awaited before the final numbers
    // are compared.
    ASSERT_TRUE(WaitFor([&] {
      auto t = transport->Stats();
      return video ? t.audioSent == 8 && t.videoDropped == 8 : t.videoSent == 8 && t.audioDropped == 8;
    }));
    auto stats = core.Stats();
    EXPECT_EQ(stats.videoSent, video ? 0u : 8u);
    EXPECT_EQ(stats.audioSent, video ? 8u : 0u);
    EXPECT_NE(stats.state, "degraded");
    EXPECT_EQ(stats.videoRefused, video ? videoRefused : "");
    EXPECT_EQ(stats.audioRefused, video ? "" : audioRefused);
    // The refusal is still shown as the last error although the state must not be degraded.
    EXPECT_EQ(stats.lastError, video ? videoRefused : audioRefused);
    ASSERT_TRUE(core.Stop().ok());
    // The recording room must know the accepted track alone, holding all eight units.
    auto tracks = recording->Tracks();
    ASSERT_EQ(tracks.size(), 1u);
    EXPECT_EQ(tracks[0].name, video ? kAudioTrackName : kVideoTrackName);
    EXPECT_EQ(tracks[0].samples, 8u);
  }

  auto recording = std::make_shared<room::RecordingRoomClient>(room::RecordingRoomClient::Options{"", false});
  auto refusing = [&](std::set<TrackSource> refused) {
    return std::make_shared<room::testing::ChoosyRoomClient>(recording, std::move(refused));
  };
  // No audio is asked for in this configuration, so refusing the video leaves nothing to send.
  auto videoOnly = DesktopSenderConfigFromBootstrap(ValidBootstrap());
  DesktopSenderLiveKitRoomTransport silent({refusing({TrackSource::kScreenShare}), nullptr, preflight});
  auto err = silent.Start(base::Context::Background(), videoOnly->transportConfig);
  EXPECT_EQ(err.message(), videoRefused);
  EXPECT_TRUE(err.Is(room::ErrTrackRefused()));
  DesktopSenderLiveKitRoomTransport neither(
      {refusing({TrackSource::kScreenShare, TrackSource::kScreenShareAudio}), nullptr, preflight});
  err = neither.Start(base::Context::Background(), cfg->transportConfig);
  // Both refusals are joined into one message, video first. The combined error must still be
  // recognised as a refusal by Is, so callers need not read its text.
  EXPECT_EQ(err.message(), videoRefused + "; " + audioRefused);
  EXPECT_TRUE(err.Is(room::ErrTrackRefused()));
}

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  // The search goes on one character after the last hit, so overlapping matches would be counted
  // too.
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(RoomTransport, PreflightLogsTheRedactedWebsocketURLAndEndedTasksAreJoined) {
  base::TempDir dir("desktopsender");
  ASSERT_FALSE(dir.path().empty());
  const std::string logPath = base::JoinPath(dir.path(), "capture.log");
  base::MapEnv env;
  ASSERT_TRUE(env.Set(capturelog::kLogPathEnv, logPath).ok());
  base::FakeClock clock;
  capturelog::Writer log(env, clock);
  // Opens the file afresh on each call, because the transport may be adding lines in the meantime.
  auto readLog = [&] {
    std::ifstream in(logPath);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  auto room = std::make_shared<room::RecordingRoomClient>(room::RecordingRoomClient::Options{"", false});
  // Guards the list of URLs, which the preflight fills from another thread. Both are declared
  // before the transport, so they are still there while it shuts down.
  std::mutex mu;
  std::vector<std::string> asked;
  DesktopSenderLiveKitRoomTransport transport(
      {room, &log, [&](const std::string& url, const std::string&, const std::function<void()>& sent) {
         sent();
         std::lock_guard lock(mu);
         asked.push_back(url);
         // A refusal by the server is logged but does not fail the start, as the loop below
         // requires.
         return base::Result<PreflightAnswer>(PreflightAnswer{401, "bad"});
       }});
  auto b = ValidBootstrap();
  // The scheme and the token both differ from the logged form: https becomes wss, and the value of
  // access_token is masked.
  b.ingestUrl = "https://127.0.0.1:1/room?access_token=secret-tok";
  auto cfg = DesktopSenderConfigFromBootstrap(b);
  const std::string line =
      "phase=preflight url=wss://127.0.0.1:1/room?access_token=REDACTED status=401 body=\"bad\"";
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(transport.Start(base::Context::Background(), cfg->transportConfig).ok());
    ASSERT_TRUE(transport.Stop().ok());
  }
  // A preflight may still be running when Stop returns, so the five lines, one for each start, are
  // waited for.
  ASSERT_TRUE(WaitReal([&] { return Count(readLog(), line) == 5; })) << readLog();
  EXPECT_EQ(readLog().find("secret-tok"), std::string::npos);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(asked.front(), b.ingestUrl);  // the request itself uses the URL as given
  }
  // Once the earlier preflights have ended, a start keeps only its own.
  bool pruned = false;
  // Each round starts one more preflight, so at best one is kept. Up to 200 rounds with pauses of
  // 5 ms give the earlier ones time to end and be joined by a later start.
  for (int i = 0; i < 200 && !pruned; ++i) {
    ASSERT_TRUE(transport.Start(base::Context::Background(), cfg->transportConfig).ok());
    ASSERT_TRUE(transport.Stop().ok());
    pruned = transport.KeptPreflightTasks() <= 1;
    if (!pruned) std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(pruned) << transport.KeptPreflightTasks();
}

TEST(RoomTransport, PacesWritesOnOneClockSharedByVideoAndAudio) {
  ManualPacingClock clock;
  auto room = std::make_shared<room::RecordingRoomClient>(room::RecordingRoomClient::Options{"", false});
  DesktopSenderLiveKitRoomTransport::Options options{
      room, nullptr,
      [](const std::string&, const std::string&, const std::function<void()>& sent) {
        sent();
        return base::Result<PreflightAnswer>(PreflightAnswer{200, ""});
      }};
  options.clock = &clock;
  DesktopSenderLiveKitRoomTransport transport(options);
  auto b = ValidBootstrap();
  b.includeAudio = true;
  auto cfg = DesktopSenderConfigFromBootstrap(b);
  ASSERT_TRUE(transport.Start(base::Context::Background(), cfg->transportConfig).ok());

  // In nanoseconds: a frame lasts about 33.3 ms and an audio packet 20 ms. Four frames and six
  // packets therefore both span 100 ms from first to last.
  constexpr int64_t kBase = 1000000000, kFrame = 33333333, kPacket = 20000000;
  // A failed ASSERT inside a lambda leaves the lambda and not the test, so the test would carry on
  // after it.
  auto sendVideo = [&](int64_t ts) {
    auto u = Unit(ts, true, 10);
    u.durationNs = kFrame;
    ASSERT_TRUE(transport.SendVideo({}, std::move(u)).ok());
  };
  // The manual clock stands still while the units are sent, so this is also the time at which both
  // queues were filled.
  const auto t0 = clock.Now();
  for (int i = 0; i < 4; ++i) sendVideo(kBase + i * kFrame);
  for (int i = 0; i < 6; ++i) {
    EncodedAudioUnit a;
    a.seq = uint64_t(i + 1);
    a.timestampNs = kBase + i * kPacket;
    a.durationNs = kPacket;
    a.payload = {1, 2, 3};
    ASSERT_TRUE(transport.SendAudio({}, std::move(a)).ok());
  }
  // Takes a pointer to the counter's member, so one helper serves video and audio. Counter and n
  // are captured by value since the returned function is used after this call ends.
  auto sent = [&](uint64_t DesktopTransportStats::*counter, uint64_t n) {
    return [&, counter, n] { return transport.Stats().*counter >= n; };
  };

  // Both queues prime, then the shared start comes 70 ms later; audio plays 35 ms behind video.
  auto firstVideo = StepUntil(clock, 2, sent(&DesktopTransportStats::videoSent, 1));
  auto firstAudio = StepUntil(clock, 2, sent(&DesktopTransportStats::audioSent, 1));
  EXPECT_GE(MsBetween(t0, firstVideo), 70);
  EXPECT_LE(MsBetween(t0, firstVideo), 76);  // priming may take one 5 ms poll
  EXPECT_EQ(MsBetween(firstVideo, firstAudio), 35);
  // The later units follow their timestamps on that clock.
  auto fourthVideo = StepUntil(clock, 2, sent(&DesktopTransportStats::videoSent, 4));
  // Three frames last 99.999999 ms, and the first whole step that reaches this is 100.
  EXPECT_EQ(MsBetween(firstVideo, fourthVideo), 100);
  // The video queue has run dry by now, so only the audio task can be counted on to sleep on the
  // clock.
  auto lastAudio = StepUntil(clock, 1, sent(&DesktopTransportStats::audioSent, 6));
  EXPECT_EQ(MsBetween(firstAudio, lastAudio), 100);

  // After a stall the next units are due far ahead: the clock re-anchors and
  // the first of them goes at once, the next one frame after the new start.
  for (int i = 0; i < 4; ++i) sendVideo(kBase + 2000000000 + i * kFrame);
  auto refilled = clock.Now();
  auto fifthVideo = StepUntil(clock, 1, sent(&DesktopTransportStats::videoSent, 5));
  EXPECT_LE(MsBetween(refilled, fifthVideo), 5);
  auto sixthVideo = StepUntil(clock, 1, sent(&DesktopTransportStats::videoSent, 6));
  EXPECT_EQ(MsBetween(fifthVideo, sixthVideo), 70 + 34);  // the first whole step at or after 103.3 ms
  // Starting the clock anew must not cost a unit: all the frames sent so far were either written
  // or are still waiting.
  EXPECT_EQ(transport.Stats().videoDropped, 0u);
  ASSERT_TRUE(transport.Stop().ok());
}

}  // namespace
}  // namespace velmora::capture::desktopsender
