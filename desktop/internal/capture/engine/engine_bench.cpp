// Side by side on the test display at 1920x1080, 30 frames a second and one
// bitrate: CPU time per frame over all threads of this engine (grab, convert,
// encode) and of GStreamer's ximagesrc ! videoconvert ! openh264enc, and the
// engine's time from grab to a unit leaving the push queue. Run under a
// display (scripts/lib/services.sh starts one): it draws moving screen-like
// content in a child process while both run.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/env.h"
#include "internal/base/time.h"
#include "internal/capture/engine/engine.h"
#include "internal/capture/engine/engine_log.h"
#include "internal/capture/engine/platform.h"

namespace {

constexpr int kWidth = 1920, kHeight = 1080, kFps = 30, kKbps = 10000, kSeconds = 10;

double CpuSeconds(const rusage& r) {
  return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) + double(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

// Screen-like content: a text-like background and a window moving over it.
[[noreturn]] void Animate() {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  xcb_window_t w = xcb_generate_id(c);
  uint32_t values[] = {0x202830, 1};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, w, s->root, 0, 0, kWidth, kHeight, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    s->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
  xcb_map_window(c, w);
  xcb_gcontext_t gc = xcb_generate_id(c);
  xcb_create_gc(c, gc, w, 0, nullptr);
  const int tw = 640, th = 360;
  std::vector<uint32_t> glyphs(size_t(tw) * th);
  for (int frame = 0;; ++frame) {
    for (int y = 0; y < th; ++y) {
      for (int x = 0; x < tw; ++x) {
        uint32_t h = uint32_t((x / 8) * 2654435761u) ^ uint32_t((y / 18 + frame) * 40503u);
        bool ink = (y % 18) < 14 && (x % 8) < 6 && ((h >> ((y % 7) + (x % 3))) & 1);
        glyphs[size_t(y) * tw + size_t(x)] = ink ? 0x101010 : 0xf0f0f0;
      }
    }
    const int px = (frame * 7) % (kWidth - tw), py = (frame * 3) % (kHeight - th);
    for (int row = 0; row < th; row += 60) {
      xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, w, gc, tw, 60, int16_t(px), int16_t(py + row), 0, 24,
                    uint32_t(tw * 60 * 4), reinterpret_cast<const uint8_t*>(&glyphs[size_t(row) * tw]));
    }
    xcb_flush(c);
    std::this_thread::sleep_for(std::chrono::milliseconds(33));
  }
}

struct EngineResult {
  double cpuPerFrameMs = 0;
  uint64_t frames = 0;
  double p50Ms = 0, p99Ms = 0;
};

EngineResult RunEngine() {
  using namespace velmora::capture::engine;
  static std::atomic<uint64_t> units{0};
  static std::mutex mu;
  static std::vector<int64_t> latencies;
  auto platform = NewSystemPlatform();
  velmora::base::MapEnv env;
  EngineLog log(env, velmora::base::SystemClock(), nullptr);
  VLWindowsMFH264Host host;
  host.platform = platform.get();
  host.log = &log;
  host.callbacks.pushVideo = [](void*, const char*, int64_t, int64_t, int32_t, int32_t, const char*, const uint8_t*,
                                int32_t) -> int32_t {
    units++;
    return 1;
  };
  host.latencyProbe = [](int64_t ns) {
    std::lock_guard lock(mu);
    latencies.push_back(ns);
  };
  rusage before{}, after{};
  VLWindowsMFH264State* s = vl_windows_mf_h264_start(&host, "bench", false, 0, 1, kWidth, kHeight, kFps, kKbps, "auto");
  if (!vl_windows_mf_h264_run_step4_poc(s)) {
    std::fprintf(stderr, "engine did not start: %s\n", vl_windows_mf_h264_last_error(s));
    std::exit(1);
  }
  // Warm-up, then the measured window.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const uint64_t startUnits = units.load();
  {
    std::lock_guard lock(mu);
    latencies.clear();
  }
  getrusage(RUSAGE_SELF, &before);
  std::this_thread::sleep_for(std::chrono::seconds(kSeconds));
  getrusage(RUSAGE_SELF, &after);
  const uint64_t frames = units.load() - startUnits;
  vl_windows_mf_h264_stop(s);
  EngineResult r;
  r.frames = frames;
  r.cpuPerFrameMs = (CpuSeconds(after) - CpuSeconds(before)) * 1000.0 / double(std::max<uint64_t>(frames, 1));
  std::lock_guard lock(mu);
  std::sort(latencies.begin(), latencies.end());
  if (!latencies.empty()) {
    r.p50Ms = double(latencies[latencies.size() / 2]) / 1e6;
    r.p99Ms = double(latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)]) / 1e6;
  }
  return r;
}

double RunGStreamer(int frames) {
  const std::string buffers = "num-buffers=" + std::to_string(frames + kFps);  // one second of warm-up included
  const std::string bitrate = "bitrate=" + std::to_string(kKbps * 1000);
  std::vector<std::string> args = {"gst-launch-1.0", "-q", "ximagesrc", "use-damage=false", "show-pointer=false",
                                   buffers, "!", "video/x-raw,framerate=30/1", "!", "videoconvert", "!",
                                   "video/x-raw,format=I420", "!", "openh264enc", bitrate,
                                   // The engine's encoder settings.
                                   "usage-type=camera", "complexity=low", "rate-control=bitrate",
                                   "enable-frame-skip=false", "gop-size=30", "multi-thread=1", "slice-mode=n-slices",
                                   "num-slices=1", "!", "fakesink", "sync=false"};
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  rusage ru{};
  wait4(pid, &status, 0, &ru);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "gst-launch-1.0 failed (status %d)\n", status);
    std::exit(1);
  }
  return CpuSeconds(ru) * 1000.0 / double(frames + kFps);
}

}  // namespace

int main() {
  if (std::getenv("DISPLAY") == nullptr) {
    std::fprintf(stderr, "needs a display of 1920x1080\n");
    return 1;
  }
  pid_t animator = fork();
  if (animator == 0) Animate();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EngineResult engine = RunEngine();
  const double gst = RunGStreamer(int(engine.frames));
  kill(animator, SIGTERM);
  waitpid(animator, nullptr, 0);
  std::printf("display 1920x1080 at %d fps, %d kbit/s, %d s\n", kFps, kKbps, kSeconds);
  std::printf("engine    cpu/frame %.2f ms over %llu frames\n", engine.cpuPerFrameMs,
              static_cast<unsigned long long>(engine.frames));
  std::printf("gstreamer cpu/frame %.2f ms (ximagesrc ! videoconvert ! openh264enc)\n", gst);
  std::printf("ratio engine/gstreamer %.2f (target at most 0.80)\n", engine.cpuPerFrameMs / gst);
  std::printf("grab to push-queue exit p50 %.2f ms, p99 %.2f ms (frame interval %.2f ms)\n", engine.p50Ms,
              engine.p99Ms, 1000.0 / kFps);
  return 0;
}
