// The engine on this system's layers: XCB grabs of the test display,
// OpenH264 and the PulseAudio null sink, all started by the test script.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>
#include <sys/uio.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "internal/base/process.h"
#include "internal/base/temp_dir.h"
#include "internal/capture/engine/audio_format.h"
#include "internal/capture/engine/engine.h"
#include "internal/capture/engine/engine_test_support.h"
#include "internal/capture/engine/media_type.h"
#include "internal/capture/engine/platform.h"
#include "internal/capture/engine/session.h"
#include "internal/capture/engine/tone_testing.h"
#include "internal/xdisplay/xdisplay.h"
#include "internal/xdisplay/xdisplay_testing.h"

namespace velmora::capture::engine {
namespace {

using namespace std::chrono_literals;
using testing::CapturingLog;
using testing::Eventually;
using testing::Recorder;

int CountEntries(const char* dir) {
  int n = 0;
  if (DIR* d = opendir(dir)) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

// Shared-memory segments created by this process that still exist.
int OwnShmSegments() {
  std::ifstream in("/proc/sysvipc/shm");
  std::string line;
  std::getline(in, line);
  int n = 0;
  const std::string pid = std::to_string(getpid());
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string key, id, perms, size, cpid;
    f >> key >> id >> perms >> size >> cpid;
    n += cpid == pid;
  }
  return n;
}

std::string Output(const std::vector<std::string>& argv) {
  base::SpawnOptions o;
  o.argv = argv;
  o.stdoutMode = base::Stdio::kPipe;
  o.stderrMode = base::Stdio::kNull;
  auto p = base::Spawn(o);
  if (!p.ok()) return "";
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read((*p)->stdoutFd(), buf, sizeof buf)) > 0) out.append(buf, size_t(n));
  (void)(*p)->Wait();
  return out;
}

void WriteUnits(const std::string& path, const std::vector<testing::RecordedUnit>& units) {
  std::ofstream out(path, std::ios::binary);
  for (auto& u : units) out.write(reinterpret_cast<const char*>(u.payload.data()), std::streamsize(u.payload.size()));
}

// Decodes an Annex-B file: no decoder error, and the frame size.
std::string DecodedSize(const std::string& path) {
  auto status = base::RunToExit({"ffmpeg", "-v", "error", "-xerror", "-i", path, "-f", "null", "-"});
  if (!status.ok() || *status != 0) return "decode-failed";
  std::string s = Output({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                          "stream=width,height", "-of", "csv=p=0:s=x", path});
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// The RGB pixel at (x, y) of the first decoded frame.
std::array<int, 3> FirstFramePixel(const std::string& path, int w, int x, int y) {
  const std::string raw = path + ".rgb";
  (void)base::RunToExit({"ffmpeg", "-v", "error", "-y", "-i", path, "-frames:v", "1", "-f", "rawvideo", "-pix_fmt",
                         "rgb24", raw});
  std::ifstream in(raw, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
  const size_t at = (size_t(y) * size_t(w) + size_t(x)) * 3;
  if (bytes.size() < at + 3) return {-1, -1, -1};
  return {uint8_t(bytes[at]), uint8_t(bytes[at + 1]), uint8_t(bytes[at + 2])};
}

// profile_idc of the first sequence parameter set in an Annex-B unit, -1 without one.
int StreamProfile(const std::vector<uint8_t>& unit) {
  for (size_t i = 0; i + 4 < unit.size(); ++i) {
    if (unit[i] == 0 && unit[i + 1] == 0 && unit[i + 2] == 1 && (unit[i + 3] & 0x1f) == 7) return unit[i + 4];
  }
  return -1;
}

class EngineOnThisSystem : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs the test display";
    platform_ = NewSystemPlatform();
    host_.callbacks = recorder_.Callbacks();
    host_.platform = platform_.get();
    host_.log = log_.get();
  }
  VLWindowsMFH264State* Start(uintptr_t window, int display, int w, int h, bool audio = false) {
    return sessions_.Keep(
        vl_windows_mf_h264_start(&host_, "engine-test", audio, window, display, w, h, 30, 0, "auto"));
  }
  void Stop(VLWindowsMFH264State* s) { sessions_.Stop(s); }
  bool WaitUnits(size_t n) {
    // Generous: sanitizer builds on a loaded machine run the encoder slowly.
    return recorder_.WaitFor([n](Recorder& r) { return r.units.size() >= n; }, 60s);
  }
  std::vector<testing::RecordedUnit> Units() {
    std::lock_guard lock(recorder_.mu);
    return recorder_.units;
  }

  std::unique_ptr<Platform> platform_;
  Recorder recorder_;
  CapturingLog log_;
  VLWindowsMFH264Host host_;
  base::TempDir dir_{"engine-test"};
  testing::Sessions sessions_;
};

TEST_F(EngineOnThisSystem, DisplaySessionDeliversDecodableVideoAndTheTone) {
  VLWindowsMFH264State* s = Start(0, 1, 1280, 720, true);
  ASSERT_TRUE(vl_windows_mf_h264_encoder_ready(s)) << vl_windows_mf_h264_last_error(s);
  EXPECT_STREQ(vl_windows_mf_h264_backend_name(s), "windows-mf-h264-poc+software");
  ASSERT_TRUE(vl_windows_mf_h264_run_step4_poc(s)) << vl_windows_mf_h264_last_error(s);
  auto tone = capture::testing::PlayTone(1000, 1.5);
  ASSERT_TRUE(WaitUnits(30));
  vl_windows_mf_h264_update_profile(s, 854, 480, 15, 0);
  const size_t before = Units().size();
  ASSERT_TRUE(WaitUnits(before + 5));
  ASSERT_TRUE(recorder_.WaitFor([](Recorder& r) { return r.chunks.size() >= 60; }, 60s))
      << capture::testing::SoundServerProblem();
  if (tone) (void)tone->Wait();
  EXPECT_STREQ(vl_windows_mf_h264_audio_path(s), "wasapi-loopback");
  Stop(s);

  auto units = Units();
  const auto& first = units.front();
  auto summary = [](const testing::RecordedUnit& u) {
    bool sps = false, pps = false;
    for (size_t i = 0; i + 3 < u.payload.size(); ++i) {
      if (u.payload[i] == 0 && u.payload[i + 1] == 0 && u.payload[i + 2] == 1) {
        sps |= (u.payload[i + 3] & 0x1f) == 7;
        pps |= (u.payload[i + 3] & 0x1f) == 8;
      }
    }
    return sps && pps;
  };
  EXPECT_TRUE(summary(first));
  EXPECT_TRUE(PayloadHasIdr(first.payload.data(), first.payload.size()));
  EXPECT_EQ(first.timestampNs, 0);
  EXPECT_EQ(units.back().profile, "low");
  EXPECT_EQ(units.back().width, 1280);
  const std::string path = dir_.path() + "/display.h264";
  WriteUnits(path, units);
  EXPECT_EQ(DecodedSize(path), "1280x720");

  // The tone: non-silent 20 ms chunks whose zero crossings give its pitch.
  std::lock_guard lock(recorder_.mu);
  std::vector<double> pitches;
  for (auto& c : recorder_.chunks) {
    ASSERT_EQ(c.payload.size(), 960u * 8u);
    EXPECT_EQ(c.sampleRate, 48000);
    const float* f = reinterpret_cast<const float*>(c.payload.data());
    float peak = 0;
    int crossings = 0;
    for (size_t i = 0; i < 960; ++i) {
      peak = std::max(peak, std::fabs(f[2 * i]));
      if (i > 0 && (f[2 * i - 2] < 0) != (f[2 * i] < 0)) ++crossings;
    }
    if (peak > 0.2f) pitches.push_back(crossings / 2.0 / 0.02);
  }
  ASSERT_GE(pitches.size(), 10u);
  std::sort(pitches.begin(), pitches.end());
  EXPECT_NEAR(pitches[pitches.size() / 2], 1000, 30);
}

// A client window with a solid background, and a window that covers it.
struct TestWindows {
  xcb_connection_t* c;
  xcb_window_t target = 0, cover = 0;
  TestWindows(int w, int h, const char* display = nullptr) : c(xcb_connect(display, nullptr)) {
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    target = Make(screen, 100, 100, w, h, 0xff0000);
    cover = Make(screen, 50, 50, w + 200, h + 200, 0x0000ff);
    xcb_flush(c);
    xcb_aux_sync();
  }
  ~TestWindows() { xcb_disconnect(c); }
  xcb_window_t Make(xcb_screen_t* s, int x, int y, int w, int h, uint32_t pixel) {
    xcb_window_t id = xcb_generate_id(c);
    uint32_t values[] = {pixel, 1};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, id, s->root, int16_t(x), int16_t(y), uint16_t(w), uint16_t(h), 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, s->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT,
                      values);
    xcb_map_window(c, id);
    return id;
  }
  void xcb_aux_sync() { free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)); }
  void Destroy(xcb_window_t w) {
    xcb_destroy_window(c, w);
    xcb_aux_sync();
  }
  void Unmap(xcb_window_t w) {
    xcb_unmap_window(c, w);
    xcb_aux_sync();
  }
};

TEST_F(EngineOnThisSystem, CoveredWindowIsCapturedAndOddSizesEncode) {
  TestWindows windows(853, 480);
  VLWindowsMFH264State* s = Start(windows.target, 0, 853, 480);
  ASSERT_TRUE(vl_windows_mf_h264_encoder_ready(s)) << vl_windows_mf_h264_last_error(s);
  const std::string geometry = vl_windows_mf_h264_video_geometry(s);
  ASSERT_TRUE(vl_windows_mf_h264_run_step4_poc(s));
  ASSERT_TRUE(WaitUnits(10));
  // Unmapped, the window keeps giving frames.
  windows.Unmap(windows.target);
  const size_t before = Units().size();
  ASSERT_TRUE(WaitUnits(before + 10));
  EXPECT_TRUE(s->step5LoopRunning.load());
  // Gone, the capture thread ends after its failures; the session stays.
  windows.Destroy(windows.target);
  ASSERT_TRUE(Eventually([s] { return !s->step5LoopRunning.load(); }, 10s));
  EXPECT_EQ(std::string(vl_windows_mf_h264_last_error(s))
                .rfind("WINDOWS-MF-H264-POC-MARKER-4 fail reason=frame-receive-failed hr=0x80004005", 0),
            0u)
      << vl_windows_mf_h264_last_error(s);
  Stop(s);

  // From the first key frame after the synthetic first picture: the units
  // before it are predicted from that picture.
  auto units = Units();
  auto key = std::find_if(units.begin() + 1, units.end(), [](const testing::RecordedUnit& u) {
    return PayloadHasIdr(u.payload.data(), u.payload.size());
  });
  ASSERT_NE(key, units.end());
  units.erase(units.begin(), key);
  const std::string path = dir_.path() + "/window.h264";
  WriteUnits(path, units);
  // The encoder codes even sizes: the odd column is left out, and the units
  // and texts say what is coded.
  EXPECT_EQ(DecodedSize(path), "852x480");
  for (const auto& u : units) ASSERT_EQ(u.width, 852);
  EXPECT_EQ(units.back().height, 480);
  EXPECT_NE(geometry.find("output={major=video subtype=H264 size=852x480"), std::string::npos) << geometry;
  EXPECT_NE(geometry.find("profile=66}"), std::string::npos) << geometry;
  EXPECT_EQ(StreamProfile(units.front().payload), 66);
  auto px = FirstFramePixel(path, 852, 426, 240);
  EXPECT_GT(px[0], 200) << px[0] << "," << px[1] << "," << px[2];
  EXPECT_LT(px[2], 60);
}

using xdisplay::testing::OwnXServer;

// A grabber opened while DISPLAY names the given server.
std::unique_ptr<ScreenGrabber> GrabberOn(Platform& platform, const std::string& display, uintptr_t window,
                                         int index) {
  const char* saved = std::getenv("DISPLAY");
  const std::string keep = saved ? saved : "";
  setenv("DISPLAY", display.c_str(), 1);
  auto grabber = platform.OpenGrabber(window, index);
  if (saved) {
    setenv("DISPLAY", keep.c_str(), 1);
  } else {
    unsetenv("DISPLAY");
  }
  return grabber;
}

// Key frames only where the GOP puts them: a picture that changes
// completely between two frames (a window switch) is coded as a delta.
TEST(OpenH264TransformOnThisSystem, KeyFramesFollowTheGopAcrossSceneChanges) {
  auto platform = NewSystemPlatform();
  EncoderEnumeration encoders = platform->EnumerateH264Encoders(false);
  ASSERT_FALSE(encoders.entries.empty());
  std::unique_ptr<EncoderTransform> t;
  ASSERT_TRUE(encoders.entries[0]->Activate(&t).ok());
  constexpr uint32_t w = 320, h = 240;
  ASSERT_TRUE(t->SetOutputType({.subtype = Subtype::kH264, .width = w, .height = h, .fpsNum = 30, .fpsDen = 1,
                                .bitrate = 1000000})
                  .ok());
  ASSERT_TRUE(t->SetInputType({.subtype = Subtype::kNV12, .width = w, .height = h, .fpsNum = 30, .fpsDen = 1}).ok());
  ASSERT_TRUE(t->SetGopSize(30).ok());
  ASSERT_TRUE(t->ProcessMessage(TransformMessage::kBeginStreaming).ok());
  std::vector<uint8_t> frame(w * h * 3 / 2);
  std::vector<int> keyFrames;
  for (int i = 0; i < 61; ++i) {
    // Scenes of ten frames each: a dark field with a moving bar, then a
    // bright checkerboard, and so on.
    const bool board = (i / 10) % 2 == 1;
    for (uint32_t y = 0; y < h; ++y) {
      for (uint32_t x = 0; x < w; ++x) {
        frame[y * w + x] = board ? (((x / 16 + y / 16) % 2) ? 235 : 16) : (x / 8 == uint32_t(i) % 40 ? 200 : 40);
      }
    }
    std::fill(frame.begin() + w * h, frame.end(), uint8_t(board ? 90 : 160));
    ASSERT_TRUE(t->ProcessInput(frame.data(), frame.size(), int64_t(i) * 333333, 333333).ok());
    EncodedOutput out;
    ASSERT_TRUE(t->ProcessOutput(&out).ok()) << "frame " << i;
    if (PayloadHasIdr(out.data, out.size)) keyFrames.push_back(i);
  }
  EXPECT_EQ(keyFrames, (std::vector<int>{0, 30, 60}));
}

// The grabber of a monitor and that of a window hear of a drawing
// by another client on what they grab, not of one beside it, nor of nothing;
// each grab starts a new round; a picture drawn in two steps while they wait
// is grabbed once the second step is on.
TEST(GrabberChanges, ReportDrawingsOnTheGrabbedAreaOnceSettled) {
  base::TempDir dir("engine-damage-x");
  OwnXServer server(dir.path(), "640x480x24");
  ASSERT_FALSE(server.name().empty()) << "Xvfb did not start a display of the test's own";
  TestWindows windows(200, 100, server.name().c_str());
  ASSERT_EQ(xcb_connection_has_error(windows.c), 0);
  windows.Destroy(windows.cover);
  windows.Destroy(windows.target);
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(windows.c)).data;
  // A monitor on the right half of the screen (beside the one of the
  // screen's output), holding the window grabbed.
  const xdisplay::Extensions extensions = xdisplay::QueryExtensions(windows.c);
  ASSERT_TRUE(extensions.randrMonitors);
  {
    const std::string name = "VL-RIGHT";
    auto* atom = xcb_intern_atom_reply(windows.c, xcb_intern_atom(windows.c, 0, uint16_t(name.size()), name.c_str()),
                                       nullptr);
    ASSERT_NE(atom, nullptr);
    xcb_randr_monitor_info_t info{};
    info.name = atom->atom;
    info.x = 320;
    info.width = 320;
    info.height = 480;
    info.width_in_millimeters = 160;
    info.height_in_millimeters = 240;
    free(atom);
    // Sent by hand: libxcb's own request for it reads past the record it is
    // given and now and then closes the connection as over-long.
    struct {
      uint8_t major, minor;
      uint16_t length;
      uint32_t window;
    } head{0, XCB_RANDR_SET_MONITOR, 0, screen->root};
    xcb_protocol_request_t request{2, &xcb_randr_id, XCB_RANDR_SET_MONITOR, 1};
    iovec parts[4];
    parts[2] = {&head, sizeof head};
    parts[3] = {&info, sizeof info};
    const xcb_void_cookie_t set{xcb_send_request(windows.c, XCB_REQUEST_CHECKED, parts + 2, &request)};
    xcb_generic_error_t* e = xcb_request_check(windows.c, set);
    ASSERT_EQ(e, nullptr) << "RandR refused a monitor";
  }
  const xcb_window_t inside = windows.Make(screen, 400, 100, 200, 100, 0xff0000);
  const xcb_window_t beside = windows.Make(screen, 20, 100, 200, 100, 0xff0000);
  windows.xcb_aux_sync();
  xcb_gcontext_t gc = xcb_generate_id(windows.c);
  xcb_create_gc(windows.c, gc, inside, 0, nullptr);
  auto fill = [&](xcb_window_t w, uint32_t rgb) {
    xcb_change_gc(windows.c, gc, XCB_GC_FOREGROUND, &rgb);
    xcb_rectangle_t r{10, 10, 100, 60};
    xcb_poly_fill_rectangle(windows.c, w, gc, 1, &r);
    windows.xcb_aux_sync();
  };
  const std::vector<xdisplay::Monitor> monitors =
      xdisplay::Monitors(windows.c, screen->root, extensions);
  int right = 0;
  for (size_t i = 0; i < monitors.size(); ++i) {
    if (monitors[i].x == 320 && monitors[i].width == 320) right = int(i) + 1;
  }
  ASSERT_NE(right, 0) << "the right monitor is not listed";

  auto platform = NewSystemPlatform();
  struct Case {
    const char* name;
    uintptr_t window;
    int index;
    int x, y;  // the drawn rectangle's middle in the grab
  } cases[] = {{"right monitor", 0, right, 80 + 60, 100 + 40}, {"window", inside, 0, 60, 40}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto grabber = GrabberOn(*platform, server.name(), c.window, c.index);
    GrabbedFrame frame;
    ASSERT_TRUE(grabber->Grab(&frame).ok());
    ASSERT_TRUE(grabber->TracksChanges());
    const auto soon = [] { return std::chrono::steady_clock::now() + 300ms; };
    EXPECT_FALSE(grabber->WaitForChange(soon())) << "nothing was drawn";
    fill(beside, 0x00ff00);
    EXPECT_FALSE(grabber->WaitForChange(soon())) << "drawn beside the grabbed area";
    for (int round = 0; round < 2; ++round) {
      fill(inside, round == 0 ? 0x00ff00 : 0x0000ff);
      const auto asked = std::chrono::steady_clock::now();
      EXPECT_TRUE(grabber->WaitForChange(asked + 10s)) << "round " << round;
      EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
      EXPECT_TRUE(grabber->WaitForChange(soon())) << "still changed until the next grab";
      ASSERT_TRUE(grabber->Grab(&frame).ok());
      EXPECT_FALSE(grabber->WaitForChange(soon())) << "the grab took the change";
    }
    // Two steps 2 ms apart, begun while the grabber waits; a loaded machine
    // may part them by more than the grabber waits for a settled picture.
    int settled = 0;
    for (int trial = 0; trial < 5; ++trial) {
      std::thread painter([&] {
        std::this_thread::sleep_for(50ms);
        fill(inside, 0xff0000);
        std::this_thread::sleep_for(2ms);
        fill(inside, 0x00ff00);
      });
      const bool changed = grabber->WaitForChange(std::chrono::steady_clock::now() + 5s);
      const bool grabbed = grabber->Grab(&frame).ok();
      painter.join();
      ASSERT_TRUE(changed && grabbed);
      const uint8_t* px = frame.pixels + c.y * frame.stride + c.x * 4;
      if (px[1] > 200 && px[2] < 60) ++settled;
      fill(inside, 0x0000ff);
      ASSERT_TRUE(grabber->WaitForChange(soon()));
      ASSERT_TRUE(grabber->Grab(&frame).ok());
    }
    EXPECT_GE(settled, 4) << "grabs of the second step, of 5";
  }
}

// A server without RandR, Composite and shared memory: the root is display 1
// and a window is read directly, over plain image requests.
TEST(GrabberWithoutExtensions, GrabsTheRootAsDisplayOneAndWindowsDirectly) {
  base::TempDir dir("engine-plain-x");
  OwnXServer server(dir.path(), "640x480x24",
                    {"-extension", "RANDR", "-extension", "Composite", "-extension", "MIT-SHM", "-extension", "DAMAGE"});
  ASSERT_FALSE(server.name().empty()) << "Xvfb did not start a display of the test's own";
  TestWindows windows(200, 100, server.name().c_str());
  ASSERT_EQ(xcb_connection_has_error(windows.c), 0);
  windows.Destroy(windows.cover);
  auto platform = NewSystemPlatform();

  auto display = GrabberOn(*platform, server.name(), 0, 1);
  GrabbedFrame frame;
  for (int i = 0; i < 3; ++i) {
    Hr hr = display->Grab(&frame);
    ASSERT_TRUE(hr.ok()) << hr.detail;
    EXPECT_EQ(frame.width, 640);
    EXPECT_EQ(frame.height, 480);
  }
  EXPECT_FALSE(display->TracksChanges());
  // The window's red at (150, 140) of the root.
  const uint8_t* px = frame.pixels + 140 * frame.stride + 150 * 4;
  EXPECT_GT(px[2], 200);
  EXPECT_LT(px[0], 60);
  GrabbedFrame none;
  EXPECT_EQ(GrabberOn(*platform, server.name(), 0, 2)->Grab(&none).detail, "no monitor 2 (1 monitors)");

  auto window = GrabberOn(*platform, server.name(), windows.target, 0);
  Hr hr = window->Grab(&frame);
  ASSERT_TRUE(hr.ok()) << hr.detail;
  EXPECT_EQ(frame.width, 200);
  EXPECT_EQ(frame.height, 100);
  px = frame.pixels + 50 * frame.stride + 100 * 4;
  EXPECT_GT(px[2], 200);
  EXPECT_LT(px[0], 60);
}

// A sound server of the test's own, in dir, named by PULSE_SERVER while it
// lives. The test moves the default sink, and every other client's stream on
// a shared server follows the default: another test's tone would land in the
// test's sink, and other tests' captures of the default sink would lose it.
// It stays off the session bus, whose sound server name the shared server
// holds. problem() says why it cannot be used, "" when it answers.
class OwnSoundServer {
 public:
  explicit OwnSoundServer(const std::string& dir) : address_("unix:" + dir + "/native"), log_(dir + "/pulse.log") {
    base::SpawnOptions o;
    o.argv = {"sh", "-c",
              "XDG_RUNTIME_DIR=$0 DBUS_SESSION_BUS_ADDRESS=unix:path=$0/no-bus exec pulseaudio -n --daemonize=no --use-pid-file=no --exit-idle-time=-1 "
              "--realtime=no --high-priority=no --no-cpu-limit --disable-shm=yes --log-target=file:$0/pulse.log "
              "-L \"module-native-protocol-unix socket=$0/native auth-anonymous=1\"",
              dir};
    o.stdoutMode = o.stderrMode = base::Stdio::kNull;
    auto p = base::Spawn(o);
    if (!p.ok()) {
      problem_ = "pulseaudio did not start: " + p.error().message();
      return;
    }
    server_ = std::move(*p);
    const char* saved = std::getenv("PULSE_SERVER");
    saved_ = saved ? std::optional<std::string>(saved) : std::nullopt;
    setenv("PULSE_SERVER", address_.c_str(), 1);
    // Up to 20 s: on a loaded machine the daemon can take seconds to answer.
    problem_ = "the test's own sound server (log: " + log_ + ") did not answer";
    for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;) {
      if (server_->TryWait()) {
        problem_ = "the test's own sound server ended at its start (log: " + log_ + ")";
        break;
      }
      auto status = base::RunToExit({"pactl", "info"});
      if (status.ok() && *status == 0) {
        problem_.clear();
        break;
      }
      std::this_thread::sleep_for(50ms);
    }
  }
  ~OwnSoundServer() {
    if (saved_) {
      setenv("PULSE_SERVER", saved_->c_str(), 1);
    } else {
      unsetenv("PULSE_SERVER");
    }
    if (server_) {
      (void)server_->Kill();
      (void)server_->Wait();
    }
  }
  const std::string& problem() const { return problem_; }

 private:
  std::string address_, log_, problem_;
  std::optional<std::string> saved_;
  std::unique_ptr<base::Process> server_;
};

// A null sink, the default sink of the current sound server while it lives.
class OwnDefaultSink {
 public:
  OwnDefaultSink(const std::string& name, int channels, const std::string& map) {
    std::string index = Output({"pactl", "load-module", "module-null-sink", "sink_name=" + name, "rate=48000",
                                "format=float32le", "channels=" + std::to_string(channels), "channel_map=" + map});
    while (!index.empty() && (index.back() == '\n' || index.back() == ' ')) index.pop_back();
    module_ = index;
    auto set = base::RunToExit({"pactl", "set-default-sink", name});
    ok_ = !module_.empty() && set.ok() && *set == 0;
  }
  ~OwnDefaultSink() {
    if (!module_.empty()) (void)base::RunToExit({"pactl", "unload-module", module_});
  }
  bool ok() const { return ok_; }

 private:
  std::string module_;
  bool ok_ = false;
};

struct StereoEnergy {
  double left = 0, right = 0;
};

// Plays a tone on one channel of the default sink (in the sink's own channel
// map) while the loopback records, and sums the energy of each side of the
// engine's stereo mix-down.
StereoEnergy CaptureToneOnChannel(int channels, const std::string& map, int channel, std::string* error) {
  auto platform = NewSystemPlatform();
  auto device = platform->OpenLoopback();
  std::string name;
  AudioFormat mix, closest;
  bool hasClosest = false;
  Hr hr = device->SelectDefaultDevice(&name);
  if (hr.ok()) hr = device->GetMixFormat(&mix);
  if (hr.ok()) hr = device->IsFormatSupported(StereoFloatFormat(), &closest, &hasClosest);
  const AudioFormat format = hr.code == kSOk ? StereoFloatFormat() : hasClosest ? closest : mix;
  hr = device->Initialize(format, 1200000);
  if (hr.ok()) hr = device->Start();
  if (!hr.ok()) {
    *error = "loopback: " + hr.detail;
    return {};
  }
  ::signal(SIGPIPE, SIG_IGN);
  base::SpawnOptions o;
  o.argv = {"pacat", "--playback", "--format=float32le", "--rate=48000", "--channels=" + std::to_string(channels),
            "--channel-map=" + map, "--latency-msec=20"};
  o.stdinMode = base::Stdio::kPipe;
  auto player = base::Spawn(o);
  if (!player.ok()) {
    *error = "pacat: " + player.error().message();
    return {};
  }
  std::vector<float> tone(size_t(24000) * size_t(channels));
  for (size_t i = 0; i < 24000; ++i) tone[i * size_t(channels) + size_t(channel)] = float(0.5 * std::sin(double(i) * 0.13));
  std::atomic<bool> written{false};
  std::thread writer([&] {
    const char* p = reinterpret_cast<const char*>(tone.data());
    size_t left = tone.size() * sizeof(float);
    while (left > 0) {
      ssize_t n = write((*player)->stdinFd(), p, left);
      if (n <= 0) break;
      p += n;
      left -= size_t(n);
    }
    (*player)->CloseStdin();
    written = true;
  });
  StereoEnergy energy;
  std::vector<float> stereo;
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < end && !(written && (*player)->TryWait())) {
    if (device->Wait(20) == WaitResult::kFailed) break;
    uint32_t frames = 0;
    while (device->GetNextPacketSize(&frames).ok() && frames > 0) {
      const uint8_t* data = nullptr;
      uint32_t flags = 0;
      if (!device->GetBuffer(&data, &frames, &flags).ok()) break;
      stereo.resize(size_t(frames) * 2);
      ConvertAudioToStereoF32(format, data, frames, flags, stereo.data());
      for (uint32_t i = 0; i < frames; ++i) {
        energy.left += double(stereo[2 * i]) * stereo[2 * i];
        energy.right += double(stereo[2 * i + 1]) * stereo[2 * i + 1];
      }
      (void)device->ReleaseBuffer(frames);
    }
  }
  writer.join();
  (void)(*player)->Wait();
  device->Stop();
  return energy;
}

// The loopback keeps the sink's channels apart: a tone on front-left alone
// lands left, on front-right right, whatever order the sink keeps its
// channels in; sinks of seven and eight channels are captured too.
TEST(LoopbackOnThisSystem, SinkChannelsLandOnTheirSide) {
  if (std::getenv("PULSE_SERVER") == nullptr) GTEST_SKIP() << "needs the test sound server";
  base::TempDir dir("engine-loopback");
  OwnSoundServer server(dir.path());
  ASSERT_EQ(server.problem(), "");
  struct Case {
    int channels;
    std::string map;
    int channel;
    bool left;
  };
  const std::string six = "front-left,rear-left,front-center,front-right,rear-right,lfe";
  const std::string seven = "front-left,front-right,front-center,lfe,rear-left,rear-right,rear-center";
  const std::string eight = "front-left,front-right,front-center,lfe,rear-left,rear-right,side-left,side-right";
  const std::string four = "front-left,rear-left,rear-right,front-right";
  const Case cases[] = {
      {6, six, 0, true}, {6, six, 3, false}, {4, four, 3, false}, {7, seven, 1, false}, {8, eight, 0, true},
      {8, eight, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.map + " channel " + std::to_string(c.channel));
    OwnDefaultSink sink("engine_test_sink", c.channels, c.map);
    ASSERT_TRUE(sink.ok()) << capture::testing::SoundServerProblem();
    std::string error;
    StereoEnergy e = CaptureToneOnChannel(c.channels, c.map, c.channel, &error);
    ASSERT_EQ(error, "");
    const double on = c.left ? e.left : e.right, off = c.left ? e.right : e.left;
    EXPECT_GT(on, 1.0);
    EXPECT_GT(on, 50 * off) << "left " << e.left << " right " << e.right;
  }
}

TEST_F(EngineOnThisSystem, StartFailuresLeaveTheirTextsAndNoThreads) {
  const int threads = CountEntries("/proc/self/task");
  // A display that does not exist: every grab fails.
  VLWindowsMFH264State* s = Start(0, 9, 640, 360);
  ASSERT_TRUE(vl_windows_mf_h264_run_step4_poc(s));
  ASSERT_TRUE(Eventually([s] { return !s->step5LoopRunning.load(); }, 10s));
  EXPECT_EQ(std::string(vl_windows_mf_h264_last_error(s)),
            "WINDOWS-MF-H264-POC-MARKER-4 fail reason=frame-receive-failed hr=0x80004005 detail=no monitor 9 (1 monitors)");
  Stop(s);

  // A window that is gone.
  s = Start(0x7ffffff, 0, 640, 360);
  ASSERT_TRUE(vl_windows_mf_h264_run_step4_poc(s));
  ASSERT_TRUE(Eventually([s] { return !s->step5LoopRunning.load(); }, 10s));
  EXPECT_NE(std::string(vl_windows_mf_h264_last_error(s)).find("reason=frame-receive-failed"), std::string::npos);
  Stop(s);

  // No PulseAudio server: audio ends on its own and leaves last-error alone.
  const char* saved = std::getenv("PULSE_SERVER");
  std::string keep = saved ? saved : "";
  setenv("PULSE_SERVER", (dir_.path() + "/no-such-server").c_str(), 1);
  s = Start(0, 1, 640, 360, true);
  ASSERT_TRUE(Eventually([&] { return log_.Has("reason=device-select-failed"); }, 10s));
  if (saved) {
    setenv("PULSE_SERVER", keep.c_str(), 1);
  } else {
    unsetenv("PULSE_SERVER");
  }
  EXPECT_FALSE(vl_windows_mf_h264_has_native_audio_feed(s));
  EXPECT_STREQ(vl_windows_mf_h264_last_error(s), "");
  Stop(s);
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer starts a background thread of its own at some point.
  EXPECT_LE(CountEntries("/proc/self/task"), threads + 1);
#else
  EXPECT_EQ(CountEntries("/proc/self/task"), threads);
#endif
}

TEST_F(EngineOnThisSystem, RepeatedSessionsLeaveNothingBehind) {
  // One session first, so libraries that keep process-wide state have it.
  auto cycle = [this](bool audio) {
    VLWindowsMFH264State* s = Start(0, 1, 640, 360, audio);
    ASSERT_TRUE(vl_windows_mf_h264_run_step4_poc(s));
    size_t have;
    {
      std::lock_guard lock(recorder_.mu);
      have = recorder_.units.size();
    }
    ASSERT_TRUE(WaitUnits(have + 2));
    Stop(s);
  };
  cycle(true);
  const int threads = CountEntries("/proc/self/task"), fds = CountEntries("/proc/self/fd");
  for (int i = 0; i < 20; ++i) cycle(i % 2 == 0);
  // A thread that was joined may still be listed for a moment on a loaded
  // machine: the counts must come back, not be back at once.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The X server frees a shared-memory segment when it handles our detach,
  // which may come after the session has stopped.
  while ((CountEntries("/proc/self/task") != threads || CountEntries("/proc/self/fd") != fds ||
          OwnShmSegments() != 0) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(CountEntries("/proc/self/task"), threads);
  EXPECT_EQ(CountEntries("/proc/self/fd"), fds);
  EXPECT_EQ(OwnShmSegments(), 0);
}

}  // namespace
}  // namespace velmora::capture::engine
