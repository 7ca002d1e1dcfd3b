#include "internal/capture/pipeline/sampleprovider/sample_provider.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "internal/capture/pipeline/softwareencoder/screen_pattern.h"
#include "internal/capture/pipeline/softwareencoder/software_encoder.h"
#include "internal/room/recording_room.h"

namespace velmora::capture::sampleprovider {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

constexpr char kHandle[] = "windows-runtime:s1";

// A complete (if tiny) Annex-B access unit: SPS, PPS and an IDR slice.
Payload H264Unit() {
  return std::make_shared<const std::vector<uint8_t>>(std::vector<uint8_t>{
      0, 0, 0, 1, 0x67, 0x42, 0xc0, 0x1f, 0, 0, 0, 1, 0x68, 0xce, 0x3c, 0x80, 0, 0, 0, 1, 0x65, 0x88, 0x84, 0x00});
}

NativeMediaSample At(int64_t timestampNs, base::Time observed) {
  NativeMediaSample s;
  s.timestamp = timestampNs;
  s.observedAt = observed;
  return s;
}

TEST(SampleProvider, DurationFromTimestampsElseObservedTimesElseFallback) {
  const base::Time t0{std::chrono::seconds(1000)};
  const nanoseconds fallback = 50ms;
  struct Case {
    const char* name;
    int64_t lastTs;
    std::optional<base::Time> lastObserved;
    NativeMediaSample sample;
    nanoseconds want;
  };
  const Case cases[] = {
      {"33 ms apart", 1'000'000'000, t0, At(1'033'000'000, t0 + 40ms), 33ms},
      {"5 ms apart is still a step", 1'000'000'000, t0, At(1'005'000'000, t0 + 40ms), 5ms},
      {"2 s apart is still a step", 1'000'000'000, t0, At(3'000'000'000, t0 + 40ms), 2s},
      {"3 ms apart: observed", 1'000'000'000, t0, At(1'003'000'000, t0 + 40ms), 40ms},
      {"3 s apart: observed", 1'000'000'000, t0, At(4'000'000'000, t0 + 40ms), 40ms},
      {"observed going back: fallback", 1'000'000'000, t0, At(4'000'000'000, t0 - 1ms), fallback},
      {"first sample: fallback", 0, std::nullopt, At(1'000'000'000, t0), fallback},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SampleDurationForBridgeSample(c.lastTs, c.lastObserved, fallback, c.sample), c.want) << c.name;
  }
  EXPECT_EQ(VideoFallbackDuration(0), nanoseconds(83'333'333));
  EXPECT_EQ(VideoFallbackDuration(60), nanoseconds(16'666'666));
}

TEST(SampleProvider, BlackFrameProbe) {
  auto frame = [](int w, int h, uint8_t value, std::string format = "video/bgra8", int stride = 0) {
    NativeMediaSample s;
    s.format = std::move(format);
    s.width = w;
    s.height = h;
    s.stride = stride;
    s.payload = std::make_shared<const std::vector<uint8_t>>(size_t(w) * size_t(h) * 4, value);
    return s;
  };
  EXPECT_TRUE(RawVideoSampleLooksBlack(frame(8, 8, 0)));
  EXPECT_TRUE(RawVideoSampleLooksBlack(frame(8, 8, 4, " Video/RGBA8 ")));
  EXPECT_FALSE(RawVideoSampleLooksBlack(frame(8, 8, 5)));  // a mean of 5 per channel
  EXPECT_FALSE(RawVideoSampleLooksBlack(frame(8, 8, 0, "video/h264")));
  EXPECT_FALSE(RawVideoSampleLooksBlack(frame(8, 8, 0, "video/bgra8", 16)));  // stride below a row
  auto shortFrame = frame(8, 8, 0);
  shortFrame.height = 9;  // claims more rows than the payload holds
  EXPECT_FALSE(RawVideoSampleLooksBlack(shortFrame));
}

struct Bridge {
  std::mutex mu;
  std::condition_variable cond;
  int waits = 0;
  base::FakeClock clock{base::Time{std::chrono::seconds(1000)}};  // push times; set on the test's thread only
  std::shared_ptr<mediabridge::NativeMediaBridge> bridge;

  Bridge() {
    mediabridge::NativeMediaBridge::Options o;
    o.clock = &clock;
    o.onReaderWait = [this](const std::string&, const std::string&) {
      std::lock_guard lock(mu);
      waits++;
      cond.notify_all();
    };
    bridge = std::make_shared<mediabridge::NativeMediaBridge>(o);
  }
  void WaitForReaders(int n) {
    std::unique_lock lock(mu);
    cond.wait(lock, [&] { return waits >= n; });
  }
  void Push(const std::string& kind, const std::string& format, Payload payload, int64_t ts = 0, int w = 0,
            int h = 0) {
    bridge->PushFrame(kHandle, kind, ts, w, h, w * 4, 0, 0, format, std::move(payload));
  }
};

std::shared_ptr<BridgeSampleProvider> Provider(Bridge& b, std::string kind, std::string expected,
                                               std::unique_ptr<SoftwareVideoEncoder> encoder = nullptr,
                                               int64_t fps = 30) {
  BridgeSampleProviderOptions o;
  o.bridge = b.bridge;
  o.handle = kHandle;
  o.kind = kind;
  o.expectedFormat = expected;
  if (encoder) o.rawVideoFormats = {"video/bgra8"};
  o.videoEncoder = std::move(encoder);
  o.fallbackDuration = kind == kKindVideo ? VideoFallbackDuration(fps) : nanoseconds(20ms);
  o.session.targetFrameRate = fps;
  return std::make_shared<BridgeSampleProvider>(std::move(o));
}

// Pull mode skips what the track cannot take (another codec, H.264 that
// normalises to nothing) without counting it, and waits for the next sample.
TEST(SampleProvider, PullSkipsUnusableSamplesAndWaitsForTheNext) {
  struct Case {
    const char* name;
    std::string format;
    Payload payload;
  };
  const Case cases[] = {
      {"another codec", "video/vp8", std::make_shared<const std::vector<uint8_t>>(16, uint8_t(1))},
      {"empty H.264", "video/h264", std::make_shared<const std::vector<uint8_t>>()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bridge b;
    auto provider = Provider(b, kKindVideo, "video/h264");
    b.Push(kKindVideo, c.format, c.payload);
    base::Result<room::ProvidedSample> got = base::Error::New("not yet");
    std::thread reader([&] { got = provider->NextSample(base::Context::Background()); });
    b.WaitForReaders(1);  // the unusable sample was passed over
    EXPECT_EQ(provider->PublishedSamplesSnapshot(), 0);
    b.clock.Advance(7ms);
    b.Push(kKindVideo, "video/h264", H264Unit(), 1'000'000'000, 64, 64);
    reader.join();
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got->data, *H264Unit());
    // The passed-over sample still counts as the last one taken: its push time, not the fallback, sets the duration.
    EXPECT_EQ(got->duration, 7ms);
    EXPECT_EQ(provider->PublishedSamplesSnapshot(), 1);
    EXPECT_FALSE(provider->LastPublishedAtSnapshot().empty());
  }
}

TEST(SampleProvider, PullEncodesRawFramesAndCountsThem) {
  Bridge b;
  softwareencoder::WindowsOpenH264EncoderFactory factory(softwareencoder::EncoderOptions{false});
  auto frame = softwareencoder::testing::ScreenFrame(64, 48, 0);
  Session session;
  session.targetFrameRate = 30;
  auto encoder = factory.Create(frame, session);
  ASSERT_TRUE(encoder.ok());
  auto provider = Provider(b, kKindVideo, "", std::move(*encoder));
  EXPECT_FALSE(provider->UseRealtimeVideoWriter());
  // A short frame (fewer bytes than its size needs) is skipped, not the end of the track.
  b.Push(kKindVideo, "video/bgra8", std::make_shared<const std::vector<uint8_t>>(100, uint8_t(7)), 900'000'000, 64, 48);
  base::Result<room::ProvidedSample> got = base::Error::New("not yet");
  std::thread reader([&] { got = provider->NextSample(base::Context::Background()); });
  b.WaitForReaders(1);  // the short frame was taken and passed over
  b.Push(kKindVideo, "video/bgra8", frame.payload, 1'000'000'000, 64, 48);
  reader.join();
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_TRUE(got->data && got->data->size() > 4);
  EXPECT_EQ((*got->data)[0], 0);
  EXPECT_EQ((*got->data)[2], 0);  // Annex B
  EXPECT_EQ(provider->PublishedSamplesSnapshot(), 1);
  ASSERT_TRUE(provider->Close().ok());
}

TEST(SampleProvider, PullEndsTheStreamWhenTheWaitIsCancelledOrTheProviderClosed) {
  Bridge b;
  auto provider = Provider(b, kKindAudio, "audio/opus");
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread reader([&, ctx = ctx] {
    auto got = provider->NextSample(ctx);
    EXPECT_TRUE(!got.ok() && got.error().SameAs(room::ErrEndOfStream()));
  });
  b.WaitForReaders(1);
  cancel();
  reader.join();
  ASSERT_TRUE(provider->Close().ok());
  b.Push(kKindAudio, "audio/opus", std::make_shared<const std::vector<uint8_t>>(8, uint8_t(1)));
  auto after = provider->NextSample(base::Context::Background());
  EXPECT_TRUE(!after.ok() && after.error().SameAs(room::ErrEndOfStream()));
}

struct PublishedTrack {
  std::shared_ptr<room::RecordingRoomClient> client =
      std::make_shared<room::RecordingRoomClient>(room::RecordingRoomClient::Options{"", true});
  std::shared_ptr<room::Room> room;
  std::shared_ptr<room::LocalTrack> track;

  explicit PublishedTrack(room::CodecCapability codec) {
    room = *client->Connect(base::Context::Background(), "ws://127.0.0.1:9", "token", {});
    track = *client->NewLocalTrack(codec);
    room::TrackPublicationOptions options;
    options.name = "t";
    EXPECT_TRUE(room->PublishTrack(track, options).ok());
  }
  ~PublishedTrack() {
    track->Close();
    room->Disconnect();
  }
  room::RecordedTrack Recorded() { return *client->Track("t"); }
  // Waits (at most 5 s) until the track has taken n samples.
  room::RecordedTrack WaitFor(uint64_t n) {
    for (int i = 0; i < 500 && Recorded().samples < n; ++i) std::this_thread::sleep_for(10ms);
    return Recorded();
  }
};

TEST(SampleProvider, RealtimeVideoWriterKeepsItsTickAndStopsOnClose) {
  Bridge b;
  PublishedTrack t({"video/H264", 90000, 0, ""});
  auto provider = Provider(b, kKindVideo, "video/h264", nullptr, 30);
  ASSERT_TRUE(provider->UseRealtimeVideoWriter());
  provider->StartRealtimeVideoWriter(t.track);
  Session slower;
  slower.targetFrameRate = 15;
  provider->UpdateSession(slower);
  EXPECT_EQ(provider->FallbackDurationForTesting(), VideoFallbackDuration(15));

  b.Push(kKindVideo, "video/h264", H264Unit(), 1'000'000'000, 64, 64);
  auto recorded = t.WaitFor(1);
  ASSERT_EQ(recorded.samples, 1u);
  // The first sample plays for the writer's tick, fixed when it started at 30 fps.
  EXPECT_EQ(recorded.detail[0].durationNs, 33'333'333);
  // The writer counts a sample once the track has taken it.
  for (int i = 0; i < 500 && provider->PublishedSamplesSnapshot() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(provider->PublishedSamplesSnapshot(), 1);

  ASSERT_TRUE(provider->Close().ok());
  ASSERT_TRUE(provider->Close().ok());  // a second close changes nothing
  b.Push(kKindVideo, "video/h264", H264Unit(), 1'033'000'000, 64, 64);
  provider->StartRealtimeVideoWriter(t.track);  // closed: no writer starts
  std::this_thread::sleep_for(100ms);           // time in which nothing may be written
  EXPECT_EQ(t.Recorded().samples, 1u);
  EXPECT_EQ(provider->PublishedSamplesSnapshot(), 1);
}

// Units that come faster than the frame interval are each written as they
// come, none skipped (a skipped delta unit breaks the picture until the next
// key frame).
TEST(SampleProvider, RealtimeVideoWriterWritesEveryUnitAsItArrives) {
  Bridge b;
  PublishedTrack t({"video/H264", 90000, 0, ""});
  auto provider = Provider(b, kKindVideo, "video/h264", nullptr, 30);
  provider->StartRealtimeVideoWriter(t.track);
  constexpr int kUnits = 5;
  for (int i = 0; i < kUnits; ++i) {
    b.WaitForReaders(i + 1);  // the writer waits on the bridge for the next unit
    b.Push(kKindVideo, "video/h264", H264Unit(), 1'000'000'000 + int64_t(i) * 10'000'000, 64, 64);
  }
  auto recorded = t.WaitFor(kUnits);
  ASSERT_EQ(recorded.samples, uint64_t(kUnits));
  EXPECT_EQ(recorded.detail[0].durationNs, 33'333'333);  // the first plays for the frame interval
  for (int i = 1; i < kUnits; ++i) EXPECT_EQ(recorded.detail[i].durationNs, 10'000'000) << i;
  ASSERT_TRUE(provider->Close().ok());
  EXPECT_EQ(provider->PublishedSamplesSnapshot(), kUnits);
}

// Units handed over all at once (a late hand-over upstream lets them pile
// up) are written in turn, oldest first, every one of them.
TEST(SampleProvider, RealtimeVideoWriterWritesABurstInTurn) {
  Bridge b;
  PublishedTrack t({"video/H264", 90000, 0, ""});
  auto provider = Provider(b, kKindVideo, "video/h264", nullptr, 30);
  provider->StartRealtimeVideoWriter(t.track);
  b.WaitForReaders(1);
  b.Push(kKindVideo, "video/h264", H264Unit(), 1'000'000'000, 64, 64);
  auto first = t.WaitFor(1);
  ASSERT_EQ(first.samples, 1u);
  constexpr int kBurst = 6;
  for (int i = 1; i <= kBurst; ++i) {
    b.Push(kKindVideo, "video/h264", H264Unit(), 1'000'000'000 + int64_t(i) * 33'000'000, 64, 64);
  }
  auto recorded = t.WaitFor(1 + kBurst);
  ASSERT_EQ(recorded.samples, uint64_t(1 + kBurst));
  for (int i = 1; i <= kBurst; ++i) EXPECT_EQ(recorded.detail[i].durationNs, 33'000'000) << i;
  ASSERT_TRUE(provider->Close().ok());
  EXPECT_EQ(provider->PublishedSamplesSnapshot(), 1 + kBurst);
}

TEST(SampleProvider, RealtimeAudioWriterWritesTheNewestPacketAtItsTick) {
  Bridge b;
  PublishedTrack t({"audio/opus", 48000, 2, ""});
  auto provider = Provider(b, kKindAudio, "audio/opus");
  ASSERT_TRUE(provider->UseRealtimeAudioWriter());
  for (int i = 0; i < 5; ++i) {
    b.Push(kKindAudio, "audio/opus", std::make_shared<const std::vector<uint8_t>>(size_t(10 + i), uint8_t(1)));
  }
  provider->StartRealtimeAudioWriter(t.track);
  auto recorded = t.WaitFor(1);
  ASSERT_GE(recorded.samples, 1u);
  EXPECT_EQ(recorded.detail[0].bytes, 14u);  // the newest of the five
  EXPECT_EQ(recorded.detail[0].durationNs, 20'000'000);
  ASSERT_TRUE(provider->Close().ok());
  EXPECT_EQ(t.Recorded().samples, 1u);
}

}  // namespace
}  // namespace velmora::capture::sampleprovider
