// Client windows for the catalog's tests and benchmark: each draws a pattern
// of its own as its background, which the X server paints on every exposure,
// so a window's own content is known even where others cover it.
#pragma once

#include <unistd.h>
#include <xcb/composite.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace velmora::native::testing {

struct TestWindowSpec {
  std::string title;
  int x = 0, y = 0, width = 0, height = 0;
  uint32_t left = 0xff0000, right = 0x00ff00;  // the colours of the two halves (0xRRGGBB)
};

class TestWindows {
 public:
  explicit TestWindows(const std::string& display) {
    conn_ = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(conn_)) return;
    screen_ = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
  }
  ~TestWindows() {
    if (conn_) xcb_disconnect(conn_);
  }
  bool ok() const { return screen_ != nullptr; }

  xcb_window_t Open(const TestWindowSpec& spec) {
    const xcb_window_t w = xcb_generate_id(conn_);
    const xcb_pixmap_t pattern = xcb_generate_id(conn_);
    xcb_create_pixmap(conn_, screen_->root_depth, pattern, screen_->root, uint16_t(spec.width), uint16_t(spec.height));
    const xcb_gcontext_t gc = xcb_generate_id(conn_);
    uint32_t colour = spec.left;
    xcb_create_gc(conn_, gc, pattern, XCB_GC_FOREGROUND, &colour);
    xcb_rectangle_t half{0, 0, uint16_t(spec.width / 2), uint16_t(spec.height)};
    xcb_poly_fill_rectangle(conn_, pattern, gc, 1, &half);
    colour = spec.right;
    xcb_change_gc(conn_, gc, XCB_GC_FOREGROUND, &colour);
    half.x = int16_t(spec.width / 2);
    half.width = uint16_t(spec.width - spec.width / 2);
    xcb_poly_fill_rectangle(conn_, pattern, gc, 1, &half);
    xcb_free_gc(conn_, gc);

    const uint32_t values[] = {pattern};
    xcb_create_window(conn_, XCB_COPY_FROM_PARENT, w, screen_->root, int16_t(spec.x), int16_t(spec.y),
                      uint16_t(spec.width), uint16_t(spec.height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen_->root_visual, XCB_CW_BACK_PIXMAP, values);
    xcb_free_pixmap(conn_, pattern);
    SetText(w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, spec.title);
    SetText(w, Intern("_NET_WM_NAME"), Intern("UTF8_STRING"), spec.title);
    const uint32_t pid = uint32_t(getpid());
    xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, w, Intern("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &pid);
    // A position the user chose, which window managers keep.
    uint32_t hints[18] = {1 | 2 /* USPosition | USSize */, uint32_t(spec.x), uint32_t(spec.y),
                          uint32_t(spec.width), uint32_t(spec.height)};
    xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS, 32, 18,
                        hints);
    xcb_map_window(conn_, w);
    xcb_flush(conn_);
    windows_.push_back(w);
    return w;
  }

  // Whether some client keeps the window redirected: only then can its
  // content be named as a pixmap.
  bool Redirected(xcb_window_t w) {
    std::free(xcb_composite_query_version_reply(conn_, xcb_composite_query_version(conn_, 0, 2), nullptr));
    const xcb_pixmap_t p = xcb_generate_id(conn_);
    xcb_generic_error_t* err = xcb_request_check(conn_, xcb_composite_name_window_pixmap_checked(conn_, w, p));
    if (err) {
      std::free(err);
      return false;
    }
    xcb_free_pixmap(conn_, p);
    return true;
  }

  // Waits until the window manager manages new windows. A manager that has
  // announced itself may still be starting and drop a map request sent then,
  // leaving that window unmapped for good; so a probe window is mapped again
  // until the manager reparents it, and destroyed once it is managed.
  bool AwaitWindowManager(std::chrono::milliseconds timeout) {
    using namespace std::chrono;
    const xcb_window_t probe = xcb_generate_id(conn_);
    xcb_create_window(conn_, XCB_COPY_FROM_PARENT, probe, screen_->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen_->root_visual, 0, nullptr);
    const auto deadline = steady_clock::now() + timeout;
    auto mappedAt = steady_clock::time_point{};
    bool managed = false;
    while (!managed && steady_clock::now() < deadline) {
      if (steady_clock::now() - mappedAt > 500ms) {
        xcb_map_window(conn_, probe);
        xcb_flush(conn_);
        mappedAt = steady_clock::now();
      }
      auto* tree = xcb_query_tree_reply(conn_, xcb_query_tree(conn_, probe), nullptr);
      managed = tree && tree->parent != screen_->root;
      std::free(tree);
      if (!managed) std::this_thread::sleep_for(20ms);
    }
    xcb_destroy_window(conn_, probe);
    // The next windows must not find the probe still in the manager's list.
    while (managed && steady_clock::now() < deadline && Listed(probe)) std::this_thread::sleep_for(20ms);
    return managed && !Listed(probe);
  }

  void Sync() { std::free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr)); }

 private:
  bool Listed(xcb_window_t w) {
    auto* r = xcb_get_property_reply(
        conn_, xcb_get_property(conn_, 0, screen_->root, Intern("_NET_CLIENT_LIST"), XCB_ATOM_WINDOW, 0, 1024), nullptr);
    bool found = false;
    if (r && r->format == 32) {
      const auto* ids = static_cast<const xcb_window_t*>(xcb_get_property_value(r));
      for (int i = 0, n = xcb_get_property_value_length(r) / 4; i < n; ++i) found = found || ids[i] == w;
    }
    std::free(r);
    return found;
  }
  xcb_atom_t Intern(const char* name) {
    auto* r = xcb_intern_atom_reply(conn_, xcb_intern_atom(conn_, 0, uint16_t(std::strlen(name)), name), nullptr);
    xcb_atom_t a = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(r);
    return a;
  }
  void SetText(xcb_window_t w, xcb_atom_t property, xcb_atom_t type, const std::string& text) {
    xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, w, property, type, 8, uint32_t(text.size()), text.data());
  }

  xcb_connection_t* conn_ = nullptr;
  xcb_screen_t* screen_ = nullptr;
  std::vector<xcb_window_t> windows_;
};

}  // namespace velmora::native::testing
