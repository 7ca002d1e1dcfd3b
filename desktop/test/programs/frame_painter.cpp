// Paints numbered frames onto an X display for the real share path's
// benchmarks: a window over the whole screen with a moving stripe pattern and,
// in its top row, the frame index as 16 black and white blocks (the row the
// viewer reads). After each frame reached the server (a round trip), its
// index and wall-clock time go to the log as "index wall-ms" lines.
//   DISPLAY=:N frame_painter --log file [--fps 30] [--seconds 60]
// It paints until the time is up or it is terminated; the log is written as
// it goes.
#include <csignal>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

volatile std::sig_atomic_t stopping = 0;
void OnSignal(int) { stopping = 1; }

double WallMs() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

constexpr int kBits = 16;

}  // namespace

int main(int argc, char** argv) {
  std::string logPath;
  int fps = 30, seconds = 60;
  for (int i = 1; i + 1 < argc; ++i) {
    std::string k = argv[i];
    if (k == "--log") logPath = argv[++i];
    else if (k == "--fps") fps = std::max(1, std::atoi(argv[++i]));
    else if (k == "--seconds") seconds = std::atoi(argv[++i]);
  }
  if (logPath.empty()) {
    std::fprintf(stderr, "usage: frame_painter --log FILE [--fps N] [--seconds N]\n");
    return 2;
  }
  std::signal(SIGTERM, OnSignal);
  std::signal(SIGINT, OnSignal);

  int screenNumber = 0;
  xcb_connection_t* c = xcb_connect(nullptr, &screenNumber);
  if (xcb_connection_has_error(c)) {
    std::fprintf(stderr, "frame_painter: no X display\n");
    return 1;
  }
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < screenNumber; ++i) xcb_screen_next(&it);
  xcb_screen_t* screen = it.data;
  const int w = screen->width_in_pixels, h = screen->height_in_pixels;

  // An override-redirect window: no window manager moves or decorates it.
  xcb_window_t win = xcb_generate_id(c);
  uint32_t values[] = {screen->black_pixel, 1};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, win, screen->root, 0, 0, uint16_t(w), uint16_t(h), 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT,
                    values);
  xcb_map_window(c, win);
  xcb_gcontext_t gc = xcb_generate_id(c);
  xcb_create_gc(c, gc, win, 0, nullptr);
  free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));

  std::FILE* log = std::fopen(logPath.c_str(), "w");
  if (!log) {
    std::fprintf(stderr, "frame_painter: cannot write the log\n");
    return 1;
  }
  auto fill = [&](uint32_t rgb, int x, int y, int rw, int rh) {
    xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &rgb);
    xcb_rectangle_t r{int16_t(x), int16_t(y), uint16_t(rw), uint16_t(rh)};
    xcb_poly_fill_rectangle(c, win, gc, 1, &r);
  };

  const int block = w / kBits;
  const int blockH = std::min(block, h / 4);
  const int stripe = 64;
  const auto frameTime = std::chrono::nanoseconds(1'000'000'000 / fps);
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + std::chrono::seconds(seconds);
  auto next = start;
  for (int index = 0; !stopping && std::chrono::steady_clock::now() < end; ++index) {
    // The stripes move by a few pixels every frame, so every frame differs
    // everywhere, as with a moving picture.
    const int shift = (index * 6) % (2 * stripe);
    fill(0x304050, 0, blockH, w, h - blockH);
    for (int x = shift - 2 * stripe; x < w; x += 2 * stripe) {
      fill(0x8090a0 + uint32_t((index * 3) % 64), std::max(0, x), blockH, stripe + std::min(0, x), h - blockH);
    }
    for (int bit = 0; bit < kBits; ++bit) fill(((index >> bit) & 1) ? 0xebebeb : 0x101010, bit * block, 0, block, blockH);
    if (w > kBits * block) fill(0x101010, kBits * block, 0, w - kBits * block, blockH);
    // Once the server answers, the frame is on the screen.
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    if (xcb_connection_has_error(c)) break;
    std::fprintf(log, "%d %.3f\n", index & 0xffff, WallMs());
    std::fflush(log);
    // The frames keep a grid of one frame time. A frame painted late stays
    // on the screen for at least half a frame time: ticks that would replace
    // it sooner are skipped (the index goes on by one), rather than painting
    // the missed frames back to back, which would replace them within a
    // millisecond, before anything that shows or samples the screen at the
    // frame rate could see them.
    const auto earliest = std::chrono::steady_clock::now() + frameTime / 2;
    do next += frameTime;
    while (next < earliest);
    std::this_thread::sleep_until(next);
  }
  std::fclose(log);
  xcb_disconnect(c);
  return 0;
}
