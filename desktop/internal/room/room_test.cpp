/*
 * Tests the room client that records to disk, the choice of a room client and the naming of
 * recording files. The recording tests share one path: connect, make a track, publish it, write
 * samples or start a writer that pulls them, disconnect, then compare files, journal or counts
 * with what was written. Callbacks may run on other threads, so what they change is kept in
 * atomics or under a mutex and, where needed, polled with WaitFor. Small helpers build Opus
 * packets and read Ogg pages back, so the audio file is checked page by page.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <thread>

#include "internal/base/env.h"
#include "internal/base/temp_dir.h"
#include "internal/room/ogg_opus.h"
#include "internal/room/recording_room.h"
#include "internal/room/room.h"

namespace velmora::room {
namespace {

using namespace std::chrono_literals;

const CodecCapability kH264{"video/H264", 90000, 0,
                            "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f"};
const CodecCapability kOpus{"audio/opus", 48000, 2, ""};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Holds just the header fields the tests compare. crcOk is the outcome of computing the checksum
// again, not a field of the page.
struct OggPage {
  uint8_t flags = 0;
  int64_t granule = 0;
  uint32_t seq = 0;
  std::string body;
  bool crcOk = false;
};

// Walks from page to page by computed length and stops where no full 27-byte header or "OggS" mark
// follows, so stray bytes show up as a wrong page count and not as an error.
std::vector<OggPage> ParseOgg(const std::string& data) {
  std::vector<OggPage> pages;
  size_t at = 0;
  while (at + 27 <= data.size() && data.compare(at, 4, "OggS") == 0) {
    OggPage p;
    p.flags = uint8_t(data[at + 5]);
    // Multi-byte fields are little-endian, so each loop begins with the highest byte: stored bytes
    // C0 03 give (0x03 << 8) | 0xC0 = 960. The cast to uint8_t keeps bytes from 0x80 up from being
    // sign-extended into the result.
    for (int i = 7; i >= 0; --i) p.granule = (p.granule << 8) | uint8_t(data[at + 6 + i]);
    for (int i = 3; i >= 0; --i) p.seq = (p.seq << 8) | uint8_t(data[at + 18 + i]);
    uint32_t crc = 0;
    for (int i = 3; i >= 0; --i) crc = (crc << 8) | uint8_t(data[at + 22 + i]);
    size_t segs = uint8_t(data[at + 26]);
    size_t len = 0;
    // The table after the header has one length byte for each segment, and their sum is the body
    // size: a 300-byte packet is listed as 255 and 45.
    for (size_t i = 0; i < segs; ++i) len += uint8_t(data[at + 27 + i]);
    size_t total = 27 + segs + len;
    std::string page = data.substr(at, total);
    // The checksum covers the page with its own four bytes zero, so they are cleared in a copy
    // before it is computed.
    for (int i = 0; i < 4; ++i) page[22 + i] = 0;
    p.crcOk = OggCrc({reinterpret_cast<const uint8_t*>(page.data()), page.size()}) == crc;
    p.body = data.substr(at + 27 + segs, len);
    pages.push_back(p);
    at += total;
  }
  return pages;
}

// A CELT-only 20 ms stereo packet header (config 31, stereo, one frame).
std::vector<uint8_t> OpusPacket(size_t bytes) {
  std::vector<uint8_t> p(bytes, 0x55);
  // Gives 0xF8 | 0x04 = 0xFC. The caller must ask for at least one byte; the rest is filler, since
  // the tests look at framing and not at sound.
  p[0] = (31 << 3) | 0x04;
  return p;
}

template <typename Pred>
bool WaitFor(Pred pred) {
  // Polls for at least two seconds (2000 sleeps of 1 ms or more) before giving up; the check after
  // the loop still catches a change made during the last sleep.
  for (int i = 0; i < 2000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return pred();
}

TEST(RecordingRoom, RecordsTracksFilesAndJournal) {
  base::TempDir dir("room");
  RecordingRoomClient client({dir.path(), true});
  // A default thread id stands for no thread, so it tells "not bound yet" apart from a real
  // thread.
  std::atomic<std::thread::id> bindThread{};
  std::atomic<int> published{0};
  ConnectOptions opts;
  opts.events.onLocalTrackPublished = [&](const std::string&) { published++; };
  auto room = client.Connect(base::Context::Background(), "wss://rooms.example/rtc", "secret-token-value", opts);
  ASSERT_TRUE(room.ok()) << room.error().message();

  auto video = client.NewLocalTrack(kH264);
  auto audio = client.NewLocalTrack(kOpus);
  ASSERT_TRUE(video.ok() && audio.ok());
  (*video)->OnBind([&] { bindThread = std::this_thread::get_id(); });

  // Not yet published: refused.
  std::vector<uint8_t> frame = {0, 0, 0, 1, 0x65, 1, 2, 3};
  EXPECT_FALSE((*video)->WriteSample({frame, 33ms}).ok());

  auto vpub = (*room)->PublishTrack(*video, {"desktop-sender:screen", TrackSource::kScreenShare, 1920, 1080});
  auto apub = (*room)->PublishTrack(
      *audio, {"desktop-sender:screen-audio", TrackSource::kScreenShareAudio, 0, 0, true, true});
  ASSERT_TRUE(vpub.ok() && apub.ok());
  EXPECT_NE((*vpub)->Sid(), (*apub)->Sid());
  // Both events come asynchronously. Waiting here also keeps "bind" ahead of "write" in the
  // journal order checked at the end.
  ASSERT_TRUE(WaitFor([&] { return bindThread.load() != std::thread::id{} && published == 2; }));
  // The bind callback must not run on the thread that called PublishTrack.
  EXPECT_NE(bindThread.load(), std::this_thread::get_id());

  std::string expectedH264;
  const std::vector<uint8_t> parameterSets = {0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xce};
  for (int i = 0; i < 5; ++i) {
    frame.back() = uint8_t(i);
    std::vector<uint8_t> unit = frame;
    // The low five bits of the byte after the start code give the unit type: 0x67 is 7 (SPS), 0x68
    // is 8 (PPS) and 0x65 is 5 (IDR). With both sets ahead of the first IDR nothing is held back,
    // so the file must equal every byte written.
    if (i == 0) unit.insert(unit.begin(), parameterSets.begin(), parameterSets.end());
    ASSERT_TRUE((*video)->WriteSample({unit, 33333333ns}).ok());
    expectedH264.append(unit.begin(), unit.end());
  }
  // Sizes run from 40 to 89 bytes, so a packet written under the wrong length would shift the
  // pages after it.
  for (int i = 0; i < 50; ++i) ASSERT_TRUE((*audio)->WriteSample({OpusPacket(40 + i), 20ms}).ok());
  EXPECT_TRUE((*room)->UnpublishTrack((*apub)->Sid()).ok());
  EXPECT_FALSE((*audio)->WriteSample({OpusPacket(40), 20ms}).ok());
  (*room)->Disconnect();
  (*video)->Close();
  (*audio)->Close();
  // A closed track is told apart from an unpublished one by this particular error, so SameAs is
  // used and not just a failed result.
  EXPECT_TRUE((*video)->WriteSample({frame, 33ms}).SameAs(ErrTrackClosed()));

  auto tracks = client.Tracks();
  ASSERT_EQ(tracks.size(), 2u);
  EXPECT_EQ(tracks[0].samples, 5u);
  // A sample's media time is where it starts: the fifth begins after four durations, at 133333332
  // ns.
  EXPECT_EQ(tracks[0].detail.back().mediaTimeNs, 4 * 33333333);
  EXPECT_EQ(tracks[1].samples, 50u);
  EXPECT_EQ(ReadFile(dir.path() + "/desktop-sender:screen.h264"), expectedH264);

  auto pages = ParseOgg(ReadFile(dir.path() + "/desktop-sender:screen-audio.opus"));
  // Two header pages and one page for each of the 50 packets.
  ASSERT_EQ(pages.size(), 52u);
  EXPECT_EQ(pages[0].body.substr(0, 8), "OpusHead");
  EXPECT_EQ(pages[0].flags, 0x02);
  // Byte 9 of the head packet, after the 8-byte mark and the version byte, is the channel count.
  EXPECT_EQ(uint8_t(pages[0].body[9]), 2);
  EXPECT_EQ(pages[1].body.substr(0, 8), "OpusTags");
  for (size_t i = 0; i < pages.size(); ++i) {
    EXPECT_TRUE(pages[i].crcOk) << i;
    EXPECT_EQ(pages[i].seq, i);
    if (i >= 2) {
      // The granule is the position at the end of the page's packet. 20 ms at 48000 Hz is 960
      // samples, so the first audio page (i = 2) ends at pre-skip + 960 and the last (i = 51) at
      // pre-skip + 48000.
      EXPECT_EQ(pages[i].granule, kOggOpusPreSkip + int64_t(i - 1) * 960) << i;
    }
  }
  // The last audio page itself carries the end-of-stream flag; no empty page is added for it.
  EXPECT_EQ(pages.back().flags, 0x04);

  std::string journalText = ReadFile(dir.path() + "/room.jsonl");
  // The journal may tell the token's length, 18 here, but must not contain its text.
  EXPECT_EQ(journalText.find("secret-token-value"), std::string::npos);
  auto journal = client.Journal();
  std::vector<std::string> ops;
  int64_t lastMono = -1;
  uint64_t lastSeq = 0;
  for (auto& line : journal) {
    EXPECT_GE(line["monoNs"].get<int64_t>(), lastMono);
    // Numbers start at 1 and have no gaps, so a lost or reordered line fails here.
    EXPECT_EQ(line["seq"].get<uint64_t>(), lastSeq + 1);
    lastMono = line["monoNs"].get<int64_t>();
    lastSeq = line["seq"].get<uint64_t>();
    // Folds runs of the same operation, so the many "write" lines become one entry.
    if (ops.empty() || ops.back() != line["op"]) ops.push_back(line["op"]);
  }
  EXPECT_EQ(journal.front()["tokenLength"], 18);
  std::vector<std::string> want = {"connect", "track", "publish", "bind", "write", "unpublish", "disconnect",
                                   "close"};
  // "bind" lines may interleave with the second publish; keep the first occurrence order.
  std::vector<std::string> firsts;
  for (auto& op : ops)
    if (std::find(firsts.begin(), firsts.end(), op) == firsts.end()) firsts.push_back(op);
  EXPECT_EQ(firsts, want);
}

// The .h264 file begins as a viewer's stream must: with an IDR and the SPS
// and PPS it needs, whatever came first; the units before are taken (and
// counted) but not written, and a key frame is asked for.
TEST(RecordingRoom, AnH264RecordingBeginsWithAKeyFrameAndItsParameterSets) {
  using Unit = std::vector<uint8_t>;
  const Unit sps = {0, 0, 0, 1, 0x67, 0x42, 0xc0, 0x1f}, pps = {0, 0, 0, 1, 0x68, 0xce, 0x3c, 0x80};
  const Unit idr = {0, 0, 0, 1, 0x65, 0x88, 0x84}, delta = {0, 0, 1, 0x41, 0x9a, 0x02};
  auto cat = [](std::initializer_list<Unit> parts) {
    Unit out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  struct Case {
    const char* name;
    std::vector<Unit> units;
    Unit wantFile;
    // Units taken before the recording could begin; they count as samples but are missing from the
    // file.
    uint64_t wantHeld;
    bool wantKeyFrameAsked;
  };
  const Case cases[] = {
      {"a delta first", {delta, cat({sps, pps, idr}), delta}, cat({sps, pps, idr, delta}), 1, true},
      {"an IDR without its parameter sets first", {idr, delta, cat({sps, pps, idr})}, cat({sps, pps, idr}), 2, true},
      // The parameter sets came with a unit held back: the IDR gets them.
      {"parameter sets before the IDR", {cat({sps, pps, delta}), idr, delta}, cat({sps, pps, idr, delta}), 1, true},
      {"a key frame first", {cat({sps, pps, idr}), delta}, cat({sps, pps, idr, delta}), 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::TempDir dir("room");
    RecordingRoomClient client({dir.path(), true});
    auto room = client.Connect(base::Context::Background(), "ws://127.0.0.1:9", "token", {});
    auto video = client.NewLocalTrack(kH264);
    ASSERT_TRUE(room.ok() && video.ok());
    std::atomic<int> asked{0};
    (*video)->OnKeyFrameRequest([&] { asked++; });
    ASSERT_TRUE((*room)->PublishTrack(*video, {"screen", TrackSource::kScreenShare, 640, 480}).ok());
    // Held units must still be accepted, so a writer need not know that the recording has not
    // begun.
    for (const auto& u : c.units) ASSERT_TRUE((*video)->WriteSample({u, 33ms}).ok());
    (*room)->Disconnect();
    auto track = client.Track("screen");
    ASSERT_TRUE(track);
    EXPECT_EQ(track->samples, c.units.size());
    EXPECT_EQ(track->heldBeforeKeyFrame, c.wantHeld);
    // Only whether a key frame was asked for is compared, since the number of requests is not part
    // of the rule.
    EXPECT_EQ(asked.load() > 0, c.wantKeyFrameAsked);
    const std::string file = ReadFile(dir.path() + "/screen.h264");
    EXPECT_EQ(file, std::string(c.wantFile.begin(), c.wantFile.end()));
  }
}

// Hands out n packets of 20 ms, then ends the stream.
class CountingProvider : public SampleProvider {
 public:
  explicit CountingProvider(int n) : left_(n) {}
  base::Result<ProvidedSample> NextSample(const base::Context&) override {
    // The count drops on every call: with n = 10 the calls one to ten give a sample and the
    // eleventh gives the end of the stream.
    if (left_-- <= 0) return ErrEndOfStream();
    return ProvidedSample{std::make_shared<const std::vector<uint8_t>>(OpusPacket(30)), 20ms};
  }
  void OnBind() override { binds++; }
  std::atomic<int> binds{0};

 private:
  int left_;
};

TEST(RecordingRoom, PullWriterWaitsForPublicationAndEndsOnEndOfStream) {
  RecordingRoomClient client({"", true});
  auto room = client.Connect(base::Context::Background(), "ws://127.0.0.1:1", "t", {});
  ASSERT_TRUE(room.ok());
  auto track = client.NewLocalTrack(kOpus);
  auto provider = std::make_shared<CountingProvider>(10);
  std::atomic<bool> done{false};
  ASSERT_TRUE((*track)->StartWrite(provider, [&] { done = true; }).ok());
  EXPECT_FALSE((*track)->StartWrite(provider, nullptr).ok());  // one writer at a time
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(done.load());  // nothing to write to before publication
  ASSERT_TRUE((*room)->PublishTrack(*track, {"a", TrackSource::kScreenShareAudio}).ok());
  ASSERT_TRUE(WaitFor([&] { return done.load(); }));
  auto t = client.Track("a");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->samples, 10u);
  EXPECT_TRUE(t->detail.front().pulled);
  // Ten packets of 20 ms make 200 ms, which is 200000000 ns.
  EXPECT_EQ(t->mediaTimeNs, 200000000);
  // The bind may be reported after the writer is done, so it is polled for and not read once.
  EXPECT_TRUE(WaitFor([&] { return provider->binds.load() == 1; }));
  (*track)->Close();
  (*room)->Disconnect();
}

// Stands for a source with nothing to give: NextSample returns only when its context is stopped.
class BlockingProvider : public SampleProvider {
 public:
  base::Result<ProvidedSample> NextSample(const base::Context& ctx) override {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // The predicate stays false and nothing notifies the local condition variable, so a stop
    // request is the one thing that ends this wait.
    cv.wait(lock, ctx.StopToken(), [] { return false; });
    return ErrEndOfStream();
  }
};

TEST(RecordingRoom, CloseEndsABlockedWriterAndDisconnectReportsEvents) {
  RecordingRoomClient client({"", true});
  std::vector<std::string> events;
  std::mutex mu;
  ConnectOptions opts;
  opts.events.onLocalTrackPublished = [&](const std::string& s) { std::lock_guard l(mu); events.push_back("pub " + s); };
  opts.events.onLocalTrackUnpublished = [&](const std::string& s) { std::lock_guard l(mu); events.push_back("unpub " + s); };
  opts.events.onDisconnected = [&](const std::string& r) { std::lock_guard l(mu); events.push_back("disc" + r); };
  auto room = client.Connect(base::Context::Background(), "ws://127.0.0.1:1", "t", opts);
  auto track = client.NewLocalTrack(kH264);
  auto pub = (*room)->PublishTrack(*track, {"v", TrackSource::kScreenShare, 640, 480});
  ASSERT_TRUE(pub.ok());
  std::atomic<bool> done{false};
  ASSERT_TRUE((*track)->StartWrite(std::make_shared<BlockingProvider>(), [&] { done = true; }).ok());
  (*room)->Disconnect();
  (*track)->Close();
  // Read without WaitFor on purpose: once Close has returned, the writer must have ended and its
  // callback must have run.
  EXPECT_TRUE(done.load());
  EXPECT_FALSE((*room)->PublishTrack(*track, {"v"}).ok());
  std::lock_guard l(mu);
  // Disconnecting unpublishes the track first and then reports the end, each once; the exact
  // comparison also catches a repeated event.
  EXPECT_EQ(events, (std::vector<std::string>{"pub " + (*pub)->Sid(), "unpub " + (*pub)->Sid(), "disc"}));
}

TEST(RoomClient, ChosenByConfigurationAndFailsClearlyWithoutOne) {
  base::TempDir dir("room");
  base::MapEnv env({{kRecordDirEnv, dir.path()}});
  auto recording = ChooseRoomClient(env, nullptr);
  // The directory variable alone is enough to get the recording client, even with no networked one
  // given.
  EXPECT_NE(dynamic_cast<RecordingRoomClient*>(recording.get()), nullptr);

  auto none = ChooseRoomClient(base::MapEnv(), nullptr);
  auto room = none->Connect(base::Context::Background(), "wss://x", "t", {});
  ASSERT_FALSE(room.ok());
  EXPECT_EQ(room.error().message(),
            "room client: no networked room client in this build (set VL_DESKTOP_ROOM_RECORD_DIR to record rooms "
            "locally)");
  auto networked = NewUnavailableRoomClient();
  // Without the variable the given client comes back itself, not wrapped in another.
  EXPECT_EQ(ChooseRoomClient(base::MapEnv(), networked), networked);
  // A release build never records rooms, whatever the environment says.
  EXPECT_EQ(ChooseRoomClient(env, networked, false), networked);
  EXPECT_EQ(dynamic_cast<RecordingRoomClient*>(ChooseRoomClient(env, nullptr, false).get()), nullptr);
}

// Separators and spaces become "_", so the result is a single file name. Dots inside a name may
// stay, as they cannot climb without a separator, but ".." alone becomes "_." and an empty name
// gets a fixed one.
TEST(RoomClient, RecordingFileStemStaysInsideTheFolder) {
  struct Case {
    std::string in, want;
  } cases[] = {{"desktop-sender:screen", "desktop-sender:screen"},
               {"screen:../../etc/passwd", "screen:.._.._etc_passwd"},
               {"..", "_."},
               {"", "track"},
               {"a b/c", "a_b_c"}};
  for (auto& c : cases) EXPECT_EQ(RecordingFileStem(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace velmora::room
