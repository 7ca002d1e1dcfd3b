// Side by side on the test display at 1920x1080, 30 frames a second and one
// bitrate: CPU time per frame over all threads of this engine (grab, convert,
// encode) and of GStreamer's ximagesrc ! videoconvert ! openh264enc, and the
// engine's time from grab to a unit leaving the push queue. Both are measured
// the same way: from one second after their first encoded frame, over the
// same window, the engine by its own CPU times, the reference by its
// process's /proc times at the window's edges. Exits non-zero when the
// engine's CPU per frame is over kRatioLimit of the reference's. Run under a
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
#include <cstring>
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
// The engine's CPU per frame against the reference's: the verdict.
constexpr double kRatioLimit = 0.80;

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
  double bytesPerFrame = 0;
  double p50Ms = 0, p99Ms = 0;
};

EngineResult RunEngine() {
  using namespace velmora::capture::engine;
  static std::atomic<uint64_t> units{0}, unitBytes{0};
  static std::mutex mu;
  static std::vector<int64_t> latencies;
  auto platform = NewSystemPlatform();
  velmora::base::MapEnv env;
  EngineLog log(env, velmora::base::SystemClock(), nullptr);
  VLWindowsMFH264Host host;
  host.platform = platform.get();
  host.log = &log;
  host.callbacks.pushVideo = [](void*, const char*, int64_t, int64_t, int32_t, int32_t, const char*, const uint8_t*,
                                int32_t payloadLen) -> int32_t {
    unitBytes += uint64_t(std::max(payloadLen, 0));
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
  const uint64_t startUnits = units.load(), startBytes = unitBytes.load();
  {
    std::lock_guard lock(mu);
    latencies.clear();
  }
  getrusage(RUSAGE_SELF, &before);
  std::this_thread::sleep_for(std::chrono::seconds(kSeconds));
  getrusage(RUSAGE_SELF, &after);
  const uint64_t frames = units.load() - startUnits, bytes = unitBytes.load() - startBytes;
  vl_windows_mf_h264_stop(s);
  EngineResult r;
  r.frames = frames;
  r.bytesPerFrame = double(bytes) / double(std::max<uint64_t>(frames, 1));
  r.cpuPerFrameMs = (CpuSeconds(after) - CpuSeconds(before)) * 1000.0 / double(std::max<uint64_t>(frames, 1));
  std::lock_guard lock(mu);
  std::sort(latencies.begin(), latencies.end());
  if (!latencies.empty()) {
    r.p50Ms = double(latencies[latencies.size() / 2]) / 1e6;
    r.p99Ms = double(latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)]) / 1e6;
  }
  return r;
}

// CPU ticks (user and system, all threads) the process has used so far, from
// /proc/<pid>/stat; -1 once it is gone.
long long ProcessTicks(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return -1;
  char buf[1024];
  const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = '\0';
  const char* rest = std::strrchr(buf, ')');
  if (rest == nullptr) return -1;
  // Fields after the name, from field 3 (state): utime is field 14, stime 15.
  unsigned long long utime = 0, stime = 0;
  if (std::sscanf(rest + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) != 2) return -1;
  return static_cast<long long>(utime + stime);
}

// Counts the pictures of an H.264 byte stream read from fd: with one slice
// a picture, one coded slice (NAL types 1 and 5) is one picture.
class AnnexBCounter {
 public:
  void Feed(const uint8_t* data, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      const uint8_t b = data[i];
      if (afterStartCode_) {
        const int type = b & 0x1f;
        if (type == 1 || type == 5) pictures_.fetch_add(1);
        afterStartCode_ = false;
      }
      if (b == 1 && zeros_ >= 2) afterStartCode_ = true;
      zeros_ = b == 0 ? zeros_ + 1 : 0;
    }
    bytes_.fetch_add(n);
  }
  uint64_t pictures() const { return pictures_.load(); }
  uint64_t bytes() const { return bytes_.load(); }

 private:
  int zeros_ = 0;
  bool afterStartCode_ = false;
  std::atomic<uint64_t> pictures_{0}, bytes_{0};
};

struct ReferenceResult {
  double cpuPerFrameMs = 0;
  uint64_t frames = 0;
  double bytesPerFrame = 0;
};

// GStreamer's pipeline with the engine's encoder settings, measured as the
// engine is: its process start, plugin registry, negotiation and first
// second are left out, and its CPU ticks are read at the edges of a window
// of kSeconds, over the pictures it encoded inside that window.
ReferenceResult RunGStreamer() {
  const std::string bitrate = "bitrate=" + std::to_string(kKbps * 1000);
  int pipeFds[2];
  if (pipe(pipeFds) != 0) {
    std::perror("pipe");
    std::exit(1);
  }
  std::vector<std::string> args = {"gst-launch-1.0", "-q", "ximagesrc", "use-damage=false", "show-pointer=false",
                                   "!", "video/x-raw,framerate=30/1", "!", "videoconvert", "!",
                                   "video/x-raw,format=I420", "!", "openh264enc", bitrate,
                                   // The engine's encoder settings.
                                   "usage-type=camera", "complexity=low", "rate-control=bitrate",
                                   "enable-frame-skip=false", "gop-size=30", "multi-thread=1", "slice-mode=n-slices",
                                   "num-slices=1", "!", "video/x-h264,stream-format=byte-stream", "!", "fdsink",
                                   "fd=" + std::to_string(pipeFds[1]), "sync=false"};
  pid_t pid = fork();
  if (pid == 0) {
    close(pipeFds[0]);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  close(pipeFds[1]);
  AnnexBCounter counter;
  std::thread reader([&counter, fd = pipeFds[0]] {
    std::vector<uint8_t> buf(1 << 16);
    for (;;) {
      const ssize_t n = read(fd, buf.data(), buf.size());
      if (n <= 0) break;
      counter.Feed(buf.data(), size_t(n));
    }
  });
  auto fail = [&](const char* what) {
    std::fprintf(stderr, "gst-launch-1.0 %s\n", what);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    reader.join();
    close(pipeFds[0]);
    std::exit(1);
  };
  // Its first encoded picture, then the same second of warm-up as the engine.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (counter.pictures() == 0) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) fail("ended before its first picture");
    if (std::chrono::steady_clock::now() > deadline) fail("encoded no picture in 30 s");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const uint64_t startPictures = counter.pictures(), startBytes = counter.bytes();
  const long long startTicks = ProcessTicks(pid);
  std::this_thread::sleep_for(std::chrono::seconds(kSeconds));
  const long long endTicks = ProcessTicks(pid);
  const uint64_t pictures = counter.pictures() - startPictures, bytes = counter.bytes() - startBytes;
  if (startTicks < 0 || endTicks < 0) fail("ended inside the measured window");
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  reader.join();
  close(pipeFds[0]);
  if (pictures == 0) {
    std::fprintf(stderr, "gst-launch-1.0 encoded no picture in the measured window\n");
    std::exit(1);
  }
  ReferenceResult r;
  r.frames = pictures;
  r.cpuPerFrameMs = double(endTicks - startTicks) * 1000.0 / double(sysconf(_SC_CLK_TCK)) / double(pictures);
  r.bytesPerFrame = double(bytes) / double(pictures);
  return r;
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
  const ReferenceResult gst = RunGStreamer();
  kill(animator, SIGTERM);
  waitpid(animator, nullptr, 0);
  if (engine.frames == 0) {
    std::fprintf(stderr, "the engine pushed no unit in the measured window\n");
    return 1;
  }
  const double ratio = engine.cpuPerFrameMs / gst.cpuPerFrameMs;
  std::printf("display 1920x1080 at %d fps, %d kbit/s, each measured over %d s after its first second\n", kFps, kKbps,
              kSeconds);
  std::printf("engine    cpu/frame %.2f ms over %llu frames, %.0f bytes/frame\n", engine.cpuPerFrameMs,
              static_cast<unsigned long long>(engine.frames), engine.bytesPerFrame);
  std::printf("gstreamer cpu/frame %.2f ms over %llu frames, %.0f bytes/frame (ximagesrc ! videoconvert ! openh264enc)\n",
              gst.cpuPerFrameMs, static_cast<unsigned long long>(gst.frames), gst.bytesPerFrame);
  std::printf("grab to push-queue exit p50 %.2f ms, p99 %.2f ms (frame interval %.2f ms)\n", engine.p50Ms,
              engine.p99Ms, 1000.0 / kFps);
  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  const bool ok = ratio <= kRatioLimit;
  std::printf("ratio engine/gstreamer %.2f (at most %.2f), load %.1f: %s\n", ratio, kRatioLimit, load[0],
              ok ? "within" : "OVER");
  return ok ? 0 : 1;
}
