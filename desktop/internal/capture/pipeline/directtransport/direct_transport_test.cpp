// The direct transport over the real producer runtime, sender registry,
// media bridge and publisher engine, with a fake native engine feeding real
// H.264 units (or raw frames) and PCM through the ingest callbacks, and the
// recording room in place of a networked one.
#include "internal/capture/pipeline/directtransport/direct_transport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>

#include "internal/base/env.h"
#include "internal/base/file.h"
#include "internal/base/temp_dir.h"
#include "internal/capture/pipeline/desktopsender/registry.h"
#include "internal/capture/pipeline/desktopsender/room_transport.h"
#include "internal/capture/pipeline/h264/h264_test_tools.h"
#include "internal/capture/pipeline/ingest/native_ingest.h"
#include "internal/capture/pipeline/producers/fake_native_engine_testing.h"
#include "internal/capture/pipeline/producers/native_engine_table.h"
#include "internal/capture/pipeline/softwareencoder/software_encoder.h"
#include "internal/room/choosy_room_testing.h"
#include "internal/room/recording_room.h"

namespace velmora::capture::directtransport {
namespace {

using namespace std::chrono_literals;
using capture::testing::FakeNativeEngine;
using capture::testing::FakeNativeEngineOptions;
using capture::testing::RunCommand;

// The session id that Request() fills in, so a test can work out the runtime handle with
// RuntimeHandleFor(kSessionId) and compare it with producer ids and sender registry entries. Tests
// that need a second session use the same text ending in ":2".
constexpr char kSessionId[] = "windows-native-capture:1";
constexpr char kUrl[] = "ws://127.0.0.1:9";  // nothing listens: the sender's preflight fails fast and is only logged
constexpr char kToken[] = "room-token-abcdef";

// The publish context's sender bootstrap as JSON. includeVideo picks the path under test: true
// sends the share through the desktop sender, false leaves publishing to the engine even though a
// bootstrap is present. The single layer repeats the size, rate and bitrate that Request() asks
// for, so a change to one belongs in the other as well.
std::string SenderBootstrap(bool includeVideo) {
  return std::string(R"({"sessionId":"s1","transport":"livekit-room","ingestUrl":")") + kUrl + R"(","authToken":")" +
         kToken +
         R"(","publishPolicy":{"allowedProfiles":["medium"],"defaultProfile":"medium","audioAllowed":true},)"
         R"("includeVideo":)" + (includeVideo ? "true" : "false") +
         R"(,"includeAudio":true,"video":{"activeProfile":"medium","layers":[{"profile":"medium","width":320,)"
         R"("height":240,"fps":30,"bitrateKbps":2000,"codec":"h264","enabled":true}]}})";
}

// A complete prepare request that tests then spoil or alter field by field. An empty bootstrap
// means the engine path. The source is 1920x1080 but the session's target is 320x240, the size of
// the units the fixture encodes for the fake engine.
NativePublisherPrepareRequest Request(bool audio, const std::string& bootstrap = "") {
  NativePublisherPrepareRequest r;
  Session& s = r.session;
  s.id = kSessionId;
  s.sourceId = "display:1";
  s.sourceLabel = "Screen 1";
  s.sourceKind = "screen";
  s.state = "bootstrapped";
  s.includeAudio = audio;
  s.targetWidth = 320;
  s.targetHeight = 240;
  s.targetFrameRate = 30;
  s.targetBitrateKbps = 2000;
  r.source.id = "display:1";
  r.source.label = "Screen 1";
  r.source.kind = "screen";
  r.source.supportsSystemAudio = true;
  r.source.width = 1920;
  r.source.height = 1080;
  r.roomBinding.roomName = "room-a";
  r.context.liveKitUrl = kUrl;
  r.context.token = kToken;
  r.context.roomName = "room-a";
  r.context.desktopSenderBootstrapJson = bootstrap;
  return r;
}

// A recorded H.264 track as a viewer gets it: the stream begins with the
// parameter sets and an IDR picture, and every frame decodes without a
// complaint from the decoder.
void ExpectCleanVideo(const std::string& file) {
  // The assertion below leaves only this helper and not the calling test, so the trace with the
  // file name is what ties a failure to its track.
  SCOPED_TRACE(file);
  auto bytes = base::ReadFile(file);
  ASSERT_TRUE(bytes.ok()) << bytes.error().message();
  const h264::Bytes data(bytes->begin(), bytes->end());
  std::vector<uint8_t> leading;
  // Only the types of the first three NAL units are gathered; the rest of the stream is left to
  // the decoder below. A stream with fewer than three units gives a shorter list and fails the
  // comparison too.
  for (h264::ByteView nal : h264::SplitH264AnnexB(data)) {
    if (leading.size() == 3) break;
    leading.push_back(h264::NalUnitType(nal));
  }
  EXPECT_EQ(leading, (std::vector<uint8_t>{h264::kNalSps, h264::kNalPps, h264::kNalIdr}));
  auto decoded = h264::testing::Decode(file);
  // The decoder's complaints are compared as text, so a failure prints what it said. The frame
  // count is checked as well, because a file that decodes to nothing could also be free of
  // complaints.
  EXPECT_EQ(decoded.errors, "");
  EXPECT_GT(decoded.frames, 0);
}

// Asks ffprobe for the container's duration. No output, or output that does not start with a
// number, comes back as 0, so a broken recording fails the caller's minimum instead of needing an
// error path here. The path is put in single quotes and must not contain one itself.
double AudioSeconds(const std::string& file) {
  std::string out = RunCommand("ffprobe -v error -show_entries format=duration -of csv=p=0 '" + file + "' 2>/dev/null");
  return out.empty() ? 0 : std::atof(out.c_str());
}

// Counts the process's threads by listing /proc/self/task, which holds one directory per thread;
// the test on the first character drops "." and "..". It returns 0 if the directory cannot be
// opened.
int ThreadCount() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

// One transport with everything it runs on. The member order matters: env is built from dir's
// path, runtime holds a pointer to env, and the transport works on runtime, so each must be
// declared after what it uses and is destroyed before it.
struct Fixture {
  base::TempDir dir{"directtransport"};
  base::MapEnv env;
  CaptureRuntime runtime;
  std::shared_ptr<room::RecordingRoomClient> room;
  std::shared_ptr<FakeNativeEngine> engine;
  std::unique_ptr<NativePublisherTransport> transport;

  // Fills the runtime's tables with the recording room and the fake engine before the transport is
  // created, so that no test reaches a networked room or a real capture engine. Options given by a
  // test are kept, and only a missing display probe is filled in.
  explicit Fixture(FakeNativeEngineOptions engineOptions = Looping(), DirectTransportOptions options = {})
      : env({{"VL_DESKTOP_CAPTURE_HELPER_LOG", dir.path() + "/capture.log"}}),
        runtime(CaptureRuntime::Options{
            &env, nullptr,
            std::make_shared<softwareencoder::WindowsOpenH264EncoderFactory>(
                softwareencoder::EncoderOptions{/*frameSkip=*/false})}) {
    room = std::make_shared<room::RecordingRoomClient>(room::RecordingRoomClient::Options{dir.path() + "/room", true});
    runtime.Table<desktopsender::DesktopSenderRoomClient>().Set(room);
    engine = std::make_shared<FakeNativeEngine>(runtime.Table<ingest::NativeMediaIngest>(), engineOptions);
    // Encoded units are prepared only for an H.264 feed; with rawFormat set the engine delivers
    // raw frames instead. The short intra period keeps IDR pictures close together, so a recording
    // that starts in the middle of a group soon reaches one it can begin with.
    if (engineOptions.rawFormat.empty()) engine->units = capture::testing::EncodeScreenFrames(320, 240, 30, /*intraPeriod=*/10);
    runtime.Table<producers::NativeEngineTable>().Set(engine);
    // An empty probe would make the transport look at the X server's real displays, and the tests
    // would then depend on the machine they run on.
    if (!options.displays) options.displays = std::make_shared<capture::testing::FakeDisplays>();
    Capabilities caps;
    caps.adapter = "windows-native-desktop";
    transport = NewDirectNativePublisherTransport(runtime, caps, std::move(options));
  }
  // The transport is reset and destroyed here, while the engine, room and runtime are still whole,
  // so its producers and rooms are shut down against live objects even when a failed assertion
  // ended the test early.
  ~Fixture() {
    (void)transport->Reset();
    transport.reset();
  }

  // The default engine options. It is static so that a test can take them, change one field such
  // as rawFormat or encoderReady, and hand them to the constructor, which is when the engine is
  // built.
  static FakeNativeEngineOptions Looping() {
    FakeNativeEngineOptions o;
    o.loop = true;
    return o;
  }

  desktopsender::DesktopSenderRegistry& senders() { return runtime.Table<desktopsender::DesktopSenderRegistry>(); }

  // Refreshes until the publisher is ready (at most 10 s).
  NativePublisherState RefreshUntilReady() {
    return RefreshUntil([](const NativePublisherState& s) { return s.readyToPublish; });
  }

  // Refreshes until done holds (at most 10 s).
  NativePublisherState RefreshUntil(const std::function<bool(const NativePublisherState&)>& done) {
    // Refreshes once before the first check, then up to 500 times with 20 ms between. On a timeout
    // it returns the last state without failing, so callers must check the condition again on what
    // they get back.
    NativePublisherState s = transport->Refresh();
    for (int i = 0; i < 500 && !done(s); ++i) {
      std::this_thread::sleep_for(20ms);
      s = transport->Refresh();
    }
    return s;
  }

  // Joins rooms through a choosy room client over the recording room.
  std::shared_ptr<room::testing::ChoosyRoomClient> Choosy(std::set<room::TrackSource> refused = {}) {
    // Replaces the client that the constructor put in the table, so tests call it before their
    // first Prepare. It wraps the same recording room, which is why f.room's journal and tracks
    // still show what was joined and published through it.
    auto client = std::make_shared<room::testing::ChoosyRoomClient>(room, std::move(refused));
    runtime.Table<desktopsender::DesktopSenderRoomClient>().Set(client);
    return client;
  }

  // Counts over the fixture's whole life, warm-up cycles included. Tests that run such a cycle
  // first compare against a count taken after it.
  int Rooms(const char* op) {
    int n = 0;
    for (auto& line : room->Journal()) n += line["op"] == op;
    return n;
  }

  // Reads the file that the environment variable named when the fixture was built. A file that
  // does not exist reads as an empty string.
  std::string Log() {
    std::ifstream in(dir.path() + "/capture.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // The thread count after one publishing cycle, so that threads living as
  // long as the runtime (the ingest workers) are counted.
  int ThreadsAfterOneCycle() {
    (void)transport->Prepare(Request(true));
    (void)RefreshUntilReady();
    (void)transport->Reset();
    return ThreadCount();
  }

  // The process's threads come back down to n (their tasks end soon after a stop).
  bool ThreadsBackTo(int n) {
    // Waits up to about 10 seconds for threads to end. Falling below n is accepted too, since a
    // thread counted in the baseline may itself have ended in the meantime.
    for (int i = 0; i < 500 && ThreadCount() > n; ++i) std::this_thread::sleep_for(20ms);
    return ThreadCount() <= n;
  }

  // Every room that was joined was left again.
  void ExpectEveryRoomLeft() { EXPECT_EQ(Rooms("connect"), Rooms("disconnect")); }
};

TEST(DirectTransport, RefusedPreparesSayWhyAndStartNothing) {
  // One way to spoil a good request and the refusal it must give. The change function edits a
  // fresh Request(true), so cases do not affect each other.
  struct Case {
    const char* name;
    std::function<void(NativePublisherPrepareRequest&)> change;
    // An empty error means that the text is not pinned down: the prepare must still fail, and the
    // state must still carry the same message as the returned error.
    std::string error, state, transportState;
    bool noEncoder = false;
  };
  // Moves a case to the sender path. The sender is then already running when the later step fails,
  // so these cases show that a failed prepare also takes down what it had started.
  auto withSender = [](NativePublisherPrepareRequest& r) { r.context.desktopSenderBootstrapJson = SenderBootstrap(true); };
  const Case cases[] = {
      {"idle session", [](auto& r) { r.session.state = "idle"; }, "no native desktop capture session is active", "idle",
       "waiting-session"},
      {"no session id", [](auto& r) { r.session.id = ""; }, "no native desktop capture session is active", "idle",
       "waiting-session"},
      {"no token", [](auto& r) { r.context.token = ""; }, "livekit publish context is missing",
       "waiting-publish-context", "waiting-publish-context"},
      {"no url", [](auto& r) { r.context.liveKitUrl = ""; }, "livekit publish context is missing",
       "waiting-publish-context", "waiting-publish-context"},
      {"bootstrap not JSON", [](auto& r) { r.context.desktopSenderBootstrapJson = "{"; }, "",
       "desktop-sender-bootstrap-invalid", "desktop-sender-bootstrap-invalid"},
      {"unknown source kind", [](auto& r) { r.source.kind = "printer"; }, "", "waiting-producer-bootstrap",
       "waiting-producer-bootstrap"},
      {"display gone", [](auto& r) { r.source.id = r.session.sourceId = "display:2"; },
       "selected display source is no longer available", "waiting-producer-runtime", "waiting-producer-runtime"},
      {"sender refused", [](auto& r) {
         r.context.desktopSenderBootstrapJson = SenderBootstrap(true);
         // Swaps the first "livekit-room", which is the value of the transport key and 12
         // characters long, for an unknown transport. The text stays valid JSON, so the refusal
         // comes from starting the sender and not from parsing the bootstrap.
         r.context.desktopSenderBootstrapJson.replace(r.context.desktopSenderBootstrapJson.find("livekit-room"), 12,
                                                      "carrier-pigeon");
       },
       "", "desktop-sender-start-failed", "desktop-sender-start-failed"},
      // The sender starts before the producers: a failed allocation stops it again.
      {"unknown source kind after the sender started",
       [&](auto& r) {
         withSender(r);
         r.source.kind = "printer";
       },
       "native producer is not supported for this platform or source: windows source kind \"printer\"",
       "waiting-producer-bootstrap", "waiting-producer-bootstrap"},
      {"display gone after the sender started",
       [&](auto& r) {
         withSender(r);
         // Both ids are changed so that session and source agree with each other; the only thing
         // wrong is that the fake displays have no "display:2".
         r.source.id = r.session.sourceId = "display:2";
       },
       "selected display source is no longer available", "waiting-producer-runtime", "waiting-producer-runtime"},
      {"no encoder after the sender started", withSender, "WINDOWS-MF-H264-POC-MARKER-2 no-h264-encoder-path-found",
       "waiting-producer-runtime", "waiting-producer-runtime", /*noEncoder=*/true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeNativeEngineOptions engine = Fixture::Looping();
    // Must be set before the fixture is built, since the constructor passes these options on to
    // the fake engine.
    engine.encoderReady = !c.noEncoder;
    Fixture f(engine);
    // Counted after the fixture is up and before the prepare, so the comparison at the end covers
    // just the threads that the refused prepare started.
    const int threads = ThreadCount();
    auto request = Request(true);
    c.change(request);
    auto result = f.transport->Prepare(request);
    ASSERT_FALSE(result.error.ok());
    if (!c.error.empty()) {
      EXPECT_EQ(result.error.message(), c.error);
    }
    // The refusal reaches callers twice, as the returned error and as lastError in the state, and
    // the two texts must not drift apart.
    EXPECT_EQ(result.state.lastError, result.error.message());
    EXPECT_EQ(result.state.state, c.state);
    EXPECT_EQ(result.state.transportState, c.transportState);
    EXPECT_FALSE(result.state.readyToPublish);
    EXPECT_FALSE(result.state.transportAllocated);
    EXPECT_EQ(f.engine->live.load(), 0);
    // Compares starts with stops instead of expecting zero starts, so a case passes whether it was
    // refused before the engine started or after, provided that each start was undone.
    EXPECT_EQ(f.engine->starts.load(), f.engine->stops.load());
    EXPECT_FALSE(f.senders().Has(RuntimeHandleFor(kSessionId)));
    // The refused state must also be the published copy. Otherwise a caller polling State() would
    // go on seeing what held before the prepare.
    EXPECT_EQ(f.transport->State(), result.state);
    f.ExpectEveryRoomLeft();
    EXPECT_TRUE(f.ThreadsBackTo(threads));
  }
}

TEST(DirectTransport, BindingsMoveThroughTheStageWords) {
  Fixture f;
  NativePublishContext context = Request(false).context;
  // A context that lacks only the room name. Binding it first shows that url and token alone count
  // as a bound context but leave the room still to be bound.
  NativePublishContext noRoom = context;
  noRoom.roomName = "";
  Session session = Request(false).session;
  RoomBinding binding;
  binding.roomName = "room-b";

  // The steps run in order on one transport, so each expectation includes what earlier steps left
  // behind. The room name shows it: BindRoom sets "room-b", the context that follows overwrites it
  // with its own "room-a", and an empty RoomBinding after that leaves "room-a" in place.
  struct Step {
    std::function<NativePublisherState(NativePublisherTransport&)> call;
    std::string state, transportState, roomName;
    bool sessionBound, roomBound, contextBound;
  };
  // Context before session: the transport word only; then the session forgets nothing it was told.
  const std::vector<Step> steps = {
      {[&](auto& t) { return t.BindContext(noRoom); }, "idle", "waiting-room-binding", "", false, false, true},
      {[&](auto& t) { return t.BindSession(session); }, "session-bound", "waiting-room-and-context", "", true, false,
       true},
      {[&](auto& t) { return t.BindRoom(binding); }, "room-bound", "ready-for-allocation", "room-b", true, true, true},
      {[&](auto& t) { return t.BindContext(context); }, "context-bound", "ready-for-allocation", "room-a", true, true,
       true},
      {[&](auto& t) { return t.BindRoom(RoomBinding{}); }, "room-bound", "ready-for-allocation", "room-a", true, true,
       true},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    NativePublisherState s = steps[i].call(*f.transport);
    EXPECT_EQ(s.state, steps[i].state);
    EXPECT_EQ(s.transportState, steps[i].transportState);
    EXPECT_EQ(s.roomName, steps[i].roomName);
    EXPECT_EQ(s.sessionBound, steps[i].sessionBound);
    EXPECT_EQ(s.roomBound, steps[i].roomBound);
    EXPECT_EQ(s.contextBound, steps[i].contextBound);
    EXPECT_EQ(s.liveKitUrl, kUrl);
    // No session is bound until the second step; from then on the id must survive the room and
    // context bindings.
    EXPECT_EQ(s.sessionId, i == 0 ? "" : kSessionId);
    // Bindings never make the transport ready, even with all three in place;
    // "ready-for-allocation" only means that a prepare has what it needs.
    EXPECT_FALSE(s.readyToPublish);
    EXPECT_EQ(s.adapter, kDirectTransportAdapter);
    EXPECT_TRUE(s.requiresNativeFrames);
  }
}

// Both paths: not ready with the awaiting-samples error while the native
// engine has produced nothing, ready once it does, and nothing left after reset.
TEST(DirectTransport, PrepareRefreshAndResetOnBothPaths) {
  struct Case {
    const char* name;
    std::string bootstrap;
    std::string waitingState, waitingTransport, readyState, readyTransport;
    // The video track comes first and the audio track second; the test relies on this order when
    // it indexes the list.
    std::vector<std::string> tracks;
  };
  const Case cases[] = {
      {"sender path", SenderBootstrap(true), "waiting-first-video-sender-sample", "desktop-sender-awaiting-video",
       "video-published", "desktop-sender-streaming",
       {desktopsender::kVideoTrackName, desktopsender::kAudioTrackName}},
      {"engine path", "", "waiting-video-publish", "waiting-video-publish", "tracks-published", "tracks-published",
       {"screen:Screen 1", "screen-audio:Screen 1"}},
      // A bootstrap without video leaves the publishing to the engine.
      {"engine path, bootstrap without video", SenderBootstrap(false), "waiting-video-publish",
       "waiting-video-publish", "tracks-published", "tracks-published", {"screen:Screen 1", "screen-audio:Screen 1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // Keeps the engine silent from before the prepare, so the waiting state is certain to be seen
    // and does not depend on how soon a first sample arrives.
    f.engine->hold = true;
    auto request = Request(true, c.bootstrap);
    const std::string handle = RuntimeHandleFor(kSessionId);

    auto first = f.transport->Prepare(request);
    EXPECT_TRUE(first.error.Is(ErrNativePublisherAwaitingEncodedSamples())) << first.error.message();
    // Callers may put their own text in front of the error, so it has to be recognised by identity
    // through a wrap and not by its message.
    EXPECT_TRUE(base::Error::Wrap("prepare: ", first.error).Is(ErrNativePublisherAwaitingEncodedSamples()));
    EXPECT_EQ(first.state.state, c.waitingState);
    EXPECT_EQ(first.state.transportState, c.waitingTransport);
    EXPECT_FALSE(first.state.readyToPublish);
    // Awaiting samples is a wait and not a failure: the error is set, yet the producers stay
    // allocated and a later refresh can turn ready without another prepare.
    EXPECT_TRUE(first.state.transportAllocated);
    EXPECT_EQ(first.state.videoProducerId, handle);
    EXPECT_EQ(first.state.audioProducerId, handle + ":audio");
    // A sender is expected only where the video goes through one. In the third case the bootstrap
    // is not empty, but tracks[0] is "screen:Screen 1" and not the sender's video track, so the
    // registry must hold nothing for the handle.
    EXPECT_EQ(f.senders().Has(handle), !c.bootstrap.empty() && c.tracks[0] == desktopsender::kVideoTrackName);
    // Still nothing: the refresh reports the same wait and no error of its own.
    EXPECT_FALSE(f.transport->Refresh().readyToPublish);

    f.engine->hold = false;
    NativePublisherState ready = f.RefreshUntilReady();
    ASSERT_TRUE(ready.readyToPublish) << ready.state << " / " << ready.lastError;
    EXPECT_EQ(ready.state, c.readyState);
    EXPECT_EQ(ready.transportState, c.readyTransport);
    EXPECT_EQ(ready.lastError, "");
    EXPECT_GT(ready.publishedVideoSamples, 0);
    EXPECT_TRUE(ready.videoEncodedReady);
    // A prepare of the ready session keeps it ready without allocating again.
    auto again = f.transport->Prepare(request);
    EXPECT_TRUE(again.error.ok()) << again.error.message();
    EXPECT_TRUE(again.state.readyToPublish);
    EXPECT_EQ(f.engine->starts.load(), 1);
    // Record a second or so: a reader that joins mid-picture-group needs the
    // next IDR. A loaded machine may take many times that.
    for (int i = 0; i < 1500; ++i) {
      // Tracks are looked up anew on each round because they may not exist yet. The wait lasts up
      // to about 15 seconds; 25 video samples are enough to span an IDR with the intra period of
      // 10 used for the encoded units.
      auto video = f.room->Track(c.tracks[0]);
      auto audio = f.room->Track(c.tracks[1]);
      if (video && video->samples >= 25 && audio && audio->samples >= 10) break;
      std::this_thread::sleep_for(10ms);
    }

    // The recordings are examined only after the reset, when the rooms have been left and nothing
    // writes to the files any more.
    NativePublisherState reset = f.transport->Reset();
    EXPECT_EQ(reset.state, "idle");
    EXPECT_EQ(reset.transportState, "idle");
    EXPECT_FALSE(reset.transportAllocated);
    EXPECT_EQ(f.engine->live.load(), 0);
    EXPECT_FALSE(f.senders().Has(handle));
    f.ExpectEveryRoomLeft();

    for (const auto& name : c.tracks) {
      auto track = f.room->Track(name);
      ASSERT_TRUE(track.has_value()) << name;
      EXPECT_GT(track->samples, 0u) << name;
    }
    ExpectCleanVideo(f.room->Track(c.tracks[0])->file);
    EXPECT_GT(AudioSeconds(f.room->Track(c.tracks[1])->file), 0.1);
    // The room token is a secret that passes through the publish context on both paths, so the
    // helper log must not contain it.
    EXPECT_EQ(f.Log().find(kToken), std::string::npos);
  }
}

// A room that refuses one line of the share (one without our video codec,
// or without Opus) gets the other on both paths: the state names the refused
// track as the room client does, nothing counts as published that was not,
// only a share with its video is ready, and no prepare gives an error that
// ends the helper.
TEST(DirectTransport, ARefusedLineLeavesTheOtherGoingOnBothPaths) {
  using room::TrackSource;
  // refusedTrack is the phrase used in the room's error, with the kind of track and the quotes,
  // while keptTrack is the bare name used to look the track up. ready is true only where the
  // refused line is the sound.
  struct Case {
    const char* name;
    std::string bootstrap;
    TrackSource refused;
    std::string refusedTrack, keptTrack;
    bool ready;
  };
  const std::string sender = SenderBootstrap(true);
  const Case cases[] = {
      {"sender path, video refused", sender, TrackSource::kScreenShare,
       std::string("video track \"") + desktopsender::kVideoTrackName + "\"", desktopsender::kAudioTrackName, false},
      {"engine path, video refused", "", TrackSource::kScreenShare, "video track \"screen:Screen 1\"",
       "screen-audio:Screen 1", false},
      {"sender path, sound refused", sender, TrackSource::kScreenShareAudio,
       std::string("audio track \"") + desktopsender::kAudioTrackName + "\"", desktopsender::kVideoTrackName, true},
      {"engine path, sound refused", "", TrackSource::kScreenShareAudio, "audio track \"screen-audio:Screen 1\"",
       "screen:Screen 1", true},
  };
  // The errors that a caller can ride out by refreshing or preparing again. Any other error from
  // the first prepare would count as the end of the share, although one of its lines still works.
  auto rideable = [](const base::Error& e) {
    return e.ok() || e.Is(ErrNativePublisherAwaitingEncodedSamples()) || e.Is(ErrNativePublisherNotReady());
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    (void)f.Choosy({c.refused});
    const auto request = Request(true, c.bootstrap);
    const std::string named = "room: the " + c.refusedTrack + " was refused by the room";

    auto first = f.transport->Prepare(request);
    EXPECT_TRUE(rideable(first.error)) << first.error.message();
    // Three things have to hold in the same state: the kept track is flowing, the refusal is
    // named, and readiness has settled. They come about at different moments, so waiting for only
    // one could return a state in which the others are still missing.
    NativePublisherState s = f.RefreshUntil([&](const NativePublisherState& now) {
      auto kept = f.room->Track(c.keptTrack);
      return kept && kept->samples >= 10 && now.lastError.find(named) != std::string::npos &&
             now.readyToPublish == c.ready;
    });
    // The wait above can run out without the track ever appearing, so this must stop the test
    // before the next line dereferences it.
    ASSERT_TRUE(f.room->Track(c.keptTrack).has_value());
    EXPECT_GE(f.room->Track(c.keptTrack)->samples, 10u);
    EXPECT_NE(s.lastError.find(named), std::string::npos) << s.lastError;
    // On the sender path the sender's own error says it too.
    if (!c.bootstrap.empty()) {
      EXPECT_NE(s.backendLastError.find(named), std::string::npos) << s.backendLastError;
    }
    EXPECT_EQ(s.readyToPublish, c.ready) << s.state << " / " << s.lastError;
    if (c.ready) {
      EXPECT_GT(s.publishedVideoSamples, 0);
    } else {
      // With the video refused, its samples must not be counted as published even though the
      // capture goes on producing them, and neither state word may claim a streaming video.
      EXPECT_EQ(s.publishedVideoSamples, 0);
      EXPECT_NE(s.state, "video-published");
      EXPECT_NE(s.transportState, "desktop-sender-streaming");
    }
    // Later prepares of the share say the same and start nothing again.
    auto again = f.transport->Prepare(request);
    // Once the refusal is known, a prepare returns no error even for a share that is not ready;
    // the refusal is told through lastError and readyToPublish.
    EXPECT_TRUE(again.error.ok()) << again.error.message();
    EXPECT_NE(again.state.lastError.find(named), std::string::npos) << again.state.lastError;
    EXPECT_EQ(again.state.readyToPublish, c.ready);
    EXPECT_EQ(f.engine->starts.load(), 1);
    EXPECT_EQ(f.Rooms("connect"), 1);
    // Of the four cases only the sender path with its video refused comes in here.
    if (!c.bootstrap.empty() && !c.ready) {
      // The sound alone, lost with its room: said as for a video share, and
      // the next prepare starts anew.
      f.room->LoseRooms("room: the publisher connection failed");
      auto lost = f.RefreshUntil([](const NativePublisherState& now) {
        return now.transportState == "desktop-sender-degraded";
      });
      EXPECT_EQ(lost.transportState, "desktop-sender-degraded");
      // Losing the room gives up the allocation, unlike a spell of failed writes; this is what
      // makes the next prepare build a new sender instead of keeping the dead one.
      EXPECT_FALSE(lost.transportAllocated);
      EXPECT_FALSE(lost.readyToPublish);
    }
    (void)f.transport->Reset();
    auto tracks = f.room->Tracks();
    // The refused track must not show up in the room at all, not even as an empty recording.
    ASSERT_EQ(tracks.size(), 1u);
    EXPECT_EQ(tracks[0].name, c.keptTrack);
  }
}

// A sender whose writes fail for a while and then go through again is kept:
// the prepare that follows (a new bitrate) neither joins again nor restarts
// the capture. A sender whose room is lost for good is replaced by the next
// prepare.
TEST(DirectTransport, ASenderThatRecoversIsKeptAndALostOneReplaced) {
  Fixture f;
  // Nothing is refused here; the choosy client is used for its failWrites switch, which breaks
  // writing without ending the room.
  auto client = f.Choosy();
  auto request = Request(true, SenderBootstrap(true));
  (void)f.transport->Prepare(request);
  ASSERT_TRUE(f.RefreshUntilReady().readyToPublish);
  auto degraded = [](const NativePublisherState& s) { return s.transportState == "desktop-sender-degraded"; };

  client->failWrites = true;
  NativePublisherState s = f.RefreshUntil(degraded);
  ASSERT_TRUE(degraded(s)) << s.transportState;
  EXPECT_FALSE(s.readyToPublish);
  client->failWrites = false;
  s = f.RefreshUntilReady();
  ASSERT_TRUE(s.readyToPublish) << s.transportState << " / " << s.lastError;
  // The allocation has to outlast the degraded spell, because the prepare below can only update
  // the running capture if it is still there.
  EXPECT_TRUE(s.transportAllocated);
  // Raises the bitrate from 2000 to 4000 so that the prepare has something to change. It must show
  // up as one profile update, with the engine starts and room joins both still at 1.
  request.session.targetBitrateKbps = 4000;
  auto updated = f.transport->Prepare(request);
  EXPECT_TRUE(updated.error.ok()) << updated.error.message();
  EXPECT_TRUE(updated.state.readyToPublish);
  EXPECT_EQ(f.engine->starts.load(), 1);
  EXPECT_EQ(f.engine->profileUpdates.load(), 1);
  EXPECT_EQ(f.Rooms("connect"), 1);

  f.room->LoseRooms("room: the publisher connection failed");
  s = f.RefreshUntil(degraded);
  ASSERT_TRUE(degraded(s)) << s.transportState;
  (void)f.transport->Prepare(request);
  // A second start and a second join prove that the lost sender was replaced as a whole, whereas
  // after the failed writes both counts had stayed at 1.
  EXPECT_EQ(f.engine->starts.load(), 2);
  EXPECT_EQ(f.Rooms("connect"), 2);
  EXPECT_TRUE(f.RefreshUntilReady().readyToPublish);
}

TEST(DirectTransport, RawFramesArePublishedThroughTheSoftwareEncoder) {
  FakeNativeEngineOptions raw = Fixture::Looping();
  // With a raw format set, the fixture encodes no units, so the H.264 in the recording can only
  // have come from the software encoder.
  raw.rawFormat = "video/bgra8";
  Fixture f(raw);
  auto request = Request(false);
  auto first = f.transport->Prepare(request);
  (void)first;
  NativePublisherState ready = f.RefreshUntilReady();
  ASSERT_TRUE(ready.readyToPublish) << ready.state << " / " << ready.lastError;
  // The state names the feed as it arrived and the encoder separately: the last video format stays
  // raw although the published track is H.264.
  EXPECT_EQ(ready.lastVideoFormat, "video/bgra8");
  EXPECT_EQ(ready.videoEncoderBackend, softwareencoder::kBackendName);
  (void)f.transport->Reset();
  auto track = f.room->Track("screen:Screen 1");
  ASSERT_TRUE(track.has_value());
  EXPECT_EQ(track->codec.mimeType, "video/H264");
  ExpectCleanVideo(track->file);
}

TEST(DirectTransport, SenderPathNamesARawFeed) {
  FakeNativeEngineOptions raw = Fixture::Looping();
  raw.rawFormat = "video/bgra8";
  Fixture f(raw);
  auto request = Request(false, SenderBootstrap(true));
  auto first = f.transport->Prepare(request);
  EXPECT_TRUE(first.error.Is(ErrNativePublisherAwaitingEncodedSamples()));
  // The full text is pinned because it replaces the bare awaiting-samples error and tells the
  // reader that capture works but the frames reach the sender unencoded.
  const std::string named = "desktop sender is connected but runtime is still submitting raw video/bgra8; first "
                            "encoded H264 sample has not reached the sender";
  NativePublisherState s = f.transport->Refresh();
  // The first refresh may come before any raw frame has arrived, so the wording is polled for, up
  // to about 5 seconds.
  for (int i = 0; i < 250 && s.lastError != named; ++i) {
    std::this_thread::sleep_for(20ms);
    s = f.transport->Refresh();
  }
  EXPECT_EQ(s.lastError, named);
  EXPECT_EQ(s.state, "waiting-first-video-sender-sample");
  auto again = f.transport->Prepare(request);
  EXPECT_EQ(again.state.lastError, named);
  EXPECT_NE(f.Log().find("DESKTOP-SENDER-MARKER raw-feed-mismatch"), std::string::npos);
}

TEST(DirectTransport, SameSessionAllocatesOnceAndUpdatesItsProfile) {
  Fixture f;
  f.engine->hold = true;
  auto request = Request(false);
  (void)f.transport->Prepare(request);
  (void)f.transport->Prepare(request);
  EXPECT_EQ(f.engine->starts.load(), 1);
  // The second prepare was identical to the first, so it must neither start the engine again nor
  // push an unchanged profile to it.
  EXPECT_EQ(f.engine->profileUpdates.load(), 0);

  request.session.targetBitrateKbps = 4000;
  auto updated = f.transport->Prepare(request);
  EXPECT_EQ(f.engine->starts.load(), 1);
  EXPECT_EQ(f.engine->profileUpdates.load(), 1);
  EXPECT_TRUE(updated.state.transportAllocated);

  // A new audio choice is a new allocation; the old producers go first.
  request.session.includeAudio = true;
  auto fresh = f.transport->Prepare(request);
  EXPECT_EQ(f.engine->starts.load(), 2);
  // One stop against two starts, with one engine session live, shows that the old producers were
  // released and not left running beside the new ones.
  EXPECT_EQ(f.engine->stops.load(), 1);
  EXPECT_EQ(f.engine->live.load(), 1);
  EXPECT_EQ(fresh.state.audioProducerId, RuntimeHandleFor(kSessionId) + ":audio");
}

// One fake engine serves every session: a prepare for another session, or
// for the same session with another audio choice, first shuts down the
// sender, engine session and room of the one before.
TEST(DirectTransport, ANewSessionOrAudioChoiceShutsThePreviousOneDownFirst) {
  Fixture f;
  const int baseline = f.ThreadsAfterOneCycle();
  // Read after the warm-up cycle, which has itself joined a room and started the engine; the later
  // checks add to these numbers.
  const int connects = f.Rooms("connect"), starts = f.engine->starts.load();

  auto first = Request(true, SenderBootstrap(true));
  (void)f.transport->Prepare(first);
  ASSERT_TRUE(f.RefreshUntilReady().readyToPublish);
  auto second = first;
  second.session.id = "windows-native-capture:2";
  const std::string firstHandle = RuntimeHandleFor(first.session.id), secondHandle = RuntimeHandleFor(second.session.id);
  struct Step {
    const char* name;
    NativePublisherPrepareRequest request;
  };
  // Copied from the second request, so that the audio choice is the only difference between the
  // two steps.
  auto secondSilent = second;
  secondSilent.session.includeAudio = false;
  const Step steps[] = {{"another session", second}, {"the same session without audio", secondSilent}};
  // Counts the shares prepared since the warm-up, the first one included. After the first step n
  // is 2: two more starts and joins than before, but only one more leave, because the newest room
  // is still open.
  int n = 1;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    (void)f.transport->Prepare(step.request);
    NativePublisherState s = f.RefreshUntilReady();
    ASSERT_TRUE(s.readyToPublish) << s.lastError;
    n++;
    // Without audio the id must be empty, not left over from the share before.
    EXPECT_EQ(s.audioProducerId, step.request.session.includeAudio ? secondHandle + ":audio" : "");
    EXPECT_FALSE(f.senders().Has(firstHandle));
    EXPECT_TRUE(f.senders().Has(secondHandle));
    EXPECT_EQ(f.engine->starts.load(), starts + n);
    EXPECT_EQ(f.engine->live.load(), 1);
    EXPECT_EQ(f.Rooms("connect"), connects + n);
    EXPECT_EQ(f.Rooms("disconnect"), connects + n - 1);
  }
  (void)f.transport->Reset();
  EXPECT_EQ(f.engine->live.load(), 0);
  EXPECT_FALSE(f.senders().Has(secondHandle));
  f.ExpectEveryRoomLeft();
  EXPECT_TRUE(f.ThreadsBackTo(baseline));
}

TEST(DirectTransport, ResetReadsTheLogPathAgain) {
  Fixture f;
  // The path is already known before any prepare, taken from the environment when the transport
  // was created.
  EXPECT_EQ(f.transport->State().helperLogPath, f.dir.path() + "/capture.log");
  // The blanks and the newline around the value must be trimmed, so the state reports just
  // "/elsewhere/capture.log".
  ASSERT_TRUE(f.env.Set("VL_DESKTOP_CAPTURE_HELPER_LOG", "  /elsewhere/capture.log \n").ok());
  NativePublisherState s = f.transport->Reset();
  EXPECT_EQ(s.helperLogPath, "/elsewhere/capture.log");
  EXPECT_TRUE(s.requiresNativeFrames);
  EXPECT_EQ(s.adapter, kDirectTransportAdapter);
  // The fixture's destructor resets the transport once more, and that reset reads the variable
  // again; emptying it keeps the teardown away from the path outside the temporary directory.
  ASSERT_TRUE(f.env.Set("VL_DESKTOP_CAPTURE_HELPER_LOG", "").ok());
}

TEST(DirectTransport, RuntimeErrorText) {
  NativePublisherState s;
  // No error gives an empty text, whatever the state holds.
  EXPECT_EQ(ResolveRuntimeError({}, s), "");
  EXPECT_EQ(ResolveRuntimeError(ErrNativePublisherAwaitingEncodedSamples(), s),
            ErrNativePublisherAwaitingEncodedSamples().message());
  s.backendLastError = "no encoder";
  // The format is appended even when no frame has been seen, which leaves nothing after the equals
  // sign.
  EXPECT_EQ(ResolveRuntimeError(ErrNativePublisherAwaitingEncodedSamples(), s), "no encoder; last video format=");
  EXPECT_EQ(ResolveRuntimeError(base::Error::Wrap("sync: ", ErrNativePublisherAwaitingEncodedSamples()), s),
            "no encoder; last video format=");
  s.lastVideoFormat = "video/bgra8";
  EXPECT_EQ(ResolveRuntimeError(ErrNativePublisherAwaitingEncodedSamples(), s),
            "no encoder; last video format=video/bgra8");
  // The producer's "no encoder" is still set in the state here, but an error other than awaiting
  // samples says more itself and is passed through unchanged.
  EXPECT_EQ(ResolveRuntimeError(base::Error::New("connect failed"), s), "connect failed");
}

// An engine whose connect blocks until the test lets it go.
class SlowEngine : public NativePublisherEngine {
 public:
  // Announces that the prepare has arrived, then waits. The wait gives up the mutex, so Release()
  // can take it from the test's thread. released_ is never set back, so any later connect returns
  // at once.
  NativePublisherEngineResult EnsureConnected(const NativePublishContext&) override {
    std::unique_lock lock(mu_);
    entered_ = true;
    cond_.notify_all();
    cond_.wait(lock, [&] { return released_; });
    NativePublisherEngineState s;
    s.state = engine_state::kSignalingConnected;
    s.signalingConnected = true;
    return {s, {}};
  }
  void Reset() override {}
  // Reports a wait for video whatever it is given, so the prepare can finish after the release
  // without any media having passed through.
  NativePublisherEngineResult Sync(const NativePublisherPrepareRequest&, const NativePublisherState&) override {
    NativePublisherEngineState s;
    s.state = engine_state::kWaitingVideoPublish;
    return {s, ErrNativePublisherAwaitingEncodedSamples()};
  }
  // Checks a flag and not just the signal, so it also returns when the prepare entered before this
  // call.
  void WaitEntered() {
    std::unique_lock lock(mu_);
    cond_.wait(lock, [&] { return entered_; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cond_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cond_;
  // Both flags are read and written under mu_. They share one condition variable, and each waiter
  // tests its own flag, so a wake-up meant for the other does no harm.
  bool entered_ = false, released_ = false;
};

TEST(DirectTransport, StateAnswersWhilePrepareIsSlow) {
  auto slow = std::make_shared<SlowEngine>();
  DirectTransportOptions options;
  options.engineFactory = [slow](auto) { return slow; };
  Fixture f(Fixture::Looping(), options);
  // The request has no bootstrap, so the prepare takes the engine path and runs into the blocking
  // connect.
  std::thread preparing([&] { (void)f.transport->Prepare(Request(false)); });
  slow->WaitEntered();
  std::vector<std::chrono::nanoseconds> took;
  for (int i = 0; i < 200; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    NativePublisherState s = f.transport->State();
    took.push_back(std::chrono::steady_clock::now() - t0);
    ASSERT_EQ(s.sessionId, kSessionId);
    // The copy that State() returns must already show the bound session and the allocated
    // producers while the prepare is stuck, so progress is published along the way and not only at
    // the end.
    ASSERT_TRUE(s.transportAllocated);
  }
  slow->Release();
  preparing.join();
  std::sort(took.begin(), took.end());
  // Within 1 ms, allowing for the odd preemption of this thread on a loaded
  // machine; a read that waited for the prepare would have taken until Release.
  EXPECT_LT(took[took.size() * 95 / 100], 1ms);
  EXPECT_LT(took.back(), 250ms);
}

TEST(DirectTransport, PrepareAndResetCyclesFromTwoThreadsEndClean) {
  Fixture f;
  const int baseline = f.ThreadsAfterOneCycle();

  // Both threads use the same session id on the same transport, one per path, and the audio choice
  // flips on each round, so allocations keep replacing each other. The other thread may reset
  // between any two calls here, so no result can be expected inside the loop.
  auto cycles = [&](bool sender) {
    for (int i = 0; i < 50; ++i) {
      auto result = f.transport->Prepare(Request(i % 2 == 0, sender ? SenderBootstrap(true) : ""));
      (void)result;
      (void)f.transport->Refresh();
      (void)f.transport->State();
      (void)f.transport->Reset();
    }
  };
  std::thread a(cycles, false), b(cycles, true);
  a.join();
  b.join();

  // Each thread ends with a reset, so whichever finishes last, no prepare can follow it and the
  // state must be idle.
  NativePublisherState s = f.transport->State();
  EXPECT_EQ(s.state, "idle");
  EXPECT_EQ(f.engine->live.load(), 0);
  EXPECT_FALSE(f.senders().Has(RuntimeHandleFor(kSessionId)));
  f.ExpectEveryRoomLeft();
  EXPECT_TRUE(f.ThreadsBackTo(baseline));

  // And the transport still publishes.
  (void)f.transport->Prepare(Request(false));
  EXPECT_TRUE(f.RefreshUntilReady().readyToPublish);
}

}  // namespace
}  // namespace velmora::capture::directtransport
