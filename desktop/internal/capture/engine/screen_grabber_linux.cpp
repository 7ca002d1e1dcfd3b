// Screen and window grabs over XCB: MIT-SHM images of the root window for a
// monitor (RandR's monitors as internal/xdisplay lists them; the whole root
// as display 1 when none are reported or the server has no RandR) and of a
// window's own pixmap through Composite, so covered windows show their
// content (without Composite the window itself is read). With DAMAGE the
// grabber also tells when the grabbed drawable's pixels changed, so that the
// capture loop can grab a picture just after it is drawn. X errors are taken
// per request; nothing here can end the process.
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/composite.h>
#include <xcb/damage.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "internal/capture/engine/platform.h"
#include "internal/capture/engine/platform_linux.h"
#include "internal/xdisplay/xdisplay.h"

namespace velmora::capture::engine {
namespace {

std::string XError(const std::string& what, const xcb_generic_error_t* e) {
  return what + " failed: X error " + std::to_string(e != nullptr ? e->error_code : 0);
}

class XcbGrabber : public ScreenGrabber {
 public:
  XcbGrabber(uintptr_t window, int32_t displayIndex) : window_(xcb_window_t(window)), displayIndex_(displayIndex) {
    int screenNumber = 0;
    conn_ = xcb_connect(nullptr, &screenNumber);
    if (int err = xcb_connection_has_error(conn_); err != 0) {
      const char* name = std::getenv("DISPLAY");
      connectError_ = std::string("cannot open display ") + (name != nullptr ? name : "(unset)") +
                      ": connection error " + std::to_string(err);
      return;
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn_));
    for (int i = 0; i < screenNumber && it.rem > 0; ++i) xcb_screen_next(&it);
    root_ = it.data->root;
    extensions_ = xdisplay::QueryExtensions(conn_);
    hasShm_ = extensions_.shm;
    hasComposite_ = extensions_.composite;
    if (window_ == 0) TrackChanges(root_);
  }

  ~XcbGrabber() override {
    if (conn_ == nullptr) return;
    if (!connectError_.empty()) {
      xcb_disconnect(conn_);
      return;
    }
    if (pixmap_ != 0) xcb_free_pixmap(conn_, pixmap_);
    if (damage_ != 0) xcb_damage_destroy(conn_, damage_);
    if (redirected_) xcb_composite_unredirect_window(conn_, window_, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
    ReleaseShm();
    xcb_flush(conn_);
    xcb_disconnect(conn_);
  }

  Hr Grab(GrabbedFrame* out) override {
    if (!connectError_.empty()) return Hr(kEFail, connectError_);
    if (xcb_connection_has_error(conn_) != 0) return Hr(kEFail, "display connection lost");
    return window_ == 0 ? GrabMonitor(out) : GrabWindow(out);
  }

  bool TracksChanges() const override { return damage_ != 0; }

  // A change drawn before the wait began is taken at once. One drawn while
  // waiting is taken once the drawing has settled: a client often draws a
  // picture in several steps (a window uncovered gets its background at
  // once and its content only after the client has heard of it), so the
  // grab waits until nothing more was drawn for a moment, within a bound.
  bool WaitForChange(std::chrono::steady_clock::time_point until) override {
    using std::chrono::steady_clock;
    if (damage_ == 0) return false;
    TakeEvents();
    if (changed_) return true;
    if (!WaitForReport(until)) return false;
    const auto limit = std::min(until, steady_clock::now() + kSettleLimit);
    for (;;) {
      Rearm();
      if (!WaitForReport(std::min(limit, steady_clock::now() + kQuiet))) break;
      if (steady_clock::now() >= limit) break;
    }
    changed_ = true;
    return true;
  }

 private:
  static constexpr auto kQuiet = std::chrono::milliseconds(4);
  static constexpr auto kSettleLimit = std::chrono::milliseconds(12);

  // A DAMAGE object on the drawable grabbed, reporting each rectangle its
  // changed region grows by; each grab empties the region again.
  void TrackChanges(xcb_drawable_t drawable) {
    if (!extensions_.damage || damage_ != 0) return;
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(conn_, &xcb_damage_id);
    if (ext == nullptr || ext->present == 0) return;
    xcb_damage_damage_t damage = xcb_generate_id(conn_);
    xcb_generic_error_t* e = xcb_request_check(
        conn_, xcb_damage_create_checked(conn_, damage, drawable, XCB_DAMAGE_REPORT_LEVEL_DELTA_RECTANGLES));
    if (e != nullptr) {
      free(e);
      return;
    }
    damage_ = damage;
    damageNotify_ = uint8_t(ext->first_event + XCB_DAMAGE_NOTIFY);
    changed_ = true;  // nothing grabbed since: the first grab is not held back
  }

  // Reads what the server sent. A report marks a change when it falls on
  // the grabbed area (a drawing on another monitor does not) and was made
  // after the last emptying (one made before it is in the grab that
  // followed). Errors of the unchecked damage requests (a window gone) are
  // dropped.
  void TakeEvents() {
    while (xcb_generic_event_t* ev = xcb_poll_for_event(conn_)) {
      if ((ev->response_type & 0x7f) == damageNotify_ && int32_t(ev->full_sequence - rearmedAt_) >= 0) {
        const auto* n = reinterpret_cast<const xcb_damage_notify_event_t*>(ev);
        if (Overlaps(n->area)) changed_ = true;
      }
      free(ev);
    }
  }

  bool Overlaps(const xcb_rectangle_t& r) const {
    if (!watchArea_) return true;
    return r.x < watchX_ + int32_t(watchW_) && watchX_ < r.x + int32_t(r.width) && r.y < watchY_ + int32_t(watchH_) &&
           watchY_ < r.y + int32_t(r.height);
  }

  // Waits for a report on the grabbed area until `until`.
  bool WaitForReport(std::chrono::steady_clock::time_point until) {
    const int fd = xcb_get_file_descriptor(conn_);
    for (;;) {
      TakeEvents();
      if (changed_) return true;
      if (xcb_connection_has_error(conn_) != 0) return false;
      const auto left = until - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) return false;
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      const timespec timeout{time_t(ns / 1000000000), long(ns % 1000000000)};
      pollfd p{fd, POLLIN, 0};
      if (ppoll(&p, 1, &timeout, nullptr) < 0 && errno != EINTR) return false;
    }
  }

  // Empties the changed region: what is drawn from here on is the next change.
  void Rearm() {
    rearmedAt_ = xcb_damage_subtract(conn_, damage_, XCB_NONE, XCB_NONE).sequence;
    xcb_flush(conn_);
    changed_ = false;
  }

  // Before each grab.
  void StartChangeRound() {
    if (damage_ == 0) return;
    TakeEvents();
    Rearm();
  }

  Hr GrabMonitor(GrabbedFrame* out) {
    const std::vector<xdisplay::Monitor> monitors = xdisplay::Monitors(conn_, root_, extensions_);
    const bool listed = displayIndex_ >= 1 && size_t(displayIndex_) <= monitors.size();
    const xdisplay::Monitor* m = listed ? &monitors[size_t(displayIndex_ - 1)] : nullptr;
    if (m == nullptr || m->width == 0 || m->height == 0) {
      return Hr(kEFail, "no monitor " + std::to_string(displayIndex_) + " (" +
                            std::to_string(std::max<size_t>(monitors.size(), 1)) + " monitors)");
    }
    watchArea_ = true;
    watchX_ = m->x;
    watchY_ = m->y;
    watchW_ = m->width;
    watchH_ = m->height;
    StartChangeRound();
    return GetImage(root_, int16_t(m->x), int16_t(m->y), uint16_t(m->width), uint16_t(m->height), out);
  }

  Hr GrabWindow(GrabbedFrame* out) {
    xcb_generic_error_t* err = nullptr;
    auto* geo = xcb_get_geometry_reply(conn_, xcb_get_geometry(conn_, window_), &err);
    if (geo == nullptr) {
      std::string detail = XError("window " + std::to_string(window_) + " geometry", err);
      free(err);
      return Hr(kEFail, detail);
    }
    const uint16_t w = geo->width, h = geo->height;
    free(geo);
    auto* attrs = xcb_get_window_attributes_reply(conn_, xcb_get_window_attributes(conn_, window_), &err);
    if (attrs == nullptr) {
      std::string detail = XError("window attributes", err);
      free(err);
      return Hr(kEFail, detail);
    }
    const bool viewable = attrs->map_state == XCB_MAP_STATE_VIEWABLE;
    free(attrs);
    if (w == 0 || h == 0) return Hr(kEFail, "window has no area");
    // Minimised or unmapped: the last frame, or black, while the window exists.
    if (!viewable) return LastOrBlack(w, h, out);
    if (!redirected_ && hasComposite_) {
      xcb_generic_error_t* e =
          xcb_request_check(conn_, xcb_composite_redirect_window_checked(conn_, window_, XCB_COMPOSITE_REDIRECT_AUTOMATIC));
      redirected_ = e == nullptr;
      free(e);
    }
    TrackChanges(window_);
    if (pixmap_ != 0) {
      xcb_free_pixmap(conn_, pixmap_);
      pixmap_ = 0;
    }
    xcb_drawable_t source = window_;
    if (redirected_) {
      xcb_pixmap_t pixmap = xcb_generate_id(conn_);
      xcb_generic_error_t* e = xcb_request_check(conn_, xcb_composite_name_window_pixmap_checked(conn_, window_, pixmap));
      if (e == nullptr) {
        pixmap_ = pixmap;
        source = pixmap;
      }
      free(e);
    }
    StartChangeRound();
    Hr hr = GetImage(source, 0, 0, w, h, out);
    if (!hr.ok()) return LastOrBlack(w, h, out);
    return hr;
  }

  Hr LastOrBlack(uint16_t w, uint16_t h, GrabbedFrame* out) {
    if (last_.pixels != nullptr && last_.width == w && last_.height == h) {
      *out = last_;
      return kSOk;
    }
    black_.assign(size_t(w) * size_t(h) * 4, 0);
    *out = GrabbedFrame{black_.data(), w, h, int(w) * 4};
    last_ = *out;
    return kSOk;
  }

  bool EnsureShm(size_t bytes) {
    if (shmAddr_ != nullptr && shmSize_ >= bytes) return true;
    ReleaseShm();
    int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (id < 0) return false;
    void* addr = shmat(id, nullptr, 0);
    if (addr == reinterpret_cast<void*>(-1)) {
      shmctl(id, IPC_RMID, nullptr);
      return false;
    }
    xcb_shm_seg_t seg = xcb_generate_id(conn_);
    xcb_generic_error_t* e = xcb_request_check(conn_, xcb_shm_attach_checked(conn_, seg, uint32_t(id), 0));
    // Marked for removal at once: it goes away with the last detach, even after a crash.
    shmctl(id, IPC_RMID, nullptr);
    if (e != nullptr) {
      free(e);
      shmdt(addr);
      hasShm_ = false;
      return false;
    }
    seg_ = seg;
    shmAddr_ = static_cast<uint8_t*>(addr);
    shmSize_ = bytes;
    return true;
  }

  void ReleaseShm() {
    if (shmAddr_ == nullptr) return;
    xcb_shm_detach(conn_, seg_);
    xcb_flush(conn_);
    shmdt(shmAddr_);
    shmAddr_ = nullptr;
    shmSize_ = 0;
  }

  Hr GetImage(xcb_drawable_t drawable, int16_t x, int16_t y, uint16_t w, uint16_t h, GrabbedFrame* out) {
    const size_t bytes = size_t(w) * size_t(h) * 4;
    xcb_generic_error_t* err = nullptr;
    if (hasShm_ && EnsureShm(bytes)) {
      auto* reply = xcb_shm_get_image_reply(
          conn_, xcb_shm_get_image(conn_, drawable, x, y, w, h, ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, seg_, 0), &err);
      if (reply == nullptr) {
        std::string detail = XError("shm get image", err);
        free(err);
        return Hr(kEFail, detail);
      }
      const bool deep = reply->depth >= 24;
      free(reply);
      if (!deep) return Hr(kEFail, "unsupported pixel depth");
      *out = GrabbedFrame{shmAddr_, w, h, int(w) * 4};
    } else {
      auto* reply = xcb_get_image_reply(
          conn_, xcb_get_image(conn_, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, x, y, w, h, ~0u), &err);
      if (reply == nullptr) {
        std::string detail = XError("get image", err);
        free(err);
        return Hr(kEFail, detail);
      }
      const size_t len = size_t(xcb_get_image_data_length(reply));
      if (len < bytes) {
        free(reply);
        return Hr(kEFail, "short image");
      }
      plain_.assign(xcb_get_image_data(reply), xcb_get_image_data(reply) + bytes);
      free(reply);
      *out = GrabbedFrame{plain_.data(), w, h, int(w) * 4};
    }
    last_ = *out;
    return kSOk;
  }

  xcb_connection_t* conn_ = nullptr;
  std::string connectError_;
  xcb_window_t root_ = 0;
  xcb_window_t window_;
  int32_t displayIndex_;
  xdisplay::Extensions extensions_;
  bool hasShm_ = false;  // until a shared-memory grab fails
  bool hasComposite_ = false;
  xcb_shm_seg_t seg_ = 0;
  uint8_t* shmAddr_ = nullptr;
  size_t shmSize_ = 0;
  bool redirected_ = false;
  xcb_pixmap_t pixmap_ = 0;
  xcb_damage_damage_t damage_ = 0;
  uint8_t damageNotify_ = 0;
  bool changed_ = false;
  uint32_t rearmedAt_ = 0;  // sequence number of the last emptying
  // The monitor's rectangle on the root (a window's reports are all its own).
  bool watchArea_ = false;
  int32_t watchX_ = 0, watchY_ = 0;
  uint32_t watchW_ = 0, watchH_ = 0;
  std::vector<uint8_t> plain_, black_;
  GrabbedFrame last_;
};

}  // namespace

std::unique_ptr<ScreenGrabber> NewXcbGrabber(uintptr_t window, int32_t displayIndex) {
  return std::make_unique<XcbGrabber>(window, displayIndex);
}

}  // namespace velmora::capture::engine
