/*
 * Exercises the capture engine through its C interface, and its log, push queue, key-frame scan
 * and audio conversion directly. Session tests fill fake encoders, a fake source and a fake audio
 * device first, then start a session, run the first-sample step, which also sets the capture and
 * push threads going, and stop it at the end. What those threads deliver lands in a recorder and
 * in the fake transform, so tests read both under their mutexes and wait for conditions instead of
 * sleeping. Queue tests need no session and work on a bare record with a clock they set by hand.
 */
#include "internal/capture/engine/engine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <set>
#include <thread>

#include "internal/capture/engine/audio_format.h"
#include "internal/capture/engine/engine_fakes_testing.h"
#include "internal/capture/engine/engine_test_support.h"
#include "internal/capture/engine/media_type.h"
#include "internal/capture/engine/profile.h"
#include "internal/capture/engine/session.h"

namespace velmora::capture::engine {
namespace {

using namespace std::chrono_literals;
using testing::CapturingLog;
using testing::DrawingGrabber;
using testing::Eventually;
using testing::FakeActivation;
using testing::FakePlatform;
using testing::FakeTransform;
using testing::FakeTransformScript;
using testing::Recorder;
using testing::Sessions;

TEST(TargetProfileLadder, AppliesSizeRateAndFloor) {
  struct Case {
    int w, h, f, k;
    AppliedProfile want;
  };
  // Zero fields are filled one by one, so 0x1080 becomes 1280x1080. Frame rates end up between 5
  // and 30 (3 becomes 5, 60 becomes 30), and 3840x2160 shrinks to 2560x1440. A requested bitrate
  // counts only above the profile's floor: 8000 is raised to 10000 for "high", while 20000 stays
  // for "high-2k".
  const Case cases[] = {
      {0, 0, 0, 0, {1280, 720, 30, 6500, "medium-live"}},
      {1920, 1080, 60, 8000, {1920, 1080, 30, 10000, "high"}},
      {2560, 1440, 60, 0, {2560, 1440, 30, 16000, "high-2k"}},
      {3840, 2160, 24, 20000, {2560, 1440, 24, 20000, "high-2k"}},
      {1280, 720, 20, 0, {1280, 720, 20, 4200, "medium"}},
      {1280, 720, 3, 0, {1280, 720, 5, 5000, "medium"}},
      {854, 480, 15, 0, {854, 480, 15, 2200, "low"}},
      {0, 1080, 30, 0, {1280, 1080, 30, 10000, "high"}},
      {640, 480, 10, 0, {640, 480, 10, 2200, "low"}},
      {1280, 720, 30, 2000000000, {1280, 720, 30, 2000000000, "medium-live"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ApplyTargetProfile(c.w, c.h, c.f, c.k), c.want) << c.w << "x" << c.h << "@" << c.f << "/" << c.k;
  }
}

TEST(EngineInterface, NullRecordGivesNeutralValues) {
  // Text getters must return a string and not null even here, so that a caller can print the
  // result unchecked. The calls without a result at the end pass by simply returning.
  EXPECT_STREQ(vl_windows_mf_h264_last_error(nullptr), "");
  EXPECT_STREQ(vl_windows_mf_h264_backend_name(nullptr), "windows-mf-h264-poc");
  EXPECT_STREQ(vl_windows_mf_h264_encoder_kind(nullptr), "none");
  EXPECT_STREQ(vl_windows_mf_h264_video_geometry(nullptr), "");
  EXPECT_STREQ(vl_windows_mf_h264_audio_path(nullptr), "");
  EXPECT_FALSE(vl_windows_mf_h264_bootstrap_entered(nullptr));
  EXPECT_FALSE(vl_windows_mf_h264_encoder_ready(nullptr));
  EXPECT_FALSE(vl_windows_mf_h264_has_native_encoded_video(nullptr));
  EXPECT_FALSE(vl_windows_mf_h264_has_native_audio_feed(nullptr));
  EXPECT_FALSE(vl_windows_mf_h264_run_step4_poc(nullptr));
  vl_windows_mf_h264_update_profile(nullptr, 1, 2, 3, 4);
  vl_windows_mf_h264_stop(nullptr);
}

TEST(EngineLogSwitch, DecidedAtFirstCallAndKept) {
  struct Case {
    std::map<std::string, std::string> env;
    bool on;
  };
  // Only the exact text "0" or an empty value keeps the log off, which is why "00" counts as on.
  const Case cases[] = {
      {{{"VL_DESKTOP_CAPTURE_NATIVE_VERBOSE", "0"}}, false},
      {{{"VL_DESKTOP_CAPTURE_NATIVE_VERBOSE", ""}}, false},
      {{{"VL_DESKTOP_CAPTURE_NATIVE_VERBOSE", "00"}}, true},
      {{{"VL_DESKTOP_CAPTURE_NATIVE_VERBOSE", "yes"}}, true},
      {{}, false},
  };
  for (const Case& c : cases) {
    base::MapEnv env(c.env);
    std::FILE* err = std::tmpfile();
    EngineLog log(env, base::SystemClock(), err);
    log.Logf("MARKER one %d", 1);
    // Later changes of the environment change nothing.
    (void)env.Set("VL_DESKTOP_CAPTURE_NATIVE_VERBOSE", c.on ? "0" : "1");
    log.Logf("MARKER two");
    std::rewind(err);
    char buf[256] = {};
    size_t n = std::fread(buf, 1, sizeof buf - 1, err);
    std::fclose(err);
    EXPECT_EQ(std::string(buf, n), c.on ? "MARKER one 1\nMARKER two\n" : "");
  }
}

TEST(EngineLogSwitch, LinesOfConcurrentThreadsStayWhole) {
  base::MapEnv env(std::map<std::string, std::string>{{"VL_DESKTOP_CAPTURE_NATIVE_VERBOSE", "1"}});
  std::FILE* err = std::tmpfile();
  ASSERT_NE(err, nullptr);
  EngineLog log(env, base::SystemClock(), err);
  constexpr int kLines = 3000;
  auto writer = [&log](char c) {
    const std::string message(40, c);
    for (int i = 0; i < kLines; ++i) log.Write(message);
  };
  std::thread a(writer, 'a'), b(writer, 'b');
  a.join();
  b.join();
  std::rewind(err);
  // Counts whole lines by their text. A torn or joined line, such as 80 letters before one
  // newline, would show up as a third key, and a lost one as a count below 3000. The buffer holds
  // 127 characters, so one fgets call takes a full 41-byte line.
  std::map<std::string, int> seen;
  char buf[128];
  while (std::fgets(buf, sizeof buf, err) != nullptr) ++seen[buf];
  std::fclose(err);
  EXPECT_EQ(seen, (std::map<std::string, int>{{std::string(40, 'a') + "\n", kLines},
                                              {std::string(40, 'b') + "\n", kLines}}));
}

TEST(EngineLogSwitch, AppendsTimedLinesToTheLogFileAndCutsLongMessages) {
  char path[] = "/tmp/engine-log-XXXXXX";
  // Creates the empty file only to get a unique name. The descriptor is closed at once because the
  // log opens the path by itself for each message.
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  base::MapEnv env({{"VL_DESKTOP_CAPTURE_HELPER_LOG", path}});
  // The verbose variable is not set, so the named file alone switches the log on, and the null
  // stream leaves the file as the only copy.
  EngineLog log(env, base::SystemClock(), nullptr);
  log.Logf("WINDOWS-MF-H264-POC-MARKER-2 hello handle=%s", "h1");
  log.Write(std::string(5000, 'x'));
  std::FILE* f = std::fopen(path, "rb");
  std::string text;
  char buf[8192];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  std::fclose(f);
  std::remove(path);
  auto first = text.substr(0, text.find('\n'));
  // "2006-01-02T15:04:05.000 message"
  ASSERT_GT(first.size(), 24u);
  EXPECT_EQ(first[10], 'T');
  EXPECT_EQ(first[19], '.');
  EXPECT_EQ(first.substr(23), " WINDOWS-MF-H264-POC-MARKER-2 hello handle=h1");
  auto second = text.substr(first.size() + 1);
  // 24 bytes of time and space, the 2047 letters left of 5000 after the cut, and the newline.
  EXPECT_EQ(second.size(), 24u + 2047u + 1u);
}

class EngineSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host_.callbacks = recorder_.Callbacks();
    host_.platform = &platform_;
    host_.log = log_.get();
  }
  void AddSoftware(FakeTransformScript script = {}, const char* name = "OpenH264 Encoder") {
    // Stores a factory and not an activation, so each session started in one test gets a fresh
    // encoder. The script is copied into it but the name is kept as a pointer, so the name has to
    // outlive the factory; a literal does.
    platform_.software.push_back([this, script, name] {
      return std::make_unique<FakeActivation>(name, script, &transform_);
    });
  }
  VLWindowsMFH264State* Start(int w = 64, int h = 48, int fps = 30, bool audio = false) {
    return sessions_.Keep(vl_windows_mf_h264_start(&host_, "h1", audio, 0, 1, w, h, fps, 0, "auto"));
  }
  void Stop(VLWindowsMFH264State* s) { sessions_.Stop(s); }

  Recorder recorder_;
  FakePlatform platform_;
  CapturingLog log_;
  VLWindowsMFH264Host host_;
  // Its address goes to the activations made by AddSoftware, which is how a test reaches the
  // transform of its session; read it only after Start.
  FakeTransform* transform_ = nullptr;
  // Declared last so that it is destroyed first, while the host, platform and recorder used by its
  // sessions still exist.
  Sessions sessions_;
};

// No encoder is registered, yet start must still return a usable record: the failure appears in
// the last error, the audio runs on regardless, and the first-sample step refuses because there is
// no transform.
TEST_F(EngineSessionTest, NoEncoderLeavesErrorAndAudioStillRuns) {
  platform_.loopback.mix = StereoFloatFormat();
  platform_.loopback.packets.assign(10, std::vector<uint8_t>(960 * 8, 0));
  VLWindowsMFH264State* s = Start(0, 0, 0, true);
  EXPECT_TRUE(vl_windows_mf_h264_bootstrap_entered(s));
  EXPECT_FALSE(vl_windows_mf_h264_encoder_ready(s));
  EXPECT_STREQ(vl_windows_mf_h264_last_error(s), "WINDOWS-MF-H264-POC-MARKER-2 no-h264-encoder-path-found");
  EXPECT_STREQ(vl_windows_mf_h264_backend_name(s), "windows-mf-h264-poc");
  EXPECT_TRUE(recorder_.WaitFor([](Recorder& r) { return !r.chunks.empty(); }));
  EXPECT_STREQ(vl_windows_mf_h264_audio_path(s), "wasapi-loopback");
  EXPECT_FALSE(vl_windows_mf_h264_run_step4_poc(s));
  EXPECT_TRUE(log_.Has("early-return reason=transform-null"));
  Stop(s);
}

TEST_F(EngineSessionTest, HardwareThatRefusesH264FallsBackToSoftware) {
  FakeTransformScript noH264;
  // The hardware encoder offers NV12 as its only output, so the search for an H.264 output type
  // fails and the software list is tried next.
  noH264.outputTypes = {MediaType{.subtype = Subtype::kNV12}};
  platform_.hardware.push_back([noH264] { return std::make_unique<FakeActivation>("HW", noH264); });
  FakeTransformScript sw;
  // NV12 stands second on purpose: selectedIndex=1 in the log shows that the input type is picked
  // by its subtype and not by its position.
  sw.inputTypes = {MediaType{.subtype = Subtype::kRGB32}, MediaType{.subtype = Subtype::kNV12}};
  AddSoftware(sw);
  VLWindowsMFH264State* s = Start(1280, 720, 30);
  EXPECT_TRUE(vl_windows_mf_h264_encoder_ready(s));
  EXPECT_STREQ(vl_windows_mf_h264_encoder_kind(s), "software");
  EXPECT_STREQ(vl_windows_mf_h264_backend_name(s), "windows-mf-h264-poc+software");
  // A fallback that works clears the hardware error, which is then found only in the log line
  // checked below.
  EXPECT_STREQ(vl_windows_mf_h264_last_error(s), "");
  EXPECT_TRUE(log_.Has("fallback-to-software-start handle=h1 previousError=WINDOWS-MF-H264-POC-MARKER-3 "
                       "output-type-failed reason=no-h264-output-type"));
  EXPECT_TRUE(log_.Has("preferredIndex=0 selectedIndex=1"));
  ASSERT_NE(transform_, nullptr);
  EXPECT_EQ(transform_->input.subtype, Subtype::kNV12);
  // The ladder gives 6500 kbps for 1280x720 at 30 frames per second, and the encoder is told bits
  // per second.
  EXPECT_EQ(transform_->output.bitrate, 6500000u);
  EXPECT_EQ(transform_->output.profile, 100u);
  EXPECT_EQ(transform_->gop, 30u);
  // Compares the first 32 characters only, which ends inside the word "software".
  EXPECT_EQ(std::string(vl_windows_mf_h264_video_geometry(s)).substr(0, 32), "encoder=OpenH264 Encoder kind=so");
  Stop(s);
}

TEST_F(EngineSessionTest, KeyframePolicyFollowsTheCodecSettings) {
  struct Case {
    bool settings;
    Hr gop;
    int interval, next, until;
    bool configured;
  };
  // An encoder that accepts the GOP length needs forced key frames only up to frame 3. One that
  // refuses it has them forced up to frame 60 instead. Without codec settings there is no way to
  // ask, and all three numbers stay 0.
  const Case cases[] = {
      {true, kSOk, 30, 2, 3, true},
      {true, kEFail, 30, 2, 60, false},
      {false, kSOk, 0, 0, 0, false},
  };
  for (const Case& c : cases) {
    // Without this the factories of earlier rows would still stand in the list ahead of the one
    // under test.
    platform_.software.clear();
    FakeTransformScript script;
    script.codecSettings = c.settings;
    script.gopResult = c.gop;
    AddSoftware(script);
    VLWindowsMFH264State* s = Start(1280, 720, 30);
    EXPECT_EQ(s->keyframeIntervalFrames, c.interval);
    EXPECT_EQ(s->nextForcedKeyframeFrame, c.next);
    EXPECT_EQ(s->keyframeForceUntilFrame, c.until);
    EXPECT_EQ(s->keyframeGopConfigured, c.configured);
    Stop(s);
  }
}

TEST_F(EngineSessionTest, FirstSampleThenCaptureThreadsDeliverUnits) {
  AddSoftware(FakeTransformScript{.latency = 2});
  VLWindowsMFH264State* s = Start(64, 48, 30);
  ASSERT_TRUE(vl_windows_mf_h264_encoder_ready(s));
  ASSERT_TRUE(vl_windows_mf_h264_run_step4_poc(s));
  EXPECT_TRUE(vl_windows_mf_h264_has_native_encoded_video(s));
  {
    std::lock_guard lock(recorder_.mu);
    // The capture threads may already have added units after the first one.
    ASSERT_GE(recorder_.units.size(), 1u);
    // Three test frames went in before the first unit came out.
    EXPECT_EQ(recorder_.units[0].timestampNs, 2 * 333333 * 100);
    // Sample times count units of 100 ns and delivered units count nanoseconds, hence the factor:
    // 333333 becomes 33333300, one frame at 30 per second.
    EXPECT_EQ(recorder_.units[0].durationNs, 333333 * 100);
    EXPECT_TRUE(PayloadHasIdr(recorder_.units[0].payload.data(), recorder_.units[0].payload.size()));
    EXPECT_EQ(recorder_.units[0].profile, "low");
  }
  {
    std::lock_guard lock(transform_->mu_);
    ASSERT_GE(transform_->sampleTimes.size(), 3u);
    EXPECT_EQ(std::vector<int64_t>(transform_->sampleTimes.begin(), transform_->sampleTimes.begin() + 3),
              (std::vector<int64_t>{0, 333333, 666666}));
    // 4608 bytes: 3072 of brightness for 64x48 pixels and half as many for the colour plane of
    // NV12.
    EXPECT_EQ(transform_->inputSizes[0], 64u * 48u * 3u / 2u);
  }
  ASSERT_TRUE(recorder_.WaitFor([](Recorder& r) { return r.units.size() >= 6; }));
  EXPECT_FALSE(vl_windows_mf_h264_run_step4_poc(s));
  EXPECT_TRUE(log_.Has("early-return reason=step5-loop-already-started"));

  // A profile update changes the name carried by the following units only.
  vl_windows_mf_h264_update_profile(s, 1920, 1080, 30, 0);
  size_t seen;
  {
    std::lock_guard lock(recorder_.mu);
    seen = recorder_.units.size();
  }
  // Units made before the update may still be on their way with the old name, so three more are
  // awaited and only the newest is checked.
  ASSERT_TRUE(recorder_.WaitFor([seen](Recorder& r) { return r.units.size() >= seen + 3; }));
  {
    std::lock_guard lock(recorder_.mu);
    EXPECT_EQ(recorder_.units.back().profile, "high");
    // The update asked for 1920x1080, but the running encoder keeps the size it was started with;
    // the transform's input width below confirms it.
    EXPECT_EQ(recorder_.units.back().width, 64);
    EXPECT_EQ(recorder_.units.back().durationNs, 0);
    // One frame time apart, or a whole number of them where the loop was
    // late and skipped the ticks that had passed (a loaded machine).
    constexpr int64_t kFrameNs = 333333 * 100;
    uint64_t skippedSteps = 0;
    // Starts at 2 so that the step away from the first unit, which came from the test frames, is
    // not judged.
    for (size_t i = 2; i < recorder_.units.size(); ++i) {
      const int64_t step = recorder_.units[i].timestampNs - recorder_.units[i - 1].timestampNs;
      ASSERT_GT(step, 0) << i;
      ASSERT_EQ(step % kFrameNs, 0) << i;
      // A step of three frame times means two ticks were skipped, a step of one means none.
      skippedSteps += uint64_t(step / kFrameNs - 1);
    }
    // Not an equality, because the loop keeps running and may have counted skips whose units have
    // not been delivered yet.
    EXPECT_LE(skippedSteps, s->skippedTicksCount.load());
  }
  EXPECT_TRUE(log_.Has("profile-applied handle=h1 profile=high requested=1920x1080@30fps/0kbps "
                       "applied=1920x1080@30fps/10000kbps reason=update-profile"));
  EXPECT_EQ(transform_->input.width, 64u);
  // The capture thread went on from frame 3 and forced its start-up key frame there.
  {
    std::lock_guard lock(transform_->mu_);
    EXPECT_EQ(transform_->forced, 1);
  }
  Stop(s);
  EXPECT_TRUE(log_.Has("shutdown-clean handle=h1"));
}

// A grab that takes several frame times does not shift the ticks after it:
// the ticks that passed meanwhile are skipped and counted, and the sample
// times skip with them, so they keep matching the grab times.
TEST_F(EngineSessionTest, LateGrabSkipsThePassedTicksAndKeepsTheSampleTimesOnTheGrid) {
  AddSoftware();
  VLWindowsMFH264State* s = Start(64, 48, 30);
  ASSERT_TRUE(vl_windows_mf_h264_run_step4_poc(s));
  ASSERT_TRUE(Eventually([s] { return s->step5NextFrameIndex.load() > 5; }));
  const size_t before = [this] {
    std::lock_guard lock(transform_->mu_);
    return transform_->sampleTimes.size();
  }();
  const uint64_t skippedBefore = s->skippedTicksCount.load();
  {
    std::lock_guard lock(platform_.source.mu);
    // Ticks come every 33 ms at this rate, so a stall of 150 ms spans four of them; the check
    // further down asks for three.
    platform_.source.stallNext = std::chrono::milliseconds(150);
  }
  // Waits on the samples themselves: a grab is counted before its sample
  // reaches the encoder.
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(transform_->mu_);
    return transform_->sampleTimes.size() > before + 4;
  }));
  uint64_t skipped = 0, skippedSteps = 0;
  {
    // Holds the capture thread before its next grab.
    std::scoped_lock lock(platform_.source.mu, transform_->mu_);
    skipped = s->skippedTicksCount.load() - skippedBefore;
    const auto& t = transform_->sampleTimes;
    ASSERT_GT(t.size(), before + 4);
    // Each step is a whole number of frame times, one more for each skipped tick.
    for (size_t i = before; i < t.size(); ++i) {
      // t[i - 1] exists even for the first i, because the first-sample step had already put
      // samples in before the count was taken.
      const int64_t step = t[i] - t[i - 1];
      ASSERT_GT(step, 0) << i;
      ASSERT_EQ(step % 333333, 0) << i;
      skippedSteps += uint64_t(step / 333333 - 1);
    }
  }
  EXPECT_GE(skippedSteps, 3u);  // 150 ms late: at least three ticks had passed
  // The tick held at its grab may have counted more already.
  EXPECT_GE(skipped, skippedSteps);
  EXPECT_GE(s->lateTicksCount.load(), 1u);
  Stop(s);
}

// A display drawing at the frame rate, every other picture just before a
// tick and the others just after one: grabbing on the ticks alone would see
// each early picture twice and never the late ones; waiting for the change
// sees every picture once.
TEST_F(EngineSessionTest, PicturesDrawnAtTheFrameRateAreEachGrabbedOnceWhateverTheirPhase) {
  DrawingGrabber::Display display;
  display.period = std::chrono::milliseconds(100);
  // With these offsets taken in turn around 100 ms ticks, the gaps between pictures alternate
  // between 130 and 70 ms.
  display.offsets = {-std::chrono::milliseconds(15), std::chrono::milliseconds(15)};
  platform_.drawing = &display;
  AddSoftware();
  VLWindowsMFH264State* s = Start(64, 48, 10);
  ASSERT_TRUE(vl_windows_mf_h264_run_step4_poc(s));
  // Returns a copy made under the lock, so the caller can look at it while the capture thread goes
  // on adding grabs.
  auto seen = [&display] {
    std::lock_guard lock(display.mu);
    return display.seen;
  };
  // 17 grabs need about 1.7 s at 10 frames per second; the long limit only matters on a slow
  // machine.
  ASSERT_TRUE(Eventually([&] { return seen().size() >= 17; }, std::chrono::seconds(20)));
  Stop(s);
  const std::vector<int> grabs = seen();
  std::set<int> distinct(grabs.begin(), grabs.end());
  // Pictures are numbered from 0, so last + 1 of them were drawn up to the final grab. With last =
  // 16 and 16 distinct numbers, one picture was missed.
  const int last = grabs.back();
  // A grab held up by a loaded machine for most of a frame time can still
  // lose one picture; the ticks alone lose every other one.
  EXPECT_LE(last + 1 - int(distinct.size()), 1) << ::testing::PrintToString(grabs);
  // Guards the check above against passing trivially: a display stuck on picture 0 would show no
  // missed picture at all.
  EXPECT_GE(last, 14) << ::testing::PrintToString(grabs);
}

TEST_F(EngineSessionTest, ViewerKeyFrameRequestForcesOneKeyFrameAfterTheStartUpWindow) {
  AddSoftware();
  VLWindowsMFH264State* s = Start(64, 48, 30);
  ASSERT_TRUE(vl_windows_mf_h264_run_step4_poc(s));
  ASSERT_TRUE(Eventually([s] { return s->step5NextFrameIndex.load() > 5; }));
  auto forced = [this] {
    std::lock_guard lock(transform_->mu_);
    return transform_->forced;
  };
  // Read only after the start-up window, or the start-up key frame would be taken for the answer
  // to the request.
  const int before = forced();
  vl_windows_mf_h264_request_keyframe(s);
  vl_windows_mf_h264_request_keyframe(s);  // two requests before a frame make one key frame
  ASSERT_TRUE(Eventually([&] { return forced() > before; }));
  const int32_t served = s->step5NextFrameIndex.load();
  // Two further frames give a second key frame, wrongly made from the doubled request, time to
  // show up before the count is compared.
  ASSERT_TRUE(Eventually([&] { return s->step5NextFrameIndex.load() > served + 2; }));
  EXPECT_EQ(forced(), before + 1);
  EXPECT_TRUE(log_.Has("keyframe-request handle=h1 frameIndex="));
  EXPECT_TRUE(log_.Has("reason=viewer-request hr=0x00000000"));
  Stop(s);
  vl_windows_mf_h264_request_keyframe(nullptr);
}

TEST_F(EngineSessionTest, UnclaimedUnitsGoToRecordVideoAndRejectedOnesFailTheFirstSample) {
  AddSoftware();
  // A result of 0 means that nobody claimed the unit, so it has to reach the recordVideo callback
  // instead.
  recorder_.pushResult = 0;
  VLWindowsMFH264State* s = Start();
  ASSERT_TRUE(vl_windows_mf_h264_run_step4_poc(s));
  {
    std::lock_guard lock(recorder_.mu);
    // The first unit, and any the capture thread has made since.
    ASSERT_GE(recorder_.recordedVideo.size(), 1u);
    // For units that arrive this way the recorder's profile field holds a media type, not a ladder
    // name such as "low".
    EXPECT_EQ(recorder_.recordedVideo[0].profile, "video/h264");
  }
  Stop(s);

  // A negative result is a rejection: the first sample then counts as failed, and neither the
  // capture thread nor the push thread may have been started.
  recorder_.pushResult = -1;
  s = Start();
  EXPECT_FALSE(vl_windows_mf_h264_run_step4_poc(s));
  EXPECT_STREQ(vl_windows_mf_h264_last_error(s),
               "WINDOWS-MF-H264-POC-MARKER-4 fail reason=produce-first-h264-sample-failed hr=0x80004005");
  EXPECT_FALSE(s->step5Thread.joinable());
  EXPECT_FALSE(s->pushThread.joinable());
  Stop(s);
}

TEST_F(EngineSessionTest, VanishedSourceEndsTheCaptureThreadAfterThirtyFailures) {
  AddSoftware();
  platform_.source.gone = true;
  VLWindowsMFH264State* s = Start(64, 48, 30);
  // Succeeds although the source is gone, because the first samples are test frames. That is also
  // why the grab count below is exactly 30, all of them made by the capture thread.
  ASSERT_TRUE(vl_windows_mf_h264_run_step4_poc(s));
  ASSERT_TRUE(Eventually([s] { return !s->step5LoopRunning.load() && s->step5NextFrameIndex.load() > 2; }));
  EXPECT_EQ(platform_.source.grabs.load(), 30);
  EXPECT_STREQ(vl_windows_mf_h264_last_error(s),
               "WINDOWS-MF-H264-POC-MARKER-4 fail reason=frame-receive-failed hr=0x80004005 detail=window is gone");
  EXPECT_TRUE(log_.Has("loop-stop handle=h1 reason=input-sample-build-failed"));
  // Only the capture loop gives up; the push thread keeps running until the session is stopped.
  EXPECT_TRUE(s->pushThreadRunning.load());
  Stop(s);
}

// A bare record with no encoder and no threads, for driving the push queue by hand. The clock is
// the plain member now, reached through a captured this, so the fixture must not be copied or
// moved. The record is made with new and handed to vl_windows_mf_h264_stop in the destructor,
// while the host it points to still exists.
struct QueueFixture {
  VLWindowsMFH264Host host;
  int64_t now = 1;
  VLWindowsMFH264State* s = new VLWindowsMFH264State();
  QueueFixture() {
    host.monotonicNs = [this] { return now; };
    s->host = &host;
  }
  ~QueueFixture() { vl_windows_mf_h264_stop(s); }
  void Enqueue(int index, bool key) {
    // The low five bits of the byte after the start code are the unit type: 0x65 gives 5, a key
    // picture, and 0x41 gives 1, a delta. The last byte carries the index, so a delivered payload
    // can be recognised.
    std::vector<uint8_t> unit = {0, 0, 0, 1, uint8_t(key ? 0x65 : 0x41), 0x88, uint8_t(index)};
    EnqueueEncodedFrame(s, index, int64_t(index) * 333333, 333333, 64, 48, unit.data(), unit.size());
  }
  // Reads the queue without a lock, so it may be called only while no push thread runs.
  std::vector<int> Indexes() {
    std::vector<int> out;
    for (auto& f : s->pushQueue) out.push_back(f.frameIndex);
    return out;
  }
};

TEST(PushQueue, OverflowDropsTheOldestNonKeyUnitElseTheOldest) {
  QueueFixture q;
  q.Enqueue(1, true);
  // The queue holds 12 units, so the 13th evicts one. Unit 2 goes, because unit 1 is older but a
  // key unit, and later deltas are useless without it.
  for (int i = 2; i <= 13; ++i) q.Enqueue(i, false);
  EXPECT_EQ(q.Indexes(), (std::vector<int>{1, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}));
  EXPECT_EQ(q.s->backpressureCount.load(), 1u);
  EXPECT_EQ(q.s->droppedFramesCount.load(), 1u);
  // An evicted delta asks for a key frame once: more evictions before one
  // is queued ask nothing more, and after it the next eviction asks again.
  EXPECT_TRUE(q.s->keyframeRequested.exchange(false));
  q.Enqueue(14, false);
  EXPECT_FALSE(q.s->keyframeRequested.load());
  // Queuing 15 evicts delta 4 but asks for nothing, since the new key unit already lets a viewer
  // start again. It also rearms the request, so the eviction of delta 5 by unit 16 sets the flag.
  q.Enqueue(15, true);
  EXPECT_FALSE(q.s->keyframeRequested.load());
  q.Enqueue(16, false);
  EXPECT_TRUE(q.s->keyframeRequested.load());

  QueueFixture keys;
  // With key units only there is no delta to give up, so the oldest unit goes and 2 to 13 remain.
  for (int i = 1; i <= 13; ++i) keys.Enqueue(i, true);
  EXPECT_EQ(keys.Indexes().front(), 2);
  EXPECT_EQ(keys.Indexes().size(), 12u);
  EXPECT_EQ(keys.s->pushQueue.front().timestampNs, 2 * 333333 * 100);
}

TEST(PushQueue, StaleNonKeyUnitsAreDroppedAndStaleKeyUnitsStillDelivered) {
  QueueFixture q;
  Recorder recorder;
  q.host.callbacks = recorder.Callbacks();
  q.s->targetFrameRate = 30;
  q.Enqueue(1, false);
  q.Enqueue(2, true);
  // Makes units 1 and 2 equally old, 800 ms, while unit 3 is queued at the new time. The only
  // difference left between the first two is the key flag.
  q.now += 800'000'000;
  q.Enqueue(3, false);
  // Started only after the queue is filled and the clock is set, because now is a plain integer
  // that the loop reads through the host.
  q.s->pushThread = std::thread(PushLoop, q.s);
  ASSERT_TRUE(recorder.WaitFor([](Recorder& r) { return r.units.size() == 2; }));
  std::lock_guard lock(recorder.mu);
  EXPECT_EQ(recorder.units[0].payload.back(), 2);
  EXPECT_EQ(recorder.units[1].payload.back(), 3);
  EXPECT_EQ(q.s->droppedFramesCount.load(), 1u);
}

TEST(IdrTest, FindsTypeFiveAfterEitherStartCode) {
  // Both 0x65 and 0x25 carry type 5 in their low five bits. The second case starts with a delta,
  // so the scan has to go on past the first unit and accept the shorter start code too.
  const std::vector<uint8_t> cases[] = {{0, 0, 1, 0x65, 1}, {0, 0, 0, 1, 0x41, 0, 0, 1, 0x25}, {0, 0, 1, 0x65}};
  EXPECT_TRUE(PayloadHasIdr(cases[0].data(), cases[0].size()));
  EXPECT_TRUE(PayloadHasIdr(cases[1].data(), cases[1].size()));
  EXPECT_FALSE(PayloadHasIdr(cases[2].data(), cases[2].size()));  // 4 bytes or fewer
  const std::vector<uint8_t> nonIdr = {0, 0, 0, 1, 0x41, 0x9a, 0x00};
  EXPECT_FALSE(PayloadHasIdr(nonIdr.data(), nonIdr.size()));
}

TEST(AudioSamples, ReadsEveryWidthAndMixesDownToStereo) {
  AudioFormat s16{.tag = kWaveFormatPcm, .channels = 2, .sampleRate = 48000, .blockAlign = 4, .bitsPerSample = 16};
  // Full scale is 32768 and the output gain 0.92: -32768 becomes -1.0 and then -0.92, 16384
  // becomes 0.5 and then 0.46.
  const int16_t minimum[2] = {-32768, 16384};
  float out[2];
  ConvertAudioToStereoF32(s16, reinterpret_cast<const uint8_t*>(minimum), 1, 0, out);
  EXPECT_FLOAT_EQ(out[0], -0.92f);
  EXPECT_FLOAT_EQ(out[1], 0.46f);

  // Lowest byte first, this reads 0x800000, which must be sign-extended to -8388608; divided by
  // 2^23 it gives -1.0.
  const uint8_t s24[3] = {0x00, 0x00, 0x80};  // -2^23
  AudioFormat f24{.tag = kWaveFormatPcm, .channels = 1, .blockAlign = 3, .bitsPerSample = 24};
  EXPECT_FLOAT_EQ(ReadAudioSample(&f24, s24, 0), -1.0f);
  // Channel 1 does not exist in a mono format, so the reader returns silence and does not touch
  // bytes after the three given.
  EXPECT_FLOAT_EQ(ReadAudioSample(&f24, s24, 1), 0.0f);
  EXPECT_FLOAT_EQ(ReadAudioSample(nullptr, s24, 0), 0.0f);

  AudioFormat f51{.tag = kWaveFormatFloat, .channels = 6, .blockAlign = 24, .bitsPerSample = 32};
  const float surround[6] = {0.5f, -0.25f, 0.2f, 0.1f, 0.3f, -0.4f};
  ConvertAudioToStereoF32(f51, reinterpret_cast<const uint8_t*>(surround), 1, 0, out);
  // Each channel after the first two joins both sides at a tenth, here 0.1 * 0.2 = 0.02. Dividing
  // by 1.4, which is 1 plus four tenths, keeps full-scale input within range: the left side is
  // 0.52 / 1.4 * 0.92, about 0.342.
  const float extra = 0.1f * (0.2f + 0.1f + 0.3f - 0.4f);
  EXPECT_NEAR(out[0], (0.5f + extra) / 1.4f * 0.92f, 1e-6);
  EXPECT_NEAR(out[1], (-0.25f + extra) / 1.4f * 0.92f, 1e-6);

  // A mono frame uses only the first value and copies it to both sides; 3.0 * 0.92 = 2.76 is then
  // limited to 1.0.
  const float loud[2] = {3.0f, -3.0f};
  AudioFormat mono{.tag = kWaveFormatFloat, .channels = 1, .blockAlign = 4, .bitsPerSample = 32};
  ConvertAudioToStereoF32(mono, reinterpret_cast<const uint8_t*>(loud), 1, 0, out);
  EXPECT_EQ(out[0], 1.0f);
  EXPECT_EQ(out[1], 1.0f);
  // The silent flag wins over the data: the buffer still holds 3.0, but zeros come out.
  ConvertAudioToStereoF32(mono, reinterpret_cast<const uint8_t*>(loud), 1, kBufferSilent, out);
  EXPECT_EQ(out[0], 0.0f);
}

TEST_F(EngineSessionTest, AudioChunksFollowTheCaptureRate) {
  struct Case {
    uint32_t rate;
    size_t chunkBytes;
  };
  // A chunk is 20 ms of stereo floats at 8 bytes a frame: 960 frames make 7680 bytes at 48000 Hz,
  // 882 frames make 7056 at 44100 Hz.
  for (Case c : {Case{48000, 7680}, Case{44100, 7056}}) {
    Recorder recorder;
    host_.callbacks = recorder.Callbacks();
    AudioFormat mix{.tag = kWaveFormatFloat, .channels = 2, .sampleRate = c.rate, .blockAlign = 8, .bitsPerSample = 32};
    platform_.loopback.mix = mix;
    platform_.loopback.supported = kEFail;  // capture in the device's own format
    // 12 chunks of audio in 10 ms packets, a silent one among them.
    const size_t packetFrames = c.rate / 100;
    platform_.loopback.packets.assign(24, std::vector<uint8_t>(packetFrames * 8));
    for (auto& p : platform_.loopback.packets) {
      for (size_t i = 0; i < packetFrames * 2; ++i) {
        float v = 0.5f;
        std::memcpy(p.data() + i * 4, &v, 4);
      }
    }
    platform_.loopback.packetFlags.assign(24, 0);
    // The packet's data stays at 0.5, so the zero found at the start of the first chunk can come
    // only from this flag. The second chunk shows the normal 0.5 * 0.92 = 0.46.
    platform_.loopback.packetFlags[0] = kBufferSilent;
    VLWindowsMFH264State* s = Start(64, 48, 30, true);
    ASSERT_TRUE(recorder.WaitFor([](Recorder& r) { return r.chunks.size() >= 12; }));
    EXPECT_TRUE(vl_windows_mf_h264_has_native_audio_feed(s));
    // Must come before the end of the loop body, since the callbacks of this session lead to the
    // recorder of this row.
    Stop(s);
    std::lock_guard lock(recorder.mu);
    for (size_t i = 0; i < recorder.chunks.size(); ++i) {
      const auto& ch = recorder.chunks[i];
      EXPECT_EQ(ch.sampleRate, int(c.rate));
      EXPECT_EQ(ch.channels, 2);
      EXPECT_EQ(ch.format, "audio/pcm-f32le");
      EXPECT_EQ(ch.payload.size(), c.chunkBytes);
      if (i > 0) {
        EXPECT_EQ(ch.timestampNs - recorder.chunks[i - 1].timestampNs, 20000000);
      }
    }
    float first, later;
    std::memcpy(&first, recorder.chunks[0].payload.data(), 4);
    std::memcpy(&later, recorder.chunks[1].payload.data(), 4);
    EXPECT_EQ(first, 0.0f);
    EXPECT_FLOAT_EQ(later, 0.46f);
  }
}

TEST_F(EngineSessionTest, RingOverflowDropsTheOldestAudioAndDeviceGapsCountAsOverruns) {
  platform_.loopback.mix = StereoFloatFormat();
  platform_.loopback.overflowsPerPacket = 1;
  platform_.loopback.packets.assign(30, std::vector<uint8_t>(960 * 8));
  // Nobody takes the chunks in time: the publish thread is held in the callback.
  std::mutex gate;
  // Taken before the session starts, so that the first audio callback already blocks and the ring
  // fills up behind it.
  gate.lock();
  struct Ctx {
    std::mutex* gate;
  } ctx{&gate};
  host_.callbacks.context = &ctx;
  host_.callbacks.recordAudio = [](void* c, const char*, int64_t, int32_t, int32_t, const char*, const uint8_t*,
                                   int32_t) {
    auto* x = static_cast<Ctx*>(c);
    // Locking and unlocking at once only waits for the gate to open; afterwards every callback
    // passes straight through.
    x->gate->lock();
    x->gate->unlock();
  };
  VLWindowsMFH264State* s = Start(64, 48, 30, true);
  ASSERT_TRUE(Eventually([&] { return s->audioOverrunCount.load() >= 4 && log_.Has("overrun handle=h1 packets=1"); }));
  {
    std::lock_guard lock(s->audioMutex);
    // The ring is limited to 24 chunks, 184320 bytes, while the device supplies 30 packets of 7680
    // bytes.
    EXPECT_LE(s->audioRingbuffer.size(), 24u * 7680u);
  }
  // Has to happen before Stop, which would otherwise wait for a publish thread still stuck in the
  // callback.
  gate.unlock();
  Stop(s);
}

TEST_F(EngineSessionTest, AudioWithoutHandleOrAudioStartsNoThread) {
  platform_.loopback.mix = StereoFloatFormat();
  // Audio is requested here but the handle is empty, which is enough to keep the loopback from
  // starting. The second half has a handle and leaves audio off.
  VLWindowsMFH264State* s = vl_windows_mf_h264_start(&host_, "", true, 0, 1, 0, 0, 0, 0, nullptr);
  EXPECT_TRUE(Eventually([&] { return !log_.Has("loopback-start handle="); }, 50ms));
  Stop(s);
  EXPECT_FALSE(log_.Has("loopback-start"));

  s = Start(64, 48, 30, false);
  EXPECT_FALSE(s->audioThread.joinable());
  EXPECT_STREQ(vl_windows_mf_h264_audio_path(s), "");
  Stop(s);
}

TEST_F(EngineSessionTest, AudioDeviceFailureEndsOnlyTheAudio) {
  platform_.loopback.mix = StereoFloatFormat();
  platform_.loopback.init = Hr(kAudClientEServiceNotRunning, "connection refused");
  AddSoftware();
  VLWindowsMFH264State* s = Start(64, 48, 30, true);
  ASSERT_TRUE(Eventually([&] { return log_.Has("reason=audio-client-init-failed"); }));
  EXPECT_TRUE(log_.Has("loopback-stop handle=h1 reason=audio-client-init-failed hr=0x88890010 detail=connection refused"));
  EXPECT_FALSE(vl_windows_mf_h264_has_native_audio_feed(s));
  // A failing audio device is reported in the log alone; the last error stays empty and the
  // encoder stays ready, so video goes on.
  EXPECT_STREQ(vl_windows_mf_h264_last_error(s), "");
  EXPECT_TRUE(vl_windows_mf_h264_encoder_ready(s));
  Stop(s);
}

}  // namespace
}  // namespace velmora::capture::engine
