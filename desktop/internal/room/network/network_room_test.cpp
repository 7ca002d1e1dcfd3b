// The networked room client against the local room server (started here in
// its own process; the test runs in a loopback-only network namespace).
#include "internal/room/network/network_room.h"
#include "internal/room/network/room_server_testing.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <future>
#include <mutex>
#include <set>
#include <nlohmann/json.hpp>
#include <thread>

#include "internal/base/process.h"
#include "internal/base/temp_dir.h"

namespace velmora::room {
namespace {

using testing::MakeToken;
using testing::RoomServerProcess;

using namespace std::chrono_literals;

// Waits for the room's disconnect event.
struct DisconnectWatch {
  // Guards reason, which the room's callback writes and the waiting test reads, possibly on
  // different threads.
  std::mutex mu;
  std::condition_variable cv;
  // Empty until the room reports a disconnect, which lets Wait tell a timeout from an event whose
  // text is empty. A later event would overwrite the earlier text.
  std::optional<std::string> reason;
  // The callback keeps a plain pointer to this watch, so the watch must outlive the room that
  // holds the events and must not be moved or copied meanwhile.
  RoomEvents Events() {
    RoomEvents e;
    e.onDisconnected = [this](const std::string& r) {
      std::lock_guard lock(mu);
      reason = r;
      cv.notify_all();
    };
    return e;
  }
  // Returns the reason, or nothing when the timeout passes first. The predicate covers an event
  // that arrived before the wait began, which would otherwise be missed, and wakeups without an
  // event.
  std::optional<std::string> Wait(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, timeout, [&] { return reason.has_value(); });
    return reason;
  }
};

// The WebRTC form of H.264: a 90 kHz clock, no channel count because it is video, and
// packetization mode 1, which lets a large unit be split over several RTP packets.
const CodecCapability kH264{"video/H264", 90000, 0,
                            "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f"};
const CodecCapability kOpus{"audio/opus", 48000, 2, ""};

// A 640x360 screen track.
TrackPublicationOptions ScreenOptions() {
  TrackPublicationOptions o;
  o.name = "screen";
  o.source = TrackSource::kScreenShare;
  o.videoWidth = 640;
  o.videoHeight = 360;
  return o;
}

// A tiny but well-formed Opus packet (one 20 ms CELT frame of silence).
const std::vector<uint8_t> kOpusSilence = {0xfc, 0xff, 0xfe};

// A pull source that hands out the same silent packet a set number of times and then reports the
// end of the stream. It counts its binds so that a test can check how often the writer bound it.
class OpusProvider : public SampleProvider {
 public:
  explicit OpusProvider(int packets) : left_(packets) {}
  base::Result<ProvidedSample> NextSample(const base::Context& ctx) override {
    // Checked before the count goes down, so a cancelled call uses up no packet.
    if (ctx.Done()) return ctx.Err();
    // The count is tested before it is lowered: with 2 packets, two calls see 2 and 1 and deliver,
    // the third sees 0 and ends the stream. Later calls see negative values and keep ending it.
    if (left_-- <= 0) return ErrEndOfStream();
    // Paces delivery at the packet's own duration, so 50 packets take about one second, as live
    // sound would.
    std::this_thread::sleep_for(20ms);
    return ProvidedSample{std::make_shared<const std::vector<uint8_t>>(kOpusSilence), 20ms};
  }
  void OnBind() override { ++binds; }
  // Atomic because the test reads it while the writer may be running on another thread.
  std::atomic<int> binds{0};

 private:
  int left_;
};

TEST(NetworkRoom, WrongTokenGivesTheServersRefusal) {
  base::TempDir dir("room-net");
  // The token below carries this server's real key but is made with another secret, so the refusal
  // is about the secret and not about an unknown key.
  RoomServerProcess server(VELMORA_SOURCE_DIR, dir.path());
  ASSERT_TRUE(server.ok());
  auto client = NewNetworkRoomClient();
  std::string bad = MakeToken(server.key(), "not-the-secret-not-the-secret-00", "desktop", "r");
  auto r = client->Connect(base::Context::Background(), server.url(), bad, {});
  ASSERT_FALSE(r.ok());
  // The server's own words have to reach the caller, not just a general connection failure.
  EXPECT_NE(r.error().message().find("401 invalid token"), std::string::npos) << r.error().message();
  EXPECT_EQ(r.error().message().find(bad), std::string::npos);
  // Takes the part of the token after its last dot. A message that quoted just this part would
  // pass the check for the whole token above.
  EXPECT_EQ(r.error().message().find(bad.substr(bad.rfind('.') + 1)), std::string::npos);
}

TEST(NetworkRoom, PublishesOverTlsWithThePullWriter) {
  base::TempDir dir("room-net");
  RoomServerProcess server(VELMORA_SOURCE_DIR, dir.path());
  ASSERT_TRUE(server.ok());
  ::setenv("SSL_CERT_FILE", server.caFile().c_str(), 1);
  // The CA file variable is set before the client exists and removed once the connect returns, so
  // it covers both steps and does not carry over to later tests in this process.
  auto client = NewNetworkRoomClient();
  auto room = client->Connect(base::Context::Background(), server.tlsUrl(),
                              MakeToken(server.key(), server.secret(), "desktop", "r"), {});
  ::unsetenv("SSL_CERT_FILE");
  ASSERT_TRUE(room.ok()) << room.error().message();
  auto track = client->NewLocalTrack(kOpus);
  ASSERT_TRUE(track.ok());
  auto provider = std::make_shared<OpusProvider>(50);
  // A promise can be fulfilled once and throws on a second try, so a repeated bind or completion
  // would not go unnoticed.
  std::promise<void> bound, completed;
  (*track)->OnBind([&] {
    // Signalled before StartWrite, so the wait on bound shows that the callback ran even if
    // starting the writer then fails.
    bound.set_value();
    EXPECT_TRUE((*track)->StartWrite(provider, [&] { completed.set_value(); }).ok());
  });
  TrackPublicationOptions o;
  o.name = "screen-audio";
  o.source = TrackSource::kScreenShareAudio;
  o.stereo = true;
  o.disableDtx = true;
  auto pub = (*room)->PublishTrack(*track, o);
  ASSERT_TRUE(pub.ok()) << pub.error().message();
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  EXPECT_EQ((*pub)->Sid().rfind("TR_", 0), 0u);
  ASSERT_EQ(bound.get_future().wait_for(5s), std::future_status::ready);
  // The provider needs about one second for its 50 packets. Waiting for completion here keeps the
  // unpublish below from cutting the stream short.
  ASSERT_EQ(completed.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(provider->binds, 1);
  EXPECT_FALSE((*room)->UnpublishTrack("TR_nothing").ok());
  EXPECT_TRUE((*room)->UnpublishTrack((*pub)->Sid()).ok());
  // The track is still open here but no longer published, and that alone must make a write fail.
  // After Close below, the failure must be the specific closed-track error.
  EXPECT_FALSE((*track)->WriteSample(Sample{kOpusSilence, 20ms}).ok());
  (*room)->Disconnect();
  (*track)->Close();
  EXPECT_TRUE((*track)->WriteSample(Sample{kOpusSilence, 20ms}).Is(ErrTrackClosed()));
  // The server recorded what was written.
  auto file = std::filesystem::path(server.recordDir()) / "desktop-screen-audio.opus";
  // 50 packets of 3 bytes are 150 bytes of sound, and the file must be larger than that. Whatever
  // the file format adds around the packets counts towards the size.
  EXPECT_GT(std::filesystem::file_size(file), 50u * 3);
}

// The journal's entries, one JSON object a line (lines that do not parse left out).
std::vector<nlohmann::json> JournalEntries(const std::string& dir) {
  std::vector<nlohmann::json> out;
  // A journal that does not exist yet reads as empty, because the first getline fails, so callers
  // can poll before the server has written anything.
  std::ifstream journal(std::filesystem::path(dir) / "journal.jsonl");
  for (std::string line; std::getline(journal, line);) {
    // With exceptions turned off, a bad line gives a discarded value that is not an object. A last
    // line caught half written is therefore skipped and can be picked up by a later read.
    auto e = nlohmann::json::parse(line, nullptr, false);
    if (e.is_object()) out.push_back(std::move(e));
  }
  return out;
}

// Waits (up to timeout) for the first journal entry that match accepts.
std::optional<nlohmann::json> WaitJournal(const std::string& dir, const std::function<bool(const nlohmann::json&)>& match,
                                          std::chrono::milliseconds timeout = 10s) {
  // The deadline is checked after a read, so even a zero timeout looks at the journal once. Each
  // round reads the file again from the start, so match may see the same entry several times.
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    for (auto& e : JournalEntries(dir)) {
      if (match(e)) return e;
    }
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(50ms);
  }
}

// Each audio sample's level goes out in its packet's audio level extension
// (RFC 6464), read back by the server: voice and level as written, and no
// level on packets whose sample had none.
TEST(NetworkRoom, AudioLevelsReachTheServerInTheLevelExtension) {
  base::TempDir dir("room-net");
  RoomServerProcess server(VELMORA_SOURCE_DIR, dir.path());
  ASSERT_TRUE(server.ok());
  auto client = NewNetworkRoomClient();
  auto room = client->Connect(base::Context::Background(), server.url(),
                              MakeToken(server.key(), server.secret(), "desktop", "r"), {});
  ASSERT_TRUE(room.ok()) << room.error().message();
  auto track = client->NewLocalTrack(kOpus);
  ASSERT_TRUE(track.ok());
  TrackPublicationOptions o;
  o.name = "screen-audio";
  o.source = TrackSource::kScreenShareAudio;
  o.disableDtx = true;
  ASSERT_TRUE((*room)->PublishTrack(*track, o).ok());
  struct Run {
    std::optional<AudioLevel> level;
    int packets;
  };
  // 75 packets in all: 25 with voice at level 24, 25 without voice at level 90, and 25 with no
  // level. So 50 carry a level and 25 of those are marked as voice.
  const Run runs[] = {{AudioLevel{24, true}, 25}, {AudioLevel{90, false}, 25}, {std::nullopt, 25}};
  for (const auto& run : runs) {
    for (int i = 0; i < run.packets; ++i) {
      ASSERT_TRUE((*track)->WriteSample(Sample{kOpusSilence, 20ms, run.level}).ok());
      std::this_thread::sleep_for(20ms);
    }
  }
  (*room)->Disconnect();
  (*track)->Close();
  // Looked for after the disconnect because the totals come with the track's end. The journal is
  // polled since the server writes it from its own process.
  auto ended = WaitJournal(dir.path(), [](const nlohmann::json& e) {
    return e.value("event", "") == "track-ended" && e.value("name", "") == "screen-audio";
  });
  ASSERT_TRUE(ended.has_value());
  SCOPED_TRACE(ended->dump());
  const auto& levels = (*ended)["audioLevels"];
  // The lower bounds here allow five lost packets: 70 of 75, 45 of 50 and 20 of 25. The upper
  // bounds are exact, so a level or voice mark on a packet that should have none fails the test.
  EXPECT_GE(ended->value("packets", 0), 70);
  EXPECT_GE(levels.value("packets", 0), 45);
  EXPECT_LE(levels.value("packets", 0), 50);
  EXPECT_GE(levels.value("voice", 0), 20);
  EXPECT_LE(levels.value("voice", 0), 25);
  // Levels count decibels below full scale, so the loudest is the smallest number, 24, and the
  // quietest is 90. The default of -1 matches neither, so a missing field fails.
  EXPECT_EQ(levels.value("loudest", -1), 24);
  EXPECT_EQ(levels.value("quietest", -1), 90);
}

// A viewer that joins needs a key frame: the server's picture-loss request
// reaches the publishing track's callback.
TEST(NetworkRoom, ViewerJoiningAsksThePublisherForAKeyFrame) {
  base::TempDir dir("room-net");
  RoomServerProcess server(VELMORA_SOURCE_DIR, dir.path());
  ASSERT_TRUE(server.ok());
  auto client = NewNetworkRoomClient();
  auto room = client->Connect(base::Context::Background(), server.url(),
                              MakeToken(server.key(), server.secret(), "desktop", "r"), {});
  ASSERT_TRUE(room.ok()) << room.error().message();
  auto track = client->NewLocalTrack(kH264);
  ASSERT_TRUE(track.ok());
  // Atomic because the callback may raise it on another thread while the test polls it.
  std::atomic<int> requests{0};
  (*track)->OnKeyFrameRequest([&] { ++requests; });
  const TrackPublicationOptions o = ScreenOptions();
  ASSERT_TRUE((*room)->PublishTrack(*track, o).ok());
  // Publishing itself asks for the key frame the stream begins with.
  auto until = std::chrono::steady_clock::now() + 10s;
  while (requests == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  // Fixes the starting count at exactly one before the viewer joins, so the second request awaited
  // below has to come later.
  ASSERT_EQ(requests.load(), 1);
  std::atomic<bool> stop{false};
  // Keeps the stream live, about 30 units a second, while the viewer connects. The key unit goes
  // out once and is not sent again on request, as the test counts requests and does not answer
  // them.
  std::thread writer([&] {
    const std::vector<uint8_t> key = {0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xce, 0, 0, 0, 1, 0x65, 0x88, 0x84};
    const std::vector<uint8_t> unit = {0, 0, 0, 1, 0x41, 0x9a, 0x02, 0x04};
    (void)(*track)->WriteSample(Sample{key, 33ms});
    while (!stop) {
      (void)(*track)->WriteSample(Sample{unit, 33ms});
      std::this_thread::sleep_for(33ms);
    }
  });
  ConnectOptions viewerOptions;
  // The request under test arises when a viewer starts to receive the track, so this join asks to
  // be subscribed.
  viewerOptions.autoSubscribe = true;
  auto viewer = client->Connect(base::Context::Background(), server.url(),
                                MakeToken(server.key(), server.secret(), "viewer", "r"), viewerOptions);
  ASSERT_TRUE(viewer.ok()) << viewer.error().message();
  until = std::chrono::steady_clock::now() + 20s;
  while (requests < 2 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  // Set before the join, since the writer loops until it sees the flag. The writer must also be
  // finished before the track it uses is closed below.
  stop = true;
  writer.join();
  // At least two rather than exactly two, because more requests may arrive while the viewer still
  // waits for a key frame.
  EXPECT_GE(requests.load(), 2);
  (*viewer)->Disconnect();
  (*room)->Disconnect();
  (*track)->Close();
}

// A room that refuses video (its answer gives the video m-line port 0): the
// video publish fails naming the refusal, audio published next on the same
// connection connects and is recorded, and publishing video again, try after
// try, is refused again at once: no try adds an m-line to the offers or
// announces a track the room would refuse.
TEST(NetworkRoom, RefusedVideoLineLeavesAudioGoing) {
  base::TempDir dir("room-net");
  RoomServerProcess server(VELMORA_SOURCE_DIR, dir.path(), {"--refuse-video"});
  ASSERT_TRUE(server.ok());
  auto client = NewNetworkRoomClient();
  auto room = client->Connect(base::Context::Background(), server.url(),
                              MakeToken(server.key(), server.secret(), "desktop", "r"), {});
  ASSERT_TRUE(room.ok()) << room.error().message();
  auto video = client->NewLocalTrack(kH264);
  ASSERT_TRUE(video.ok());
  auto refused = (*room)->PublishTrack(*video, ScreenOptions());
  ASSERT_FALSE(refused.ok());
  // Callers tell a refusal from a timeout by this error kind, and the message must name the track
  // that was turned down.
  EXPECT_TRUE(refused.error().Is(ErrTrackRefused())) << refused.error().message();
  EXPECT_NE(refused.error().message().find("video track \"screen\""), std::string::npos) << refused.error().message();

  auto audio = client->NewLocalTrack(kOpus);
  ASSERT_TRUE(audio.ok());
  TrackPublicationOptions o;
  o.name = "screen-audio";
  o.source = TrackSource::kScreenShareAudio;
  auto pub = (*room)->PublishTrack(*audio, o);
  ASSERT_TRUE(pub.ok()) << pub.error().message();
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE((*audio)->WriteSample(Sample{kOpusSilence, 20ms}).ok());
    std::this_thread::sleep_for(20ms);
  }
  constexpr int kRetries = 20;
  for (int again = 0; again < kRetries; ++again) {
    // A new track each time, so the refusal has to be remembered by the room connection and not by
    // the track object.
    auto video2 = client->NewLocalTrack(kH264);
    auto r = (*room)->PublishTrack(*video2, ScreenOptions());
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().Is(ErrTrackRefused())) << r.error().message();
    (*video2)->Close();
  }
  EXPECT_TRUE((*audio)->WriteSample(Sample{kOpusSilence, 20ms}).ok());
  (*room)->Disconnect();
  (*audio)->Close();
  (*video)->Close();
  auto file = std::filesystem::path(server.recordDir()) / "desktop-screen-audio.opus";
  ASSERT_TRUE(std::filesystem::exists(file));
  // 51 packets of 3 bytes were written. The bound of 120 bytes, the size of 40 packets, leaves
  // room for some loss at the start or end.
  EXPECT_GT(std::filesystem::file_size(file), 40u * 3);

  // Every offer carries the data channels' section; a line the room refused
  // is offered again refused (port 0) and outside the bundle.
  std::ifstream journal(std::filesystem::path(dir.path()) / "journal.jsonl");
  // Grows as answers are met in journal order, so each offer is checked only against the lines
  // refused before it.
  std::set<std::string> refusedSoFar;
  int offers = 0, announced = 0;
  size_t mostSections = 0;
  for (std::string line; std::getline(journal, line);) {
    auto e = nlohmann::json::parse(line, nullptr, false);
    if (!e.is_object() || e.value("participant", "") != "desktop") continue;
    // Directions are the server's: what the client sends is "in" and what it receives is "out".
    if (e.value("type", "") == "addTrack" && e.value("dir", "") == "in") ++announced;
    const bool offer = e.value("type", "") == "offer" && e.value("dir", "") == "in";
    const bool answer = e.value("type", "") == "answer" && e.value("dir", "") == "out";
    if (!offer && !answer) continue;
    // A field missing from the entry reads as an empty set.
    std::set<std::string> rejected = e.value("rejected", std::set<std::string>{});
    std::set<std::string> bundle = e.value("bundle", std::set<std::string>{});
    if (answer) {
      refusedSoFar.insert(rejected.begin(), rejected.end());
      continue;
    }
    ++offers;
    SCOPED_TRACE(line);
    auto sections = e.value("sections", std::vector<std::string>{});
    mostSections = std::max(mostSections, sections.size());
    EXPECT_EQ(std::count_if(sections.begin(), sections.end(), [](const std::string& s) { return s.rfind("application:", 0) == 0; }), 1);
    for (const auto& mid : refusedSoFar) EXPECT_TRUE(rejected.count(mid)) << mid;
    for (const auto& mid : rejected) EXPECT_FALSE(bundle.count(mid)) << mid;
  }
  // The refused video, the data channels and the sound, whatever the tries.
  EXPECT_EQ(mostSections, 3u);
  // One offer for the first video try and one for the audio, with one announcement each. The 20
  // retries must add none; had each added a line, the largest offer would have 23 sections, not 3.
  EXPECT_EQ(offers, 2);
  EXPECT_EQ(announced, 2);
  // Without a recorded refusal, the check that refused lines stay refused would loop over nothing
  // and pass.
  EXPECT_FALSE(refusedSoFar.empty());
}

// A publish whose offer the server leaves unanswered fails without a
// refusal; the next try takes over the line it left instead of adding one,
// so the offers keep their sections try after try, and the try that is
// answered sends on that line.
TEST(NetworkRoom, AnUnansweredPublishLeavesItsLineToTheNextTry) {
  base::TempDir dir("room-net");
  constexpr int kUnanswered = 3;
  RoomServerProcess server(VELMORA_SOURCE_DIR, dir.path(), {"--withhold-first-answers", std::to_string(kUnanswered)});
  ASSERT_TRUE(server.ok());
  NetworkRoomOptions options;
  // Shorter than the 10 s default, because each unanswered try waits this out: three tries take
  // about 4.5 s instead of 30 s.
  options.publishTimeout = 1500ms;
  auto client = NewNetworkRoomClient(options);
  auto room = client->Connect(base::Context::Background(), server.url(),
                              MakeToken(server.key(), server.secret(), "desktop", "r"), {});
  ASSERT_TRUE(room.ok()) << room.error().message();
  TrackPublicationOptions o;
  o.name = "screen-audio";
  o.source = TrackSource::kScreenShareAudio;
  for (int i = 0; i < kUnanswered; ++i) {
    auto track = client->NewLocalTrack(kOpus);
    ASSERT_TRUE(track.ok());
    auto r = (*room)->PublishTrack(*track, o);
    ASSERT_FALSE(r.ok());
    // A missing answer is not a refusal. Treating it as one would make the room turn down the next
    // try at once instead of offering again.
    EXPECT_FALSE(r.error().Is(ErrTrackRefused())) << r.error().message();
    EXPECT_NE(r.error().message().find("no answer"), std::string::npos) << r.error().message();
    (*track)->Close();
  }
  auto audio = client->NewLocalTrack(kOpus);
  ASSERT_TRUE(audio.ok());
  auto pub = (*room)->PublishTrack(*audio, o);
  ASSERT_TRUE(pub.ok()) << pub.error().message();
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE((*audio)->WriteSample(Sample{kOpusSilence, 20ms}).ok());
    std::this_thread::sleep_for(20ms);
  }
  (*room)->Disconnect();
  (*audio)->Close();
  auto file = std::filesystem::path(server.recordDir()) / "desktop-screen-audio.opus";
  ASSERT_TRUE(std::filesystem::exists(file));
  EXPECT_GT(std::filesystem::file_size(file), 40u * 3);

  // Every try offered the same line beside the data channels' section.
  std::ifstream journal(std::filesystem::path(dir.path()) / "journal.jsonl");
  std::vector<std::vector<std::string>> offers;
  for (std::string line; std::getline(journal, line);) {
    auto e = nlohmann::json::parse(line, nullptr, false);
    if (!e.is_object() || e.value("participant", "") != "desktop") continue;
    if (e.value("type", "") == "offer" && e.value("dir", "") == "in") {
      offers.push_back(e.value("sections", std::vector<std::string>{}));
    }
  }
  // Three unanswered offers and the one that is answered. With the count fixed, offers[0] below is
  // sure to exist.
  ASSERT_EQ(offers.size(), size_t(kUnanswered + 1));
  EXPECT_EQ(offers[0].size(), 2u);
  // Compares the whole lists, so a changed order or a replaced line fails as well as an added one.
  for (const auto& sections : offers) EXPECT_EQ(sections, offers[0]);
}

// The server going away mid-share reaches the caller, writes fail from then
// on, and a new connect works once the server is back on the same address.
TEST(NetworkRoom, ServerLossIsReportedAndTheNextConnectRecovers) {
  struct Case {
    const char* what;
    int sig;
    const char* reason;
    // Used both as the longest wait for the event and as the limit on the time since the signal
    // was sent.
    std::chrono::milliseconds within;
  };
  // SIGTERM lets the server say goodbye, and SIGKILL drops the connection without a word. SIGSTOP
  // leaves the connection open but silent, so just the missing pong reveals it: a ping interval of
  // 1 s plus a 2 s timeout is about 3 s, inside the 5 s allowed.
  const Case cases[] = {
      {"server shutdown", SIGTERM, "room server ended the connection: SERVER_SHUTDOWN", 3s},
      {"killed server", SIGKILL, "room signal connection lost", 3s},
      {"stalled server", SIGSTOP, "no pong within 2 s", 5s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    base::TempDir dir("room-net");
    // Held by pointer so that it can be destroyed in mid-test, before the second server starts on
    // its port.
    auto server = std::make_unique<RoomServerProcess>(VELMORA_SOURCE_DIR, dir.path(), std::vector<std::string>{"--ping-interval", "1", "--ping-timeout", "2"});
    ASSERT_TRUE(server->ok());
    // Copied out because they are needed after the server object is gone. The later connect uses
    // the same key and secret, so the restarted server has to accept them.
    const std::string port = server->port(), key = server->key(), secret = server->secret(), url = server->url();
    auto client = NewNetworkRoomClient();
    // Declared before the room so that it is destroyed after it, as the room's callback points
    // into it.
    DisconnectWatch watch;
    ConnectOptions co;
    co.events = watch.Events();
    auto room = client->Connect(base::Context::Background(), url, MakeToken(key, secret, "desktop", "r"), co);
    ASSERT_TRUE(room.ok()) << room.error().message();
    auto track = client->NewLocalTrack(kH264);
    ASSERT_TRUE(track.ok());
    const TrackPublicationOptions o = ScreenOptions();
    ASSERT_TRUE((*room)->PublishTrack(*track, o).ok());
    const std::vector<uint8_t> unit = {0, 0, 0, 1, 0x65, 0x88, 0x84, 0x00};
    EXPECT_TRUE((*track)->WriteSample(Sample{unit, 33ms}).ok());

    // Taken before the signal, so the time Stop itself needs counts against the limit.
    auto started = std::chrono::steady_clock::now();
    server->Stop(c.sig);
    auto reason = watch.Wait(c.within);
    ASSERT_TRUE(reason.has_value());
    EXPECT_NE(reason->find(c.reason), std::string::npos) << *reason;
    EXPECT_LT(std::chrono::steady_clock::now() - started, c.within);
    // Checked once the reason has arrived: from then on, both a write to the published track and a
    // new publish must fail.
    EXPECT_FALSE((*track)->WriteSample(Sample{unit, 33ms}).ok());
    EXPECT_FALSE((*room)->PublishTrack(*track, o).ok());
    (*room)->Disconnect();
    (*track)->Close();
    // The first server has to go before the next one can listen on the same port.
    server.reset();

    base::TempDir dir2("room-net");
    RoomServerProcess again(VELMORA_SOURCE_DIR, dir2.path(), {"--port", port});
    ASSERT_TRUE(again.ok());
    // The same client object connects again, which shows that a lost room leaves nothing behind in
    // the client that blocks a new one.
    auto room2 = client->Connect(base::Context::Background(), url, MakeToken(key, secret, "desktop", "r"), {});
    ASSERT_TRUE(room2.ok()) << room2.error().message();
    auto track2 = client->NewLocalTrack(kH264);
    ASSERT_TRUE((*room2)->PublishTrack(*track2, o).ok());
    EXPECT_TRUE((*track2)->WriteSample(Sample{unit, 33ms}).ok());
    (*room2)->Disconnect();
    (*track2)->Close();
  }
}

}  // namespace
}  // namespace velmora::room
