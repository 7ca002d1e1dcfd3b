/*
 * Runs the extension and monitor queries against a private Xvfb, once with its default extensions
 * and once with all four switched off. Each case starts a server, connects, reads the flags and
 * passes them on to the monitor query, just as callers do. The two cases use different screen
 * sizes, so a result must come from the case's own server.
 */
#include "internal/xdisplay/xdisplay.h"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <string>
#include <vector>

#include "internal/base/temp_dir.h"
#include "internal/xdisplay/xdisplay_testing.h"

namespace velmora::xdisplay {
namespace {

struct Connection {
  xcb_connection_t* conn = nullptr;
  uint32_t root = 0;
  explicit Connection(const std::string& display) {
    int screen = 0;
    // XCB returns a connection object even on failure, so the error is checked separately and the
    // destructor disconnects in either case.
    conn = xcb_connect(display.c_str(), &screen);
    if (xcb_connection_has_error(conn) != 0) return;
    auto it = xcb_setup_roots_iterator(xcb_get_setup(conn));
    // Steps to the screen that the display name selected, since the setup lists all of them.
    for (int i = 0; i < screen && it.rem > 0; ++i) xcb_screen_next(&it);
    root = it.data->root;
  }
  ~Connection() { xcb_disconnect(conn); }
};

// With the extensions, RandR's monitor (named); without them nothing of
// theirs is asked for, so the connection stays usable, and the root is the
// one monitor.
TEST(XDisplay, ExtensionsAndMonitors) {
  struct Case {
    const char* name;
    const char* screen;
    std::vector<std::string> args;
    bool extensions;
    uint32_t width, height;
  } cases[] = {
      {"all extensions", "800x600x24", {}, true, 800, 600},
      {"none", "640x480x24", {"-extension", "RANDR", "-extension", "Composite", "-extension", "MIT-SHM", "-extension", "DAMAGE"},
       false, 640, 480},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::TempDir dir("xdisplay");
    // Declared after the folder and before the connection, so on leaving the scope the client
    // disconnects first, then the server ends, then its folder goes.
    testing::OwnXServer server(dir.path(), c.screen, c.args);
    ASSERT_FALSE(server.name().empty()) << "Xvfb did not start";
    Connection conn(server.name());
    ASSERT_EQ(xcb_connection_has_error(conn.conn), 0);

    Extensions e = QueryExtensions(conn.conn);
    EXPECT_EQ(e.randrMonitors, c.extensions);
    EXPECT_EQ(e.shm, c.extensions);
    EXPECT_EQ(e.composite, c.extensions);
    EXPECT_EQ(e.damage, c.extensions);
    auto monitors = Monitors(conn.conn, conn.root, e, MonitorNames::kFetch);
    ASSERT_EQ(monitors.size(), 1u);
    EXPECT_EQ(monitors[0].x, 0);
    EXPECT_EQ(monitors[0].y, 0);
    EXPECT_EQ(monitors[0].width, c.width);
    EXPECT_EQ(monitors[0].height, c.height);
    if (c.extensions) {
      EXPECT_FALSE(monitors[0].name.empty());
      // "root" would mean that the fallback ran although RandR was there.
      EXPECT_NE(monitors[0].name, "root");
      EXPECT_TRUE(Monitors(conn.conn, conn.root, e)[0].name.empty()) << "names only when asked for";
    } else {
      EXPECT_EQ(monitors[0].name, "root");
    }
    // Checked again after the last query, because a request for a missing extension would have
    // shut the connection by now.
    EXPECT_EQ(xcb_connection_has_error(conn.conn), 0);
  }
}

}  // namespace
}  // namespace velmora::xdisplay
