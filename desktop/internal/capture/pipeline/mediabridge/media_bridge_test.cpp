/*
 * Tests the bridge through its public calls: how many samples a queue keeps, what the statistics
 * and JSON hold, which sample a reader gets, how a wait ends and what reaches the capture log. The
 * fixture joins a bridge to a settable clock, a map-backed environment and a counter of waits, so
 * a test can be sure a reader thread is about to block before it pushes or cancels. The Push
 * helper stores the timestamp in the payload too, which lets a sample be matched with its bytes.
 * The last test builds its own bridge, with a log clock that probes the bridge's lock.
 */
#include "internal/capture/pipeline/mediabridge/media_bridge.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include "internal/base/env.h"
#include "internal/base/file.h"
#include "internal/base/temp_dir.h"

namespace velmora::capture::mediabridge {
namespace {

using namespace std::chrono_literals;
using ::testing::ContainsRegex;

const std::string kHandle = "windows-runtime:s1";
const base::Time kStart = base::Time{std::chrono::sys_days{std::chrono::year{2024} / 5 / 6} + 7h};

// Makes an eight-byte payload that carries the value itself; the byte counts of 8 in the expected
// JSON and log lines come from here.
Payload Bytes(int64_t value) {
  auto out = std::make_shared<std::vector<uint8_t>>(sizeof value);
  std::memcpy(out->data(), &value, sizeof value);
  return out;
}

// Reads back what Bytes stored. A null payload or one of another size gives 0, so tests that
// compare values use numbers other than 0 where a mismatch must show.
int64_t ValueOf(const Payload& p) {
  int64_t v = 0;
  if (p && p->size() == sizeof v) std::memcpy(&v, p->data(), sizeof v);
  return v;
}

// Counts readers going to wait, so tests can wait for a blocked reader.
class WaitCounter {
 public:
  // Runs under the bridge's lock, so it touches nothing but its own mutex and counter and never
  // calls the bridge.
  void Hit() {
    {
      std::lock_guard lock(mu_);
      ++waits_;
    }
    cv_.notify_all();
  }
  // The count is never reset, so n covers all waits since the fixture was built: a second wait of
  // the same reader is awaited with 2. A wait that happened before this call counts as well.
  void AwaitAtLeast(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return waits_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int waits_ = 0;
};

class MediaBridgeTest : public ::testing::Test {
 protected:
  base::FakeClock clock_{kStart};
  base::MapEnv env_;
  capturelog::Writer log_{env_, clock_};
  WaitCounter waits_;
  // Declared last because it refers to the clock, the log and the counter above; they are built
  // before it and destroyed after it.
  NativeMediaBridge bridge_{{.clock = &clock_, .log = &log_, .onReaderWait = [this](auto&, auto&) { waits_.Hit(); }}};

  // The timestamp doubles as the payload's content. Video goes in as H.264, so it builds up a
  // backlog instead of replacing the frame before.
  void Push(const std::string& handle, const std::string& kind, int64_t ts) {
    const bool audio = kind == kKindAudio;
    bridge_.PushFrame(handle, kind, ts, audio ? 0 : 1280, audio ? 0 : 720, 0, audio ? 48000 : 0, audio ? 2 : 0,
                      audio ? "audio/opus" : "video/h264", Bytes(ts));
  }
};

TEST_F(MediaBridgeTest, QueuesKeepTheirNewest) {
  // Encoded video keeps a backlog of its newest units; raw video only its newest frame.
  for (int ts = 1; ts <= int(kEncodedVideoQueueLimit) + 2; ++ts) Push(kHandle, kKindVideo, ts);
  // Eighteen units were pushed into room for sixteen, so 3 to 18 remain.
  EXPECT_EQ(bridge_.QueueDepth(kHandle, kKindVideo), int(kEncodedVideoQueueLimit));
  EXPECT_EQ(bridge_.NextSampleSnapshot(kHandle, kKindVideo, 0)->timestamp, int(kEncodedVideoQueueLimit) + 2);
  // The first raw frame empties the whole H.264 backlog and the second replaces the first, which
  // takes the depth from 16 to 1.
  bridge_.PushFrame(kHandle, kKindVideo, 100, 2, 2, 8, 0, 0, "bgra", Bytes(100));
  bridge_.PushFrame(kHandle, kKindVideo, 101, 2, 2, 8, 0, 0, "bgra", Bytes(101));
  EXPECT_EQ(bridge_.QueueDepth(kHandle, kKindVideo), 1);
  EXPECT_EQ(bridge_.NextSampleSnapshot(kHandle, kKindVideo, 0)->timestamp, 101);

  // Six packets into a limit of four leave 3 to 6.
  for (int ts = 1; ts <= 6; ++ts) Push(kHandle, kKindAudio, ts);
  EXPECT_EQ(bridge_.QueueDepth(kHandle, kKindAudio), 4);
  auto newest = bridge_.NextSampleSnapshot(kHandle, kKindAudio, 0);
  ASSERT_TRUE(newest);
  EXPECT_EQ(newest->timestamp, 6);
  EXPECT_EQ(ValueOf(newest->payload), 6);
  // The reader already has the newest packet, so the snapshot is empty although the queue still
  // holds four.
  EXPECT_FALSE(bridge_.NextSampleSnapshot(kHandle, kKindAudio, newest->sequence));
  EXPECT_EQ(bridge_.LatestSample(kHandle, kKindAudio)->sequence, newest->sequence);
  EXPECT_EQ(bridge_.QueueDepth(kHandle, kKindAudio), 4) << "readers remove nothing";

  // Other kinds keep one sample, under their own key.
  bridge_.PushFrame(kHandle, "raw", 1, 2, 2, 8, 0, 0, "bgra", Bytes(1));
  bridge_.PushFrame(kHandle, "raw", 2, 2, 2, 8, 0, 0, "bgra", Bytes(2));
  EXPECT_EQ(bridge_.QueueDepth(kHandle, "raw"), 1);
  // A null payload is accepted and counts as zero bytes; the empty kind uses the handle's own
  // queue.
  bridge_.PushFrame(kHandle, "", 3, 0, 0, 0, 0, 0, "x", nullptr);
  EXPECT_EQ(bridge_.LatestSample(kHandle, "")->byteLength, 0);

  EXPECT_EQ(bridge_.ClearQueue(kHandle, "missing"), 0);
  EXPECT_EQ(bridge_.ClearQueue(kHandle, kKindAudio), 4);
  // The queue still exists after the first clear but is empty, which gives the same 0 as a queue
  // that was never made.
  EXPECT_EQ(bridge_.ClearQueue(kHandle, kKindAudio), 0);
  EXPECT_FALSE(bridge_.LatestSample(kHandle, kKindAudio));
  EXPECT_EQ(QueueKey("h", ""), "h");
  EXPECT_EQ(QueueKey("h", "video"), "h::video");
}

TEST_F(MediaBridgeTest, PayloadIsSharedNotCopied) {
  Payload p = Bytes(42);
  bridge_.PushFrame(kHandle, kKindVideo, 1, 1, 1, 0, 0, 0, "video/h264", p);
  // Comparing addresses shows that push and read pass the same buffer along; equal contents would
  // not prove it.
  EXPECT_EQ(bridge_.LatestSample(kHandle, kKindVideo)->payload.get(), p.get());
}

TEST_F(MediaBridgeTest, StatisticsFollowPushesAndRegistration) {
  // Asking for an unknown handle gives default statistics.
  EXPECT_EQ(bridge_.StatsSnapshot(kHandle), NativeProducerRuntimeStats{});
  Push(kHandle, kKindVideo, 1);
  clock_.Advance(1500ms);
  Push(kHandle, kKindAudio, 1);
  Push(kHandle, kKindAudio, 2);
  // The kind is neither audio nor video, yet it counts as video: it brings the video count to 2,
  // and its format, size and stride replace those of the H.264 push.
  bridge_.PushFrame(kHandle, "raw", 1, 640, 360, 2560, 0, 0, "bgra", Bytes(1));

  bridge_.Register(kHandle);  // keeps what the pushes counted
  NativeProducerRuntimeStats s = bridge_.StatsSnapshot(kHandle);
  EXPECT_TRUE(s.runtimeReady);
  EXPECT_EQ(s.observedVideoFrames, 2);
  EXPECT_EQ(s.observedAudioFrames, 2);
  EXPECT_EQ(s.lastVideoFormat, "bgra");
  EXPECT_EQ(s.lastVideoWidth, 640);
  EXPECT_EQ(s.lastVideoHeight, 360);
  EXPECT_EQ(s.lastVideoStride, 2560);
  EXPECT_EQ(s.lastAudioFormat, "audio/opus");
  // The clock moved 1500 ms past the start before the audio pushes, and trailing zeros of the
  // fraction are dropped.
  EXPECT_EQ(s.lastAudioSampleAt, "2024-05-06T07:00:01.5Z");
  // The whole text is compared, so a field that is added, renamed or moved in the record shows up
  // here, empty ones included.
  EXPECT_EQ(base::WriteJson(ToJson(s)),
            R"({"runtimeReady":true,"observedVideoFrames":2,"observedAudioFrames":2,"videoProducerBackend":"",)"
            R"("audioProducerBackend":"","videoProducerState":"","audioProducerState":"",)"
            R"("lastVideoSampleAt":"2024-05-06T07:00:01.5Z","lastAudioSampleAt":"2024-05-06T07:00:01.5Z",)"
            R"("lastVideoFormat":"bgra","lastAudioFormat":"audio/opus","lastVideoWidth":640,"lastVideoHeight":360,)"
            R"("lastVideoStride":2560,"backendLastError":"","debugVideoGeometry":"","debugAudioPath":""})");
  // The sample's JSON has no sequence and no payload bytes, only their length. The voice level and
  // flag, which this push left at their defaults, do not appear either.
  EXPECT_EQ(base::WriteJson(ToJson(*bridge_.LatestSample(kHandle, kKindAudio))),
            R"({"kind":"audio","timestamp":2,"width":0,"height":0,"stride":0,"sampleRate":48000,"channels":2,)"
            R"("format":"audio/opus","byteLength":8,"observedAt":"2024-05-06T07:00:01.5Z"})");

  bridge_.Unregister(kHandle);
  EXPECT_EQ(bridge_.StatsSnapshot(kHandle), NativeProducerRuntimeStats{});
  EXPECT_EQ(bridge_.QueueDepth(kHandle, kKindAudio), 0);

  bridge_.Register("windows-runtime:fresh");
  // Registration alone marks the runtime ready, before anything has been pushed.
  EXPECT_TRUE(bridge_.StatsSnapshot("windows-runtime:fresh").runtimeReady);
  EXPECT_EQ(bridge_.StatsSnapshot("windows-runtime:fresh").observedVideoFrames, 0);

  // A late push after unregistering brings the handle back.
  Push(kHandle, kKindAudio, 3);
  // The count starts again at 1, because unregistering erased the two packets counted before.
  EXPECT_EQ(bridge_.StatsSnapshot(kHandle).observedAudioFrames, 1);
}

TEST_F(MediaBridgeTest, EmptyHandleIsIgnored) {
  bridge_.Register("");
  Push("", kKindVideo, 1);
  EXPECT_EQ(bridge_.QueueDepth("", kKindVideo), 0);
  EXPECT_EQ(bridge_.ClearQueue("", kKindVideo), 0);
  // A push or a registration that had gone through would have set this flag.
  EXPECT_FALSE(bridge_.StatsSnapshot("").runtimeReady);
  EXPECT_FALSE(bridge_.LatestSample("", kKindVideo));
  // The background context is not cancelled here, so the call has to return by its own check of
  // the handle; waiting would hang the test.
  auto got = bridge_.NextSample(base::Context::Background(), "", kKindVideo, 0);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().Is(base::ErrCanceled()));
  EXPECT_EQ(got.error().message(), "context canceled");
}

// A reader that takes encoded units in turn gets every one after its last,
// oldest first, and is told when units it had not taken left the backlog.
TEST_F(MediaBridgeTest, InTurnReaderTakesEveryEncodedUnit) {
  const auto ctx = base::Context::Background();
  Push(kHandle, kKindVideo, 1);
  // Starts as true so that the loop below proves the flag is really written. The first read leaves
  // it alone, because a reader at 0 is given the newest sample without a look at what was skipped.
  bool skipped = true;
  auto first = bridge_.NextSample(ctx, kHandle, kKindVideo, 0, TakeOrder::kInTurn, &skipped);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->timestamp, 1);
  Push(kHandle, kKindVideo, 2);
  Push(kHandle, kKindVideo, 3);
  uint64_t after = first->sequence;
  for (int64_t want : {2, 3}) {
    auto got = bridge_.NextSample(ctx, kHandle, kKindVideo, after, TakeOrder::kInTurn, &skipped);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->timestamp, want);
    EXPECT_FALSE(skipped);
    after = got->sequence;
  }
  // The newest-first reader still jumps to the newest.
  EXPECT_EQ(bridge_.NextSample(ctx, kHandle, kKindVideo, first->sequence)->timestamp, 3);

  // The reader fell a whole backlog behind: it gets the oldest unit still
  // held, marked as coming after a gap.
  for (int ts = 4; ts <= 4 + int(kEncodedVideoQueueLimit); ++ts) Push(kHandle, kKindVideo, ts);
  // Units 4 to 20 make twenty pushes in all, with sequences equal to their timestamps. The queue
  // holds 5 to 20 and 4 is the newest that left it. The reader stands at 3, so it gets 5 and
  // learns that 4 was missed.
  auto late = bridge_.NextSample(ctx, kHandle, kKindVideo, after, TakeOrder::kInTurn, &skipped);
  ASSERT_TRUE(late.ok());
  EXPECT_EQ(late->timestamp, 5);
  EXPECT_TRUE(skipped);
  // The reader now stands at 5, past the last evicted unit, so the flag goes back to false.
  auto next = bridge_.NextSample(ctx, kHandle, kKindVideo, late->sequence, TakeOrder::kInTurn, &skipped);
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(next->timestamp, 6);
  EXPECT_FALSE(skipped);
}

TEST_F(MediaBridgeTest, ReaderWaitsForANewerSampleOfItsOwnQueue) {
  Push(kHandle, kKindVideo, 1);
  const uint64_t have = bridge_.LatestSample(kHandle, kKindVideo)->sequence;

  // An error to begin with, so a reader that never stored its result fails the check after the
  // join.
  base::Result<NativeMediaSample> got = base::Error::New("not run");
  std::thread reader([&] { got = bridge_.NextSample(base::Context::Background(), kHandle, kKindVideo, have); });
  // The counter is hit while the reader holds the bridge's lock, and logging is off here, so the
  // lock is let go only inside the wait. The push that follows therefore meets a reader that is
  // already waiting.
  waits_.AwaitAtLeast(1);
  Push("windows-runtime:other", kKindVideo, 7);  // wakes it; nothing newer, so it waits again
  waits_.AwaitAtLeast(2);
  Push(kHandle, kKindVideo, 2);
  reader.join();
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->timestamp, 2);
  EXPECT_GT(got->sequence, have);
}

TEST_F(MediaBridgeTest, EndingContextEndsTheWait) {
  {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    base::Result<NativeMediaSample> got = base::Error::New("not run");
    // The init-capture gives the thread its own copy of the context under the same name.
    std::thread reader([&, ctx = ctx] { got = bridge_.NextSample(ctx, kHandle, kKindAudio, 0); });
    waits_.AwaitAtLeast(1);
    cancel();
    reader.join();
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(got.error().SameAs(base::ErrCanceled()));
    // The context has already ended and the queue is empty, so this call returns without waiting
    // and needs no second thread.
    EXPECT_TRUE(bridge_.NextSample(ctx, kHandle, kKindAudio, 0).error().SameAs(base::ErrCanceled()));
  }
  {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 5ms);
    // Nothing is pushed and nobody cancels, so only the deadline can end this wait.
    auto got = bridge_.NextSample(ctx, kHandle, kKindAudio, 0);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(got.error().SameAs(base::ErrDeadlineExceeded()));
    EXPECT_EQ(got.error().message(), "context deadline exceeded");
    cancel();
  }
  {
    // A sample that is already there wins over an ended context.
    Push(kHandle, kKindAudio, 9);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel();
    auto got = bridge_.NextSample(ctx, kHandle, kKindAudio, 0);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->timestamp, 9);
  }
}

TEST_F(MediaBridgeTest, ClockSteppingBackwardsDoesNotFreezeReaders) {
  Push(kHandle, kKindAudio, 1);
  NativeMediaSample first = *bridge_.NextSampleSnapshot(kHandle, kKindAudio, 0);

  // Sets the clock back by an hour, so the next packet is stamped earlier than the one before it.
  // Readers compare sequences and not stamps, so it still counts as newer.
  clock_.Set(kStart - 1h);
  Push(kHandle, kKindAudio, 2);
  auto second = bridge_.NextSampleSnapshot(kHandle, kKindAudio, first.sequence);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->timestamp, 2);
  EXPECT_LT(second->observedAt, first.observedAt);

  // A waiting reader is woken by a push stamped still earlier.
  base::Result<NativeMediaSample> got = base::Error::New("not run");
  std::thread reader(
      [&] { got = bridge_.NextSample(base::Context::Background(), kHandle, kKindAudio, second->sequence); });
  waits_.AwaitAtLeast(1);
  clock_.Set(kStart - 2h);
  Push(kHandle, kKindAudio, 3);
  reader.join();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->timestamp, 3);
}

TEST_F(MediaBridgeTest, ConcurrentWritersAndReaders) {
  constexpr int kWriters = 3;
  constexpr int kPerWriter = 2000;
  constexpr int64_t kFinal = -1;
  const std::vector<std::string> kinds = {kKindVideo, kKindAudio};
  bridge_.Register(kHandle);

  struct ReaderResult {
    int received = 0;
    std::string fault;
  };
  // Four readers share two kinds by index: 0 and 2 read video, 1 and 3 read audio. Each writes
  // only its own result, which is read after the join.
  std::vector<ReaderResult> results(4);
  std::vector<std::thread> readers;
  for (size_t r = 0; r < results.size(); ++r) {
    readers.emplace_back([&, r] {
      const std::string& kind = kinds[r % kinds.size()];
      uint64_t last = 0;
      // Starts below 0 so that a writer's first sample, index 0, passes as new.
      std::vector<int64_t> lastPerWriter(kWriters, -1);
      for (;;) {
        auto got = bridge_.NextSample(base::Context::Background(), kHandle, kind, last);
        if (!got.ok()) {
          results[r].fault = got.error().message();
          return;
        }
        // A reader may miss samples, since it takes the newest each time, but it must never get
        // one twice or go back.
        if (got->sequence <= last) results[r].fault = "sequence went backwards";
        if (got->kind != kind) results[r].fault = "wrong queue";
        if (ValueOf(got->payload) != got->timestamp) results[r].fault = "payload does not match";
        last = got->sequence;
        ++results[r].received;
        // Checked before the timestamp is split: -1 would give writer 0 and index -1, which the
        // order check below reports as old.
        if (got->timestamp == kFinal) return;
        // Undoes the writers' packing: 2'000'017 is sample 17 of writer 2.
        const int64_t writer = got->timestamp / 1'000'000;
        const int64_t index = got->timestamp % 1'000'000;
        // Writers interleave freely, but each one pushes its own samples in order, so the index
        // seen from one writer must rise.
        if (index <= lastPerWriter[size_t(writer)]) results[r].fault = "same or older sample again";
        lastPerWriter[size_t(writer)] = index;
      }
    });
  }

  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kPerWriter; ++i) {
        const int64_t ts = int64_t(w) * 1'000'000 + i;
        for (const std::string& kind : kinds) {
          const bool audio = kind == kKindAudio;
          // The format is not H.264, so the video queue keeps one frame here, and the depth
          // checked at the end is 1.
          bridge_.PushFrame(kHandle, kind, ts, 1280, 720, 0, audio ? 48000 : 0, audio ? 2 : 0, "x", Bytes(ts));
        }
      }
    });
  }
  // Readers of other operations run alongside.
  std::thread poller([&] {
    for (int i = 0; i < 2000; ++i) {
      (void)bridge_.StatsSnapshot(kHandle);
      (void)bridge_.QueueDepth(kHandle, kKindAudio);
      (void)bridge_.LatestSample(kHandle, kKindVideo);
    }
  });
  // The writers must be done before the final samples go in. Otherwise a later push could take the
  // place of the final one as the newest, and a reader that never saw it would wait forever.
  for (auto& t : writers) t.join();
  poller.join();
  for (const std::string& kind : kinds) {
    bridge_.PushFrame(kHandle, kind, kFinal, 0, 0, 0, 0, 0, "x", Bytes(kFinal));
  }
  for (auto& t : readers) t.join();

  for (const ReaderResult& r : results) {
    EXPECT_EQ(r.fault, "");
    // The final sample alone guarantees one; how many more a reader catches depends on the
    // scheduling.
    EXPECT_GE(r.received, 1);
  }
  EXPECT_EQ(bridge_.QueueDepth(kHandle, kKindAudio), 4);
  EXPECT_EQ(bridge_.QueueDepth(kHandle, kKindVideo), 1);
  NativeProducerRuntimeStats s = bridge_.StatsSnapshot(kHandle);
  // Three writers with 2000 samples each and the final one make 6001 per kind, counted whether or
  // not a reader took them.
  EXPECT_EQ(s.observedAudioFrames, kWriters * kPerWriter + 1);
  EXPECT_EQ(s.observedVideoFrames, kWriters * kPerWriter + 1);
}

TEST_F(MediaBridgeTest, CaptureLogLines) {
  base::TempDir dir("mediabridge");
  ASSERT_FALSE(dir.path().empty());
  const std::string path = base::JoinPath(dir.path(), "capture.log");
  // The bridge and its log already exist at this point; the switch is read at each call, so
  // setting it now turns the lines on.
  ASSERT_TRUE(env_.Set(capturelog::kLogPathEnv, path).ok());

  auto idr = std::make_shared<std::vector<uint8_t>>(std::vector<uint8_t>{0, 0, 0, 1, 0x65, 0x88, 0x84, 0x00});
  bridge_.PushFrame(kHandle, kKindVideo, 1, 1280, 720, 0, 0, 0, "video/h264", idr);
  // Not the first push and it holds an IDR, so it adds its submit line and no stream details.
  bridge_.PushFrame(kHandle, kKindVideo, 2, 1280, 720, 0, 0, 0, "video/h264", idr);
  // Encoded units are kept; a raw frame replaces what the queue held.
  (void)bridge_.ClearQueue(kHandle, kKindVideo);
  // The queue was just cleared, so this frame replaces nothing; the next one does and adds both
  // replacement lines.
  bridge_.PushFrame("windows-runtime:s1", kKindVideo, 3, 2, 2, 8, 0, 0, "bgra", Bytes(3));
  bridge_.PushFrame("windows-runtime:s1", kKindVideo, 4, 2, 2, 8, 0, 0, "bgra", Bytes(4));
  Push(kHandle, kKindAudio, 1);
  ASSERT_TRUE(bridge_.NextSample(base::Context::Background(), kHandle, kKindAudio, 0).ok());

  auto text = base::ReadFile(path);
  ASSERT_TRUE(text.ok());
  const char* kLines[] = {
      "helper runtime first video sample pushed format=video/h264 bytes=8 size=1280x720 stride=0",
      "helper runtime encoded h264 sample bridge format=video/h264 bytes=8 size=1280x720 annexb=true avcc=false "
      "nalus=1 sps=false pps=false idr=true aud=false",
      "WINDOWS-MF-H264-PROD-MARKER-4 queue-replaced-latest handle=windows-runtime:s1 kind=video bytes=8 queueDepth=1 "
      "format=bgra",
      "VIDEO-REALTIME-MARKER latest-replaced handle=windows-runtime:s1 bytes=8 queueDepth=1 format=bgra",
      "WINDOWS-MF-H264-PROD-MARKER-4 bridge-submit-end handle=windows-runtime:s1 kind=video bytes=8 queueDepth=1 "
      "elapsedMs=[0-9]+ format=video/h264",
      "WINDOWS-AUDIO-PROD-MARKER-4 bridge-submit-end handle=windows-runtime:s1 kind=audio bytes=8 queueDepth=1 "
      "elapsedMs=[0-9]+ format=audio/opus",
      "WINDOWS-AUDIO-PROD-MARKER-4 bridge-sample-received handle=windows-runtime:s1 kind=audio bytes=8 queueDepth=1 "
      "waitMs=[0-9]+ format=audio/opus",
  };
  // The leading space and the line break pin each text to the end of a log line, and the time
  // prefix before it is left open.
  for (const char* line : kLines) EXPECT_THAT(*text, ContainsRegex(std::string(" ") + line + "\n"));
  // Only the first push of a well-formed stream is inspected into the log.
  EXPECT_THAT(*text, ::testing::Not(ContainsRegex("queue-replaced-latest[^\n]*format=video/h264")));
  // The first unit gives three lines, the second one, the first raw frame one, the second raw
  // frame three, and the audio push and the read one each, which makes ten.
  EXPECT_EQ(std::count(text->begin(), text->end(), '\n'), 10);
}

// An environment that counts how often the capture log's switch is read.
class CountingEnv : public base::MapEnv {
 public:
  // Only lookups of the log path are counted, so reads of other variables do not disturb the
  // result.
  std::optional<std::string> Lookup(const std::string& name) const override {
    if (name == capturelog::kLogPathEnv) ++reads;
    return MapEnv::Lookup(name);
  }
  mutable std::atomic<int> reads = 0;
};

// The capture log's clock, read as each line is written: it checks from
// another thread whether the bridge can be entered at that moment.
class LockProbeClock : public base::Clock {
 public:
  base::Time Now() const override {
    if (bridge != nullptr) {
      // Shared with the probe thread, because that thread may still be blocked after the timed
      // wait below gives up and this function returns.
      auto entered = std::make_shared<std::promise<void>>();
      std::future<void> done = entered->get_future();
      std::lock_guard lock(mu);
      probes.emplace_back([b = bridge, entered] {
        (void)b->QueueDepth("probe", kKindVideo);
        entered->set_value();
      });
      // If the thread that writes the line held the bridge's lock, the probe could not finish
      // while this function waits, and the timeout counts it as blocked.
      if (done.wait_for(10s) != std::future_status::ready) ++blocked;
      ++lines;
    }
    return kStart;
  }
  // Called after the bridge call has returned. Joining inside Now would deadlock if the lock were
  // held, since the probe could finish only after Now returned.
  void Join() {
    for (auto& t : probes) t.join();
    probes.clear();
  }

  // Null until the bridge exists, because the bridge needs the log, and the log this clock, to be
  // built first.
  NativeMediaBridge* bridge = nullptr;
  mutable std::mutex mu;
  mutable std::vector<std::thread> probes;
  mutable std::atomic<int> blocked = 0;
  mutable std::atomic<int> lines = 0;
};

TEST(MediaBridgeLog, LinesAreWrittenOutsideTheLockAndTheSwitchIsReadOncePerCall) {
  base::TempDir dir("mediabridge");
  ASSERT_FALSE(dir.path().empty());
  CountingEnv env;
  ASSERT_TRUE(env.Set(capturelog::kLogPathEnv, base::JoinPath(dir.path(), "capture.log")).ok());
  LockProbeClock logClock;
  capturelog::Writer log(env, logClock);
  // The bridge gets a clock of its own, so the probes come from log lines and not from the stamps
  // of pushes.
  base::FakeClock clock(kStart);
  NativeMediaBridge bridge({.clock = &clock, .log = &log});
  logClock.bridge = &bridge;

  struct Step {
    const char* name;
    std::function<void()> run;
  } steps[] = {
      {"first video push", [&] { bridge.PushFrame(kHandle, kKindVideo, 1, 2, 2, 0, 0, 0, "video/h264", Bytes(1)); }},
      {"replacing video push", [&] { bridge.PushFrame(kHandle, kKindVideo, 2, 2, 2, 0, 0, 0, "video/h264", Bytes(2)); }},
      {"audio push", [&] { bridge.PushFrame(kHandle, kKindAudio, 3, 0, 0, 0, 48000, 2, "audio/opus", Bytes(3)); }},
      {"read", [&] { ASSERT_TRUE(bridge.NextSample(base::Context::Background(), kHandle, kKindAudio, 0).ok()); }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    // Reset for each step, so the count covers a single bridge call.
    env.reads = 0;
    const int linesBefore = logClock.lines;
    step.run();
    logClock.Join();
    EXPECT_EQ(env.reads, 1);
    // At least one line was written, so the check for blocked probes has something to rest on.
    EXPECT_GT(logClock.lines, linesBefore);
    EXPECT_EQ(logClock.blocked, 0);
  }
  // A reader that waits writes its blocking-wait lines while it waits, not under the lock.
  env.reads = 0;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 120ms);
  // The queue holds units 1 and 2, far below 1 << 30, so nothing counts as newer and only the
  // timeout ends the call.
  EXPECT_FALSE(bridge.NextSample(ctx, kHandle, kKindVideo, 1u << 30).ok());
  cancel();
  logClock.Join();
  // The switch is read once when the call starts, however often its loop comes round.
  EXPECT_EQ(env.reads, 1);
  EXPECT_EQ(logClock.blocked, 0);
}

}  // namespace
}  // namespace velmora::capture::mediabridge
