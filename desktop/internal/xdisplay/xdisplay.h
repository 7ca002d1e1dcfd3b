// What an X server offers the screen grabs and the source catalog: which of
// the RandR, MIT-SHM, Composite and DAMAGE extensions it has, and its monitors. The
// engine's grabber, the display probe and the catalog all ask here, so none
// of them sends a request of an extension the server lacks (libxcb closes the
// connection on one) and all of them count monitors the same way.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct xcb_connection_t;

namespace velmora::xdisplay {

struct Extensions {
  bool randrMonitors = false;  // RandR 1.5, which lists monitors
  bool shm = false;            // MIT-SHM
  bool composite = false;      // Composite 0.2, which names a window's pixmap
  bool damage = false;         // DAMAGE 1.1, which tells when a drawable's pixels changed
};

// Asks each extension for its version only where the server has it.
Extensions QueryExtensions(xcb_connection_t* conn);

struct Monitor {
  int32_t x = 0;
  int32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  std::string name;  // the monitor's RandR name (with names only); "root" for the whole root window
};

enum class MonitorNames { kSkip, kFetch };

// RandR's monitors in the server's order. Where the server has no RandR 1.5
// or reports no monitor, the whole root window is the one monitor, display 1;
// empty only when not even the root's size can be read.
std::vector<Monitor> Monitors(xcb_connection_t* conn, uint32_t root, const Extensions& extensions,
                              MonitorNames names = MonitorNames::kSkip);

}  // namespace velmora::xdisplay
