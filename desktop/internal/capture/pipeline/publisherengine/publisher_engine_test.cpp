/*
 * Drives the publisher engine in-process: a test pushes frames into a media bridge, calls
 * EnsureConnected and then Sync, and checks the returned error and state against the journal a
 * recording room keeps. Fixture wires bridge, room, encoder factory, gate and key-frame callback
 * into one engine, and EngineOver puts a second engine on the same bridge for rooms that refuse,
 * stall or fail. Sync does not join by itself, so a connect has to come first, and after an
 * Interrupt calls are answered with a wait until Reset. Retry times run on a fake clock, while
 * blocked calls run on threads of their own and are met through condition variables.
 */
#include "internal/capture/pipeline/publisherengine/publisher_engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "internal/capture/pipeline/softwareencoder/screen_pattern.h"
#include "internal/capture/pipeline/softwareencoder/software_encoder.h"
#include "internal/room/choosy_room_testing.h"
#include "internal/room/recording_room.h"

namespace velmora::capture::publisherengine {
namespace {

using namespace std::chrono_literals;
namespace es = engine_state;

// The pushes and the publisher state's videoProducerId must both use this value, as it is what
// links a session to its frames in the bridge.
constexpr char kHandle[] = "windows-runtime:s1";

// The format table also pushes these bytes as "video/vp8", so the codec of a track follows from
// the format string there and not from the payload.
Payload H264Unit() {
  return std::make_shared<const std::vector<uint8_t>>(std::vector<uint8_t>{
      0, 0, 0, 1, 0x67, 0x42, 0xc0, 0x1f, 0, 0, 0, 1, 0x68, 0xce, 0x3c, 0x80, 0, 0, 0, 1, 0x65, 0x88, 0x84, 0x00});
}

// Tests vary the token alone: an equal one keeps the joined room, another one makes the engine
// leave it and join again.
NativePublishContext Context(const std::string& token = "token-1") {
  NativePublishContext c;
  c.liveKitUrl = "ws://127.0.0.1:9";
  c.token = token;
  return c;
}

// The session label is padded, so a track named "screen:Screen 1" also proves the trimming. The
// source label stays empty, which leaves the name tests free to set it and to fall through to the
// id.
NativePublisherPrepareRequest Request(bool audio) {
  NativePublisherPrepareRequest r;
  r.session.id = "s1";
  r.session.sourceId = "display:1";
  r.session.sourceLabel = " Screen 1 ";
  r.session.includeAudio = audio;
  r.session.targetFrameRate = 30;
  r.source.id = "display:1";
  return r;
}

// An audio producer id does not bring an audio track by itself; the request's includeAudio must be
// set too.
NativePublisherState Publisher(bool audio) {
  NativePublisherState s;
  s.videoProducerId = kHandle;
  s.videoProducerBackend = "windows-native-desktop-display";
  if (audio) s.audioProducerId = std::string(kHandle) + ":audio";
  return s;
}

// A software encoder that counts the key frames asked of it.
struct CountingEncoderFactory : SoftwareVideoEncoderFactory {
  // The encoder counts into its factory, so a test can read the number without reaching the
  // encoder inside the engine. The factory has to outlive its encoders for that reference to stay
  // valid.
  struct Encoder : SoftwareVideoEncoder {
    explicit Encoder(std::atomic<int>& count) : forced(count) {}
    std::string BackendName() const override { return "counting"; }
    base::Error Close() override { return {}; }
    // Ignores the frame and the size and returns a copy of the fixed unit, so this encoder cannot
    // fail on odd input.
    base::Result<std::vector<uint8_t>> Encode(const NativeMediaSample&, int, int) override { return *H264Unit(); }
    base::Error Reconfigure(const Session&) override { return {}; }
    void ForceKeyFrame() override { forced++; }
    std::atomic<int>& forced;
  };
  bool Available() const override { return true; }
  std::string BackendName() const override { return "counting"; }
  base::Result<std::unique_ptr<SoftwareVideoEncoder>> Create(const NativeMediaSample&, const Session&) const override {
    return std::unique_ptr<SoftwareVideoEncoder>(std::make_unique<Encoder>(forced));
  }
  // Encoded formats are not supported here, so a "video/h264" frame cannot end up in this encoder.
  bool Supports(std::string_view format) const override { return format == "video/bgra8"; }
  // Mutable because Create is const and still hands out a writable reference to it.
  mutable std::atomic<int> forced{0};
};

// The engine is the last member and so the first destroyed; its callbacks capture this and use the
// room, gate, mutex and handle list, which must still exist until it is gone.
struct Fixture {
  std::shared_ptr<room::RecordingRoomClient> room =
      std::make_shared<room::RecordingRoomClient>(room::RecordingRoomClient::Options{"", true});
  std::shared_ptr<mediabridge::NativeMediaBridge> bridge = std::make_shared<mediabridge::NativeMediaBridge>();
  // Read by the callback when the engine asks, so a test may set it after the engine was built.
  bool gate = false;
  std::mutex keyFrameMu;
  std::vector<std::string> keyFrameHandles;  // the engine sessions asked for key frames
  std::shared_ptr<NativePublisherEngine> engine;

  // With the default factory raw frames have no encoder and stay unpublished, so tests that don't
  // name a factory push encoded units.
  explicit Fixture(std::shared_ptr<const SoftwareVideoEncoderFactory> factory =
                       std::make_shared<UnavailableSoftwareVideoEncoderFactory>()) {
    LiveKitEngineOptions o;
    o.bridge = bridge;
    o.videoEncoder = std::move(factory);
    o.roomClient = [this] { return room; };
    o.requiresEncodedVideoPath = [this](const Session&, const NativePublisherState&) { return gate; };
    // Takes keyFrameMu itself, so a test must not hold that mutex while it asks the room for a key
    // frame.
    o.requestKeyFrame = [this](const std::string& handle) {
      std::lock_guard lock(keyFrameMu);
      keyFrameHandles.push_back(handle);
    };
    engine = NewLiveKitNativePublisherEngine(std::move(o));
  }

  // The row stride is passed as four bytes a pixel, 64 * 4 = 256 for the default width, which fits
  // the BGRA frames; encoded units get the same figure.
  void PushVideo(const std::string& format, Payload payload, int w = 64, int h = 48) {
    bridge->PushFrame(kHandle, kKindVideo, 1'000'000'000, w, h, w * 4, 0, 0, format, std::move(payload));
  }
  // Sound goes in under the plain handle with the audio kind, although the publisher state's
  // audioProducerId ends in ":audio".
  void PushOpus() {
    bridge->PushFrame(kHandle, kKindAudio, 1'000'000'000, 0, 0, 0, 48000, 2, "audio/opus",
                      std::make_shared<const std::vector<uint8_t>>(20, uint8_t(0xfc)));
  }
  // An engine over another room client (the fixture's bridge, no encoder, no gate).
  std::shared_ptr<NativePublisherEngine> EngineOver(std::shared_ptr<room::RoomClient> client,
                                                    const base::Clock* clock = nullptr) {
    // No key-frame callback is set here, which the engine's options allow. The fixture's own
    // engine stays unconnected beside this one unless a test uses it, so journal counts belong to
    // the engine under test.
    LiveKitEngineOptions o;
    o.bridge = bridge;
    o.videoEncoder = std::make_shared<UnavailableSoftwareVideoEncoderFactory>();
    // Captured by value, so the engine's options share ownership of the client.
    o.roomClient = [client] { return client; };
    o.requiresEncodedVideoPath = [](const Session&, const NativePublisherState&) { return false; };
    o.clock = clock;
    return NewLiveKitNativePublisherEngine(std::move(o));
  }
  // Counts from the fixture's creation, not from the last call, so expected numbers add up over a
  // test.
  int Count(const std::string& op) {
    int n = 0;
    for (auto& line : room->Journal()) n += line["op"] == op;
    return n;
  }
  // Syncs until the video track has published a sample (at most 5 s).
  NativePublisherEngineResult SyncUntilPublished(const NativePublisherPrepareRequest& request,
                                                 const NativePublisherState& publisher) {
    // The first sync comes before the sleep, then up to 500 rounds of 10 ms follow. Errors do not
    // end the loop, only a sample does; on timeout the last result comes back with a count of 0
    // and the caller's check fails.
    auto r = engine->Sync(request, publisher);
    for (int i = 0; i < 500 && r.state.publishedVideoSamples == 0; ++i) {
      std::this_thread::sleep_for(10ms);
      r = engine->Sync(request, publisher);
    }
    return r;
  }
};

// One engine goes through refusal, join, reuse, renewal and reset, so each count below includes
// the steps before it.
TEST(PublisherEngine, ConnectNeedsUrlAndTokenAndReusesTheRoom) {
  Fixture f;
  NativePublishContext blank = Context();
  // A URL of blanks counts as missing even though a token is given, and the refusal comes before
  // the room client is asked to connect.
  blank.liveKitUrl = "   ";
  auto refused = f.engine->EnsureConnected(blank);
  EXPECT_EQ(refused.error.message(), "livekit publish context is incomplete");
  EXPECT_EQ(refused.state.state, es::kWaitingPublishContext);
  EXPECT_FALSE(refused.state.signalingConnected);
  EXPECT_EQ(f.Count("connect"), 0);

  // A sync without a room reports the missing join and does not make one, although the bridge is
  // empty as well.
  auto unsynced = f.engine->Sync(Request(false), Publisher(false));
  EXPECT_EQ(unsynced.state.state, es::kWaitingRoomConnect);
  EXPECT_EQ(unsynced.error.message(), "native publisher room is not connected");

  auto first = f.engine->EnsureConnected(Context());
  ASSERT_TRUE(first.error.ok());
  EXPECT_EQ(first.state.state, es::kSignalingConnected);
  f.PushVideo("video/h264", H264Unit());
  auto published = f.engine->Sync(Request(false), Publisher(true));  // audio producer, but no audio wanted
  ASSERT_TRUE(published.error.ok()) << published.error.message();
  EXPECT_EQ(published.state.state, es::kTracksPublished);
  EXPECT_TRUE(published.state.videoTrackPublished);
  EXPECT_FALSE(published.state.audioTrackPublished);

  // The same URL and token: the room stays and so does the published state.
  auto again = f.engine->EnsureConnected(Context());
  // The state would fall back to signaling-connected had the engine joined again or dropped its
  // track.
  EXPECT_EQ(again.state.state, es::kTracksPublished);
  EXPECT_EQ(f.Count("connect"), 1);

  // A new token: the old room's track goes, then a new room is joined.
  auto renewed = f.engine->EnsureConnected(Context("token-2"));
  EXPECT_EQ(renewed.state.state, es::kSignalingConnected);
  EXPECT_FALSE(renewed.state.videoTrackPublished);
  EXPECT_EQ(f.Count("connect"), 2);
  // One track was published in the old room, so one is withdrawn there; the new room has none yet.
  EXPECT_EQ(f.Count("unpublish"), 1);
  EXPECT_EQ(f.Count("disconnect"), 1);

  f.engine->Reset();
  EXPECT_EQ(f.Count("disconnect"), 2);
  // Compared with each other and not with a fixed number, so a track left open in either of the
  // two rooms shows as a difference.
  EXPECT_EQ(f.Count("close"), f.Count("track"));
}

// Each row gets a fresh engine, connects, pushes one frame and syncs once, so a track has to be
// published within that first sync.
TEST(PublisherEngine, VideoTrackByBridgeFormatAndGate) {
  struct Case {
    const char* name;
    std::string format;
    bool gate;
    bool software;
    std::string state;    // after one sync
    std::string error;    // empty: published
    std::string mimeType;  // of the published track
  };
  auto softwareFactory = std::make_shared<softwareencoder::WindowsOpenH264EncoderFactory>(
      softwareencoder::EncoderOptions{false});
  // The gate's refusal carries this general message, while a raw format without an encoder gets
  // one that names the format.
  const std::string awaiting = ErrNativePublisherAwaitingEncodedSamples().message();
  // The gate lets H.264 through in both spellings, " AVC " being trimmed and matched without
  // regard to case. It holds back VP8 as well as raw frames, and it wins over a working encoder:
  // row six has one and still waits.
  const Case cases[] = {
      {"H.264", "video/h264", true, false, es::kTracksPublished, "", "video/H264"},
      {"avc spelling", " AVC ", true, false, es::kTracksPublished, "", "video/H264"},
      {"VP8 behind the gate", "video/vp8", true, false, es::kWaitingVideoPublish, awaiting, ""},
      {"VP8 without the gate", "video/vp8", false, false, es::kTracksPublished, "", "video/VP8"},
      {"raw frames, software encoder", "video/bgra8", false, true, es::kTracksPublished, "", "video/H264"},
      {"raw frames behind the gate", "video/bgra8", true, true, es::kWaitingVideoPublish, awaiting, ""},
      {"raw frames, no encoder", "video/bgra8", false, false, es::kWaitingVideoPublish,
       "native publisher is waiting for encoded video samples; current bridge format is \"video/bgra8\"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first branch is converted to the base pointer by hand, since two shared pointers to
    // unrelated factory types give the conditional operator no common type.
    Fixture f(c.software ? std::shared_ptr<const SoftwareVideoEncoderFactory>(softwareFactory)
                         : std::make_shared<UnavailableSoftwareVideoEncoderFactory>());
    f.gate = c.gate;
    ASSERT_TRUE(f.engine->EnsureConnected(Context()).error.ok());
    // Raw rows reach a real encoder, so they need a full 64 by 48 picture; the encoded rows can do
    // with the small fixed unit.
    if (c.format == "video/bgra8") {
      f.PushVideo(c.format, softwareencoder::testing::ScreenFrame(64, 48, 0).payload);
    } else {
      f.PushVideo(c.format, H264Unit());
    }
    auto r = f.engine->Sync(Request(false), Publisher(false));
    EXPECT_EQ(r.state.state, c.state);
    EXPECT_EQ(r.error.ok() ? "" : r.error.message(), c.error);
    // The state repeats the returned error word for word, and is empty when the track was
    // published.
    EXPECT_EQ(r.state.lastError, c.error);
    if (!c.mimeType.empty()) {
      auto track = f.room->Track("screen:Screen 1");
      ASSERT_TRUE(track.has_value());
      EXPECT_EQ(track->codec.mimeType, c.mimeType);
      EXPECT_EQ(track->options.source, room::TrackSource::kScreenShare);
      // The track takes its size from the pushed frame, as the request carries none.
      EXPECT_EQ(track->options.videoWidth, 64);
      EXPECT_EQ(track->options.videoHeight, 48);
      // Samples flow: the published count reaches the engine's state.
      EXPECT_GT(f.SyncUntilPublished(Request(false), Publisher(false)).state.publishedVideoSamples, 0);
    } else {
      // The format is judged before the room is involved, so a waiting row leaves no half-made
      // publication behind.
      EXPECT_TRUE(f.room->Tracks().empty());
    }
  }
}

// Video does not wait for sound: the first sync publishes the picture and still returns the
// awaiting error, because the session asked for audio and no Opus sample has come.
TEST(PublisherEngine, AudioTrackJoinsVideoWhenTheSessionWantsIt) {
  Fixture f;
  ASSERT_TRUE(f.engine->EnsureConnected(Context()).error.ok());
  f.PushVideo("video/h264", H264Unit());
  auto waiting = f.engine->Sync(Request(true), Publisher(true));
  EXPECT_EQ(waiting.state.state, es::kWaitingAudioPublish);
  EXPECT_TRUE(waiting.error.Is(ErrNativePublisherAwaitingEncodedSamples()));
  EXPECT_TRUE(waiting.state.videoTrackPublished);

  f.PushOpus();
  auto published = f.engine->Sync(Request(true), Publisher(true));
  EXPECT_TRUE(published.error.ok()) << published.error.message();
  EXPECT_EQ(published.state.state, es::kTracksPublished);
  auto audio = f.room->Track("screen-audio:Screen 1");
  ASSERT_TRUE(audio.has_value());
  EXPECT_EQ(audio->codec.mimeType, "audio/opus");
  // Follows the two channels the Opus sample was pushed with.
  EXPECT_EQ(audio->codec.channels, 2);
  EXPECT_EQ(audio->options.source, room::TrackSource::kScreenShareAudio);
  EXPECT_TRUE(audio->options.disableDtx);
  EXPECT_TRUE(audio->options.stereo);
  // Tracks are made once per connection.
  (void)f.engine->Sync(Request(true), Publisher(true));
  // One video and one audio publication; the third sync found both tracks in place and added none.
  EXPECT_EQ(f.Count("publish"), 2);
}

// A room that refuses one line of the share (one without our video codec, or
// without Opus) gets the other: the first sample of the kept line may be in
// the bridge before the refusal, or come only after; either way the share
// goes on, the state names the refused track, and the room is not asked for
// the refused line again.
TEST(PublisherEngine, ARefusedLineLeavesTheShareGoingWithTheOther) {
  using room::TrackSource;
  struct Case {
    TrackSource refused;
    std::string refusal;
    const char* waitingState;  // while the kept line awaits its first sample
  };
  const Case cases[] = {
      {TrackSource::kScreenShare, "video track \"screen:Screen 1\" was refused by the room", es::kWaitingAudioPublish},
      {TrackSource::kScreenShareAudio, "audio track \"screen-audio:Screen 1\" was refused by the room",
       es::kWaitingVideoPublish},
  };
  for (const auto& c : cases) {
    // True when the picture is the refused line. The same flag then means that sound is the kept
    // one, which is why the expectations below compare audio with video and video with its
    // negation.
    const bool video = c.refused == TrackSource::kScreenShare;
    for (bool keptFirst : {true, false}) {
      SCOPED_TRACE(c.refusal + (keptFirst ? ", the other line's sample first" : ", the other line's sample after"));
      Fixture f;
      // Lines outside the refused set pass on to the recording room, so the kept track can be
      // looked up there.
      auto refusing = std::make_shared<room::testing::ChoosyRoomClient>(f.room, std::set<TrackSource>{c.refused});
      auto engine = f.EngineOver(refusing);
      ASSERT_TRUE(engine->EnsureConnected(Context()).error.ok());
      // The refused line's sample, then the kept one's (now or after a sync).
      auto push = [&](bool ofVideo) { ofVideo ? f.PushVideo("video/h264", H264Unit()) : f.PushOpus(); };
      // The refused line's sample goes in first in both orders, so the first sync already has
      // something to be refused.
      push(video);
      if (keptFirst) push(!video);

      if (!keptFirst) {
        // Refused before the other line's first sample: a wait for it (which
        // the helper rides out), not an error that ends the share.
        auto waiting = engine->Sync(Request(true), Publisher(true));
        EXPECT_TRUE(waiting.error.Is(ErrNativePublisherAwaitingEncodedSamples())) << waiting.error.message();
        // The refusal must not surface as the error here, since the other line can still carry the
        // share; it is found in lastError alone.
        EXPECT_FALSE(waiting.error.Is(room::ErrTrackRefused()));
        EXPECT_EQ(waiting.state.state, c.waitingState);
        EXPECT_NE(waiting.state.lastError.find(c.refusal), std::string::npos) << waiting.state.lastError;
        push(!video);
      }

      auto synced = engine->Sync(Request(true), Publisher(true));
      EXPECT_TRUE(synced.error.ok()) << synced.error.message();
      EXPECT_EQ(synced.state.state, es::kTracksPublished);
      // Success and a non-empty lastError go together in this state: the error is ok, yet the
      // refused track stays named. Code that takes lastError for failure would misread it.
      EXPECT_NE(synced.state.lastError.find(c.refusal), std::string::npos) << synced.state.lastError;
      // With the picture refused, video is true, so audio must be published and video not; with
      // sound refused both turn round.
      EXPECT_EQ(synced.state.audioTrackPublished, video);
      EXPECT_EQ(synced.state.videoTrackPublished, !video);
      EXPECT_TRUE(f.room->Track(video ? "screen-audio:Screen 1" : "screen:Screen 1").has_value());
      (void)engine->Sync(Request(true), Publisher(true));
      // Two syncs ran with the kept sample first and three with it after, yet the refused line was
      // asked for once, so the engine remembers the refusal.
      EXPECT_EQ(refusing->refusedAsks.load(), 1);
    }
  }

  // Without sound to go on with, a refused video line is the error.
  Fixture f;
  // The session wants no audio here, so nothing is left to carry the share and the refusal itself
  // is returned.
  auto refusing = std::make_shared<room::testing::ChoosyRoomClient>(f.room, std::set{TrackSource::kScreenShare});
  auto engine = f.EngineOver(refusing);
  ASSERT_TRUE(engine->EnsureConnected(Context()).error.ok());
  f.PushVideo("video/h264", H264Unit());
  auto alone = engine->Sync(Request(false), Publisher(false));
  EXPECT_TRUE(alone.error.Is(room::ErrTrackRefused())) << alone.error.message();
  EXPECT_EQ(alone.state.state, es::kWaitingVideoPublish);
}

// Two troubles at once: the picture is refused for good, the sound fails once. The passing failure
// decides the returned error, so the caller tries again, and the lasting refusal stays visible in
// lastError.
TEST(PublisherEngine, ASoundPublicationFailingBesideARefusedVideoLineIsAWaitNotAnEnd) {
  Fixture f;
  auto refusing =
      std::make_shared<room::testing::ChoosyRoomClient>(f.room, std::set{room::TrackSource::kScreenShare});
  // One audio publication fails and the next goes through, which lets the second sync succeed.
  refusing->audioFailures = 1;
  // Declared before the engine, which keeps a plain pointer to it. Time moves by Advance alone, so
  // without the 1 s step the second sync would still fall within the retry wait.
  base::FakeClock clock;
  auto engine = f.EngineOver(refusing, &clock);
  ASSERT_TRUE(engine->EnsureConnected(Context()).error.ok());
  f.PushVideo("video/h264", H264Unit());
  f.PushOpus();
  // The error is one the helper rides out; the state names the refused track.
  auto failed = engine->Sync(Request(true), Publisher(true));
  EXPECT_TRUE(failed.error.Is(ErrNativePublisherNotReady())) << failed.error.message();
  EXPECT_EQ(failed.state.state, es::kWaitingAudioPublish);
  EXPECT_NE(failed.state.lastError.find("screen:Screen 1"), std::string::npos) << failed.state.lastError;
  // After its wait the sound is published.
  clock.Advance(1s);
  auto synced = engine->Sync(Request(true), Publisher(true));
  EXPECT_TRUE(synced.error.ok()) << synced.error.message();
  EXPECT_TRUE(synced.state.audioTrackPublished);
}

// A room whose server never answers an offer: a publish waits (up to its
// answer timeout) until the room is left, as the networked room does.
struct UnansweringRoomClient : room::RoomClient {
  struct Room : room::Room {
    // Flags, mutex and condition variable live in the client, so the test can watch a room it has
    // no handle to; the client must outlive its rooms.
    UnansweringRoomClient& client;
    explicit Room(UnansweringRoomClient& c) : client(c) {}
    base::Result<std::shared_ptr<room::TrackPublication>> PublishTrack(std::shared_ptr<room::LocalTrack>,
                                                                       const room::TrackPublicationOptions&) override {
      std::unique_lock lock(client.mu);
      // Told before the wait begins, so the test stops the engine with a publish really under way
      // and not before it.
      client.publishing = true;
      client.cv.notify_all();
      // Waiting gives up the mutex, so Disconnect can take it. The predicate also covers a room
      // left before the wait starts, which then returns at once.
      client.cv.wait_for(lock, 10s, [this] { return client.left; });
      return base::Error::New(client.left ? "room is disconnected" : "room: no answer from the server for the publisher offer");
    }
    base::Error UnpublishTrack(const std::string&) override { return {}; }
    void Disconnect() override {
      // The flag changes under the mutex, so the change cannot slip in between the waiter's check
      // and its sleep and be missed.
      std::lock_guard lock(client.mu);
      client.left = true;
      client.cv.notify_all();
    }
  };
  // Used to make local tracks; joins and publications do not pass through it and so leave no
  // journal entries.
  std::shared_ptr<room::RoomClient> tracks;
  std::mutex mu;
  std::condition_variable cv;
  bool publishing = false, left = false;
  explicit UnansweringRoomClient(std::shared_ptr<room::RoomClient> t) : tracks(std::move(t)) {}
  base::Result<std::shared_ptr<room::Room>> Connect(const base::Context&, const std::string&, const std::string&,
                                                    room::ConnectOptions) override {
    return std::shared_ptr<room::Room>(std::make_shared<Room>(*this));
  }
  base::Result<std::shared_ptr<room::LocalTrack>> NewLocalTrack(const room::CodecCapability& c) override {
    return tracks->NewLocalTrack(c);
  }
};

TEST(PublisherEngine, AStopIsNotHeldByAnUnansweredOffer) {
  Fixture f;
  auto unanswering = std::make_shared<UnansweringRoomClient>(f.room);
  auto engine = f.EngineOver(unanswering);
  ASSERT_TRUE(engine->EnsureConnected(Context()).error.ok());
  f.PushVideo("video/h264", H264Unit());

  NativePublisherEngineResult synced;
  // Sync blocks inside PublishTrack, so it needs its own thread while this one plays the stop.
  std::thread sync([&] { synced = engine->Sync(Request(false), Publisher(false)); });
  {
    std::unique_lock lock(unanswering->mu);
    ASSERT_TRUE(unanswering->cv.wait_for(lock, 5s, [&] { return unanswering->publishing; }));
  }
  // The stop: the room is left at once, and the reset is not held behind
  // the publish that waited for its answer.
  const auto start = std::chrono::steady_clock::now();
  // The order matters: Interrupt leaves the room, which wakes the publish, and Reset then has no
  // unanswered call to wait for. The 1 s bound is well below the room's 10 s wait, so a reset held
  // behind the publish would fail it.
  engine->Interrupt();
  engine->Reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  {
    std::lock_guard lock(unanswering->mu);
    EXPECT_TRUE(unanswering->left);
  }
  // The result is written by the other thread, so it may be read only after the join.
  sync.join();
  // The publish the stop cut short does not end the helper.
  EXPECT_TRUE(synced.error.Is(ErrNativePublisherNotReady())) << synced.error.message();
}

// A room client whose joins wait (10 s at most) while holdJoins is set, until
// their context ends, as a server that never sends its join response.
struct SlowJoinRoomClient : room::RoomClient {
  std::shared_ptr<room::RoomClient> inner;
  std::mutex mu;
  std::condition_variable cv;
  // Both flags are guarded by mu; joining tells the test that a Connect has reached its wait.
  bool holdJoins = true, joining = false;
  explicit SlowJoinRoomClient(std::shared_ptr<room::RoomClient> r) : inner(std::move(r)) {}
  base::Result<std::shared_ptr<room::Room>> Connect(const base::Context& ctx, const std::string& url,
                                                    const std::string& token, room::ConnectOptions o) override {
    {
      std::unique_lock lock(mu);
      joining = true;
      cv.notify_all();
      // The condition variable knows nothing of the stop token, so the stop has to notify it.
      // Without this a cancelled join would sleep on until its 10 s ran out.
      std::stop_callback wake(ctx.StopToken(), [this] {
        std::lock_guard l(mu);
        cv.notify_all();
      });
      // Ends when the hold is lifted, the context is done or 10 s pass; after a bare timeout the
      // join goes on to the inner client.
      cv.wait_for(lock, 10s, [&] { return !holdJoins || ctx.Done(); });
      joining = false;
    }
    // A cancelled join returns before the inner client is called, so the recording room never
    // journals a connect for it.
    if (auto err = ctx.Err()) return err;
    return inner->Connect(ctx, url, token, o);
  }
  base::Result<std::shared_ptr<room::LocalTrack>> NewLocalTrack(const room::CodecCapability& c) override {
    return inner->NewLocalTrack(c);
  }
};

TEST(PublisherEngine, AJoinUnderWayEndsAtTheStopAndEveryCallWaitsUntilTheReset) {
  Fixture f;
  auto slow = std::make_shared<SlowJoinRoomClient>(f.room);
  auto engine = f.EngineOver(slow);
  f.PushVideo("video/h264", H264Unit());
  NativePublisherEngineResult joined;
  std::thread join([&] { joined = engine->EnsureConnected(Context()); });
  {
    std::unique_lock lock(slow->mu);
    ASSERT_TRUE(slow->cv.wait_for(lock, 5s, [&] { return slow->joining; }));
  }
  const auto start = std::chrono::steady_clock::now();
  // The context handed to Connect ends here, which wakes the held join and makes it return its
  // error.
  engine->Interrupt();
  join.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  // Waits the helper rides out, not failures that end it; nothing joined.
  EXPECT_TRUE(joined.error.Is(ErrNativePublisherNotReady())) << joined.error.message();
  auto synced = engine->Sync(Request(false), Publisher(false));
  EXPECT_TRUE(synced.error.Is(ErrNativePublisherNotReady())) << synced.error.message();
  // Between Interrupt and Reset even a new connect is turned away as not ready, so a stopped share
  // cannot join again by a late call.
  EXPECT_TRUE(engine->EnsureConnected(Context()).error.Is(ErrNativePublisherNotReady()));
  EXPECT_EQ(f.Count("connect"), 0);
  // After the reset the next share joins and publishes again.
  engine->Reset();
  {
    // Without lifting the hold the next join would again wait up to 10 s.
    std::lock_guard lock(slow->mu);
    slow->holdJoins = false;
  }
  ASSERT_TRUE(engine->EnsureConnected(Context()).error.ok());
  // No frame is pushed after the reset; the one from the start of the test is still in the bridge
  // and feeds the new track.
  EXPECT_TRUE(engine->Sync(Request(false), Publisher(false)).state.videoTrackPublished);
}

// A room whose every publication fails (an answer it could not apply).
struct FailingRoomClient : room::RoomClient {
  struct Room : room::Room {
    // Refers to the client's counter, so attempts add up across rooms and the count goes on after
    // a rejoin.
    std::atomic<int>& asks;
    explicit Room(std::atomic<int>& a) : asks(a) {}
    base::Result<std::shared_ptr<room::TrackPublication>> PublishTrack(std::shared_ptr<room::LocalTrack>,
                                                                       const room::TrackPublicationOptions&) override {
      asks++;
      return base::Error::New("room: the answer could not be applied");
    }
    base::Error UnpublishTrack(const std::string&) override { return {}; }
    void Disconnect() override {}
  };
  std::shared_ptr<room::RoomClient> tracks;
  std::atomic<int> asks{0};
  explicit FailingRoomClient(std::shared_ptr<room::RoomClient> t) : tracks(std::move(t)) {}
  base::Result<std::shared_ptr<room::Room>> Connect(const base::Context&, const std::string&, const std::string&,
                                                    room::ConnectOptions) override {
    return std::shared_ptr<room::Room>(std::make_shared<Room>(asks));
  }
  base::Result<std::shared_ptr<room::LocalTrack>> NewLocalTrack(const room::CodecCapability& c) override {
    return tracks->NewLocalTrack(c);
  }
};

// The waits after failures are 1, 2 and 4 s, which puts the tries at 0, 0 + 1 = 1, 1 + 2 = 3 and 3
// + 4 = 7 s. The fake clock makes the schedule exact and the test quick.
TEST(PublisherEngine, AFailedPublicationIsTriedAgainOnlyAfterAGrowingWait) {
  Fixture f;
  auto failing = std::make_shared<FailingRoomClient>(f.room);
  base::FakeClock clock;
  auto engine = f.EngineOver(failing, &clock);
  ASSERT_TRUE(engine->EnsureConnected(Context()).error.ok());
  f.PushVideo("video/h264", H264Unit());

  // Ticks every 0.5 s for 8 s: tries at 0, 1, 3 and 7 s, each failure told.
  for (int tick = 0; tick < 16; ++tick) {
    auto r = engine->Sync(Request(false), Publisher(false));
    // Ticks that fall within a wait, such as those at 0.5 or 2 s, make no attempt but still return
    // the last failure, so the caller does not take the silence for success.
    EXPECT_NE(r.error.message().find("could not be applied"), std::string::npos) << r.error.message();
    EXPECT_EQ(r.state.state, es::kWaitingVideoPublish);
    clock.Advance(500ms);
  }
  // Sixteen syncs ran, at 0 to 7.5 s, and four of them asked the room.
  EXPECT_EQ(failing->asks.load(), 4);
  // A new room starts without the wait.
  engine->Reset();
  ASSERT_TRUE(engine->EnsureConnected(Context("token-2")).error.ok());
  (void)engine->Sync(Request(false), Publisher(false));
  // The clock stands at 8 s, 1 s after the fourth failure and less than the 4 s wait before it, so
  // this fifth try shows that the reset cleared the wait.
  EXPECT_EQ(failing->asks.load(), 5);
}

// The request takes one of two routes, by the kind of frame the track is fed with; separate
// fixtures keep the handle lists apart.
TEST(PublisherEngine, ViewerKeyFrameRequestsReachTheEncoderOfTheTrack) {
  // Encoded units: the engine session of the handle is asked.
  {
    Fixture f;
    ASSERT_TRUE(f.engine->EnsureConnected(Context()).error.ok());
    f.PushVideo("video/h264", H264Unit());
    ASSERT_TRUE(f.engine->Sync(Request(false), Publisher(false)).error.ok());
    EXPECT_TRUE(f.room->RequestKeyFrame("screen:Screen 1"));
    // Locked after the request and not before, since the callback takes the same mutex.
    std::lock_guard lock(f.keyFrameMu);
    EXPECT_EQ(f.keyFrameHandles, std::vector<std::string>{kHandle});
  }
  // Raw frames: the provider's software encoder makes the key frame.
  {
    // Kept by the test as well as by the engine, so its counter can be read below.
    auto factory = std::make_shared<CountingEncoderFactory>();
    Fixture f(factory);
    ASSERT_TRUE(f.engine->EnsureConnected(Context()).error.ok());
    f.PushVideo("video/bgra8", softwareencoder::testing::ScreenFrame(64, 48, 0).payload);
    ASSERT_TRUE(f.engine->Sync(Request(false), Publisher(false)).error.ok());
    EXPECT_TRUE(f.room->RequestKeyFrame("screen:Screen 1"));
    // Exactly one: the encoder got the viewer's request and no other forced key frame.
    EXPECT_EQ(factory->forced.load(), 1);
    std::lock_guard lock(f.keyFrameMu);
    // The handle's own encoder is left alone, as these frames were encoded inside the provider.
    EXPECT_TRUE(f.keyFrameHandles.empty());
  }
}

TEST(PublisherEngine, LostRoomIsReportedOnceThenTheNextConnectJoinsAgain) {
  Fixture f;
  ASSERT_TRUE(f.engine->EnsureConnected(Context()).error.ok());
  f.PushVideo("video/h264", H264Unit());
  ASSERT_TRUE(f.engine->Sync(Request(false), Publisher(false)).error.ok());

  f.room->LoseRooms("room server ended the connection: server shutdown");
  const std::string lost = "native publisher room connection was lost: room server ended the connection: server shutdown";
  auto synced = f.engine->Sync(Request(false), Publisher(false));
  // The loss may take a moment to reach the engine, so syncs go on until one fails, at most 1000
  // rounds of 10 ms, or 10 s.
  for (int i = 0; i < 1000 && synced.error.ok(); ++i) {
    std::this_thread::sleep_for(10ms);
    synced = f.engine->Sync(Request(false), Publisher(false));
  }
  EXPECT_EQ(synced.error.message(), lost);
  // Sync names the loss but does not join again; that is left to EnsureConnected.
  EXPECT_EQ(synced.state.state, es::kWaitingRoomConnect);
  EXPECT_EQ(synced.state.lastError, lost);
  EXPECT_FALSE(synced.state.signalingConnected);

  // The next connect reports the loss and lets the room go; the one after joins again.
  auto reported = f.engine->EnsureConnected(Context());
  EXPECT_EQ(reported.error.message(), lost);
  EXPECT_EQ(reported.state.state, es::kConnectFailed);
  // Still one connect, so the call that reported the loss did not join in the same step. A caller
  // needs a second call with the same context to get a room.
  EXPECT_EQ(f.Count("connect"), 1);
  auto rejoined = f.engine->EnsureConnected(Context());
  ASSERT_TRUE(rejoined.error.ok()) << rejoined.error.message();
  EXPECT_EQ(f.Count("connect"), 2);
  auto republished = f.engine->Sync(Request(false), Publisher(false));
  EXPECT_TRUE(republished.error.ok()) << republished.error.message();
  // One publication in the lost room and one in the new: published tracks do not carry over, and
  // the frame still in the bridge is enough for the second.
  EXPECT_EQ(f.Count("publish"), 2);

  // Leaving on purpose (a new token) is no loss.
  ASSERT_TRUE(f.engine->EnsureConnected(Context("token-2")).error.ok());
  // The old room was left by the engine itself, so neither this sync nor the connect after it may
  // bring up a late loss report.
  EXPECT_TRUE(f.engine->Sync(Request(false), Publisher(false)).error.ok());
  EXPECT_TRUE(f.engine->EnsureConnected(Context("token-2")).error.ok());
}

// Format spellings are folded into one codec each; a format without a codec gives an awaiting
// error that quotes it, not an empty capability.
TEST(PublisherEngine, CodecsAndTrackNames) {
  EXPECT_EQ(PublisherVideoCodec("annexb-h264")->capability.sdpFmtpLine, kH264Fmtp);
  EXPECT_EQ(PublisherVideoCodec("h264")->expectedFormat, "video/h264");
  EXPECT_EQ(PublisherVideoCodec("VP8")->capability.mimeType, "video/VP8");
  EXPECT_EQ(PublisherVideoCodec("video/av1").error().message(),
            "native publisher is waiting for encoded video samples; current bridge format is \"video/av1\"");
  EXPECT_EQ(PublisherAudioCodec("opus")->capability.clockRate, 48000u);
  EXPECT_EQ(PublisherAudioCodec("audio/pcm-f32le").error().message(),
            "native publisher is waiting for encoded audio samples; current bridge format is \"audio/pcm-f32le\"");

  auto request = Request(false);
  EXPECT_EQ(PublisherTrackName("screen", request), "screen:Screen 1");
  // A label of blanks counts as none, so the name falls to the source's label, trimmed to
  // "Display".
  request.session.sourceLabel = "  ";
  request.source.label = " Display ";
  EXPECT_EQ(PublisherTrackName("screen-audio", request), "screen-audio:Display");
  request.source.label = "";
  // With both labels empty the id is used unchanged. It holds a colon of its own, so in
  // "screen:display:1" the prefix ends at the first colon.
  EXPECT_EQ(PublisherTrackName("screen", request), "screen:display:1");
}

}  // namespace
}  // namespace velmora::capture::publisherengine
