// Lists one 1920x1080 display and ten windows with thumbnails, cold (no
// cache), on a display of its own, and times the scaling and JPEG step alone.
// CPU is counted over all of this process's threads and, separately, for the
// X server, which does the grabs.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal/base/file.h"
#include "internal/base/temp_dir.h"
#include "internal/native/native_testing.h"
#include "internal/native/screenshare/screenshare.h"
#include "internal/native/screenshare/screenshare_testing.h"

using namespace velmora;
using namespace std::chrono;

namespace {

double ProcessCpuMs() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// CPU time of another process from /proc (user + system), in milliseconds.
double OtherCpuMs(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string f;
  double utime = 0, stime = 0;
  for (int i = 3; fields >> f; ++i) {
    if (i == 14) utime = std::stod(f);
    if (i == 15) {
      stime = std::stod(f);
      break;
    }
  }
  return (utime + stime) * 1e3 / double(sysconf(_SC_CLK_TCK));
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 15;
  base::TempDir tmp("velmora-catalog-bench");
  native::testing::OwnDisplay display(tmp.path(), "1920x1080x24");
  if (display.name().empty()) {
    std::fprintf(stderr, "Xvfb did not start\n");
    return 1;
  }
  setenv("DISPLAY", display.name().c_str(), 1);
  native::testing::TestWindows clients(display.name());
  if (!display.StartWindowManager() || !clients.AwaitWindowManager(30s)) {
    std::fprintf(stderr, "the window manager did not start\n");
    return 1;
  }
  for (int i = 0; i < 10; ++i) {
    clients.Open({"Window " + std::to_string(i), 60 + i * 90, 40 + i * 60, 900, 640, 0x203040u * uint32_t(i + 1),
                  0xffffffu - 0x101010u * uint32_t(i)});
  }
  auto xcb = native::NewXcbSourceEnumerator(display.name());
  for (int i = 0; i < 200 && xcb->Windows().size() < 10; ++i) std::this_thread::sleep_for(20ms);
  clients.Sync();

  xcb.reset();

  std::vector<double> wall, cpu, server;
  size_t count = 0;
  for (int r = 0; r < runs; ++r) {
    // Cold: a new catalog on a new connection each time, so nothing is cached
    // and every window is redirected afresh.
    const double c0 = ProcessCpuMs(), s0 = OtherCpuMs(display.serverPid());
    const auto t0 = steady_clock::now();
    native::ScreenShareService service(nullptr, native::NewXcbSourceEnumerator(display.name()));
    count = service.ListSources().size();
    wall.push_back(duration<double, std::milli>(steady_clock::now() - t0).count());
    cpu.push_back(ProcessCpuMs() - c0);
    server.push_back(OtherCpuMs(display.serverPid()) - s0);
  }

  // The scaling and JPEG step alone, on a 1920x1080 frame of mixed content.
  native::PixelImage frame{1920, 1080, 1920 * 4, {}};
  frame.bgrx.resize(frame.stride * 1080);
  for (size_t i = 0; i < frame.bgrx.size(); ++i) frame.bgrx[i] = uint8_t((i * 2654435761u) >> 13);
  native::ThumbnailEncoder encoder;
  std::vector<double> thumb;
  for (int r = 0; r < runs; ++r) {
    const auto t0 = steady_clock::now();
    auto url = encoder.DataURL(frame);
    thumb.push_back(duration<double, std::milli>(steady_clock::now() - t0).count());
    if (url.empty()) return 1;
  }
  std::printf("sources listed: %zu (1 display + 10 windows expected)\n", count);
  std::printf("cold listing: median %.1f ms wall (min %.1f, max %.1f), CPU %.1f ms in this process, %.1f ms in the "
              "X server\n",
              Median(wall), *std::min_element(wall.begin(), wall.end()), *std::max_element(wall.begin(), wall.end()),
              Median(cpu), Median(server));
  std::printf("scale + JPEG + Base64 of one 1920x1080 frame: median %.2f ms\n", Median(thumb));
  std::printf("budget 250 ms: %s\n", Median(wall) < 250 ? "met" : "MISSED");
  return count == 11 ? 0 : 1;
}
