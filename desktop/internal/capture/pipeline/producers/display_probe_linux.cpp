/*
 * Answers each display or window question over its own short-lived X connection, so nothing is
 * kept between calls. Both display queries index a freshly read monitor list, so the same index
 * can mean another monitor once the layout changes. Without a connection that list is empty, while
 * the window check returns an error.
 */
#include <xcb/xcb.h>

#include <cstdlib>
#include <vector>

#include "internal/capture/pipeline/producers/display_probe.h"
#include "internal/xdisplay/xdisplay.h"

namespace velmora::capture::producers {
namespace {

class XcbDisplayProbe : public DisplayProbe {
 public:
  bool DisplayExists(int64_t index) override {
    if (index < 1) return false;
    return int64_t(Monitors().size()) >= index;
  }

  std::optional<WindowsRect> MonitorBounds(int64_t index) override {
    auto monitors = Monitors();
    if (index < 1 || index > int64_t(monitors.size())) return std::nullopt;
    return monitors[size_t(index - 1)];
  }

  base::Result<bool> IsWindowHandleValid(uintptr_t hwnd) override {
    Connection c;
    if (!c.conn) return base::Error::New("open X display failed");
    xcb_generic_error_t* err = nullptr;
    auto* reply = xcb_get_window_attributes_reply(c.conn, xcb_get_window_attributes(c.conn, xcb_window_t(hwnd)), &err);
    bool valid = reply != nullptr;
    std::free(reply);
    // BadWindow means the id names no window, which is a plain false; other X errors become an
    // Error.
    bool badWindow = err != nullptr && err->error_code == XCB_WINDOW;
    std::free(err);
    if (!valid && err != nullptr && !badWindow) return base::Error::New("X window check failed");
    return valid;
  }

 private:
  struct Connection {
    xcb_connection_t* conn = nullptr;
    xcb_screen_t* screen = nullptr;
    Connection() {
      int screenNum = 0;
      conn = xcb_connect(nullptr, &screenNum);
      // xcb_connect returns an object even on failure, and that object still has to be
      // disconnected; the null conn then marks the failure.
      if (xcb_connection_has_error(conn)) {
        xcb_disconnect(conn);
        conn = nullptr;
        return;
      }
      auto it = xcb_setup_roots_iterator(xcb_get_setup(conn));
      // A display string of ":0.1" gives screenNum 1, so one step reaches the second screen.
      for (int i = 0; i < screenNum && it.rem; ++i) xcb_screen_next(&it);
      screen = it.data;
    }
    ~Connection() {
      if (conn) xcb_disconnect(conn);
    }
  };

  std::vector<WindowsRect> Monitors() {
    std::vector<WindowsRect> out;
    Connection c;
    if (!c.conn || !c.screen) return out;
    const xdisplay::Extensions extensions = xdisplay::QueryExtensions(c.conn);
    for (const xdisplay::Monitor& m : xdisplay::Monitors(c.conn, c.screen->root, extensions)) {
      // right and bottom are exclusive: x 1920 with width 1920 gives left 1920, right 3840.
      out.push_back({m.x, m.y, int32_t(m.x + int32_t(m.width)), int32_t(m.y + int32_t(m.height))});
    }
    return out;
  }
};

}  // namespace

std::unique_ptr<DisplayProbe> NewSystemDisplayProbe() { return std::make_unique<XcbDisplayProbe>(); }

}  // namespace velmora::capture::producers
