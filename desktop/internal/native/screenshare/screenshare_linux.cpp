// The catalog's platform layer over XCB: RandR monitors, the window manager's
// stacking list (or the window tree where none runs), SHM grabs, and Composite
// for a window's own pixels. Every request's error is taken with its reply, so
// an X error fails that request only.
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>
#include <xcb/composite.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>

#include "internal/base/file.h"
#include "internal/native/screenshare/screenshare.h"
#include "internal/xdisplay/xdisplay.h"

namespace velmora::native {

namespace {

template <typename T>
struct Reply {
  T* p = nullptr;
  explicit Reply(T* r) : p(r) {}
  ~Reply() { std::free(p); }
  Reply(const Reply&) = delete;
  T* operator->() const { return p; }
  explicit operator bool() const { return p != nullptr; }
};

// Takes a reply and drops its error, if any.
#define VL_XCB_REPLY(conn, name, cookie) Reply<xcb_##name##_reply_t>(TakeReply(xcb_##name##_reply, conn, cookie))

template <typename F, typename C>
auto TakeReply(F fn, xcb_connection_t* conn, C cookie) {
  xcb_generic_error_t* err = nullptr;
  auto* r = fn(conn, cookie, &err);
  std::free(err);
  return r;
}

enum Atom {
  kNetClientListStacking, kNetClientList, kNetWmName, kUtf8String, kNetWmPid, kNetWmState, kNetWmStateHidden,
  kWmState, kNetWmWindowType, kNetWmWindowTypeDesktop, kNetWmWindowTypeDock, kAtomCount
};
const char* const kAtomNames[kAtomCount] = {
    "_NET_CLIENT_LIST_STACKING", "_NET_CLIENT_LIST", "_NET_WM_NAME", "UTF8_STRING", "_NET_WM_PID", "_NET_WM_STATE",
    "_NET_WM_STATE_HIDDEN", "WM_STATE", "_NET_WM_WINDOW_TYPE", "_NET_WM_WINDOW_TYPE_DESKTOP",
    "_NET_WM_WINDOW_TYPE_DOCK"};

// The executable's file name without its extension.
std::string ProgramName(const std::string& exe) {
  std::string name = base::BaseName(exe);
  // A running program replaced on disk reads as "<path> (deleted)".
  const std::string deleted = " (deleted)";
  if (name.size() > deleted.size() && name.compare(name.size() - deleted.size(), deleted.size(), deleted) == 0) {
    name.resize(name.size() - deleted.size());
  }
  auto dot = name.rfind('.');
  if (dot != std::string::npos) name.resize(dot);
  return name;
}

std::string Latin1ToUtf8(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c < 0x80) {
      out.push_back(char(c));
    } else {
      out.push_back(char(0xC0 | (c >> 6)));
      out.push_back(char(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

class XcbSourceEnumerator : public SourceEnumerator {
 public:
  explicit XcbSourceEnumerator(std::string displayName) : displayName_(std::move(displayName)) {}
  ~XcbSourceEnumerator() override {
    std::lock_guard<std::mutex> lock(mu_);
    if (conn_) DropPrepared();
    Disconnect();
  }

  base::Result<std::vector<MonitorEntry>> Monitors() override {
    std::lock_guard<std::mutex> lock(mu_);
    if (auto err = Connect()) return err;
    std::vector<MonitorEntry> out;
    // Without RandR's monitors the whole root window is display 1.
    for (const xdisplay::Monitor& m : xdisplay::Monitors(conn_, root_, extensions_, xdisplay::MonitorNames::kFetch)) {
      const int w = int(m.width), h = int(m.height);
      // A monitor is driven in its own pixel size.
      out.push_back(MonitorEntry{.left = m.x, .top = m.y, .right = m.x + w, .bottom = m.y + h, .deviceName = m.name,
                                 .modeWidth = w, .modeHeight = h});
    }
    return out;
  }

  std::vector<WindowEntry> Windows() override {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<WindowEntry> out;
    if (Connect()) return out;
    for (xcb_window_t w : TopLevelClients()) {
      if (w == 0) continue;
      auto attrs = xcb_get_window_attributes(conn_, w);
      auto geometry = xcb_get_geometry(conn_, w);
      auto type = xcb_get_property(conn_, 0, w, atoms_[kNetWmWindowType], XCB_ATOM_ATOM, 0, 32);
      auto state = xcb_get_property(conn_, 0, w, atoms_[kNetWmState], XCB_ATOM_ATOM, 0, 64);
      auto wmState = xcb_get_property(conn_, 0, w, atoms_[kWmState], atoms_[kWmState], 0, 2);
      WindowEntry e{.id = w};
      e.title = Title(w);
      auto a = VL_XCB_REPLY(conn_, get_window_attributes, attrs);
      auto g = VL_XCB_REPLY(conn_, get_geometry, geometry);
      auto t = VL_XCB_REPLY(conn_, get_property, type);
      auto s = VL_XCB_REPLY(conn_, get_property, state);
      auto ws = VL_XCB_REPLY(conn_, get_property, wmState);
      if (!a || a->override_redirect || a->_class == XCB_WINDOW_CLASS_INPUT_ONLY) continue;
      if (HasAtom(t.p, atoms_[kNetWmWindowTypeDesktop]) || HasAtom(t.p, atoms_[kNetWmWindowTypeDock])) continue;
      e.minimised = HasAtom(s.p, atoms_[kNetWmStateHidden]) ||
                    (ws && xcb_get_property_value_length(ws.p) >= 4 &&
                     *static_cast<uint32_t*>(xcb_get_property_value(ws.p)) == 3 /* IconicState */);
      e.visible = a->map_state == XCB_MAP_STATE_VIEWABLE || e.minimised;
      e.rectKnown = bool(g);
      if (g) {
        e.width = g->width;
        e.height = g->height;
      }
      out.push_back(std::move(e));
    }
    return out;
  }

  std::string AppName(uint64_t window) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (Connect()) return "";
    auto r = VL_XCB_REPLY(conn_, get_property,
                          xcb_get_property(conn_, 0, xcb_window_t(window), atoms_[kNetWmPid], XCB_ATOM_CARDINAL, 0, 1));
    if (!r || r->format != 32 || xcb_get_property_value_length(r.p) < 4) return "";
    const uint32_t pid = *static_cast<uint32_t*>(xcb_get_property_value(r.p));
    if (pid == 0) return "";
    char buf[4096];
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
    if (n <= 0) return "";
    return ProgramName(std::string(buf, size_t(n)));
  }

  bool GrabMonitor(const MonitorEntry& m, PixelSink& out) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (Connect()) return false;
    // Only the part that lies on the root window can be read.
    const int x = std::max<int>(0, m.left), y = std::max<int>(0, m.top);
    const int w = std::min<int>(m.right, screenWidth_) - x, h = std::min<int>(m.bottom, screenHeight_) - y;
    return Grab(root_, int16_t(x), int16_t(y), w, h, out);
  }

  bool GrabWindow(const WindowEntry& window, PixelSink& out) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (Connect() || window.width <= 0 || window.height <= 0) return false;
    const auto w = xcb_window_t(window.id);
    if (!hasComposite_) {
      // Without Composite only what is on the screen can be read.
      auto t = VL_XCB_REPLY(conn_, translate_coordinates, xcb_translate_coordinates(conn_, w, root_, 0, 0));
      if (!t) return false;
      MonitorEntry area{.left = t->dst_x, .top = t->dst_y, .right = int32_t(t->dst_x + window.width),
                        .bottom = int32_t(t->dst_y + window.height)};
      const int x = std::max<int>(0, area.left), y = std::max<int>(0, area.top);
      return Grab(root_, int16_t(x), int16_t(y), std::min<int>(area.right, screenWidth_) - x,
                  std::min<int>(area.bottom, screenHeight_) - y, out);
    }
    WindowPixmap pixmap;
    if (auto it = prepared_.find(w); it != prepared_.end()) {
      pixmap = it->second;
      prepared_.erase(it);
    } else {
      pixmap = RequestPixmap(w);
    }
    auto size = CollectPixmap(pixmap);
    if (!size) {
      Release(pixmap);
      return false;
    }
    const bool ok = Grab(pixmap.pixmap, 0, 0, size->first, size->second, out);
    xcb_free_pixmap(conn_, pixmap.pixmap);
    Release(pixmap);
    return ok;
  }

  void PrepareWindowGrabs(const std::vector<WindowEntry>& windows) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (Connect()) return;
    DropPrepared();
    if (!hasComposite_) return;
    for (const auto& window : windows) {
      const auto w = xcb_window_t(window.id);
      if (window.width > 0 && window.height > 0 && !prepared_.count(w)) prepared_.emplace(w, RequestPixmap(w));
    }
    xcb_flush(conn_);
  }

 private:
  // The requests that name a window's own content as a pixmap, sent; their
  // answers are taken by CollectPixmap.
  struct WindowPixmap {
    xcb_window_t window = 0;
    xcb_void_cookie_t redirect{};
    bool redirected = false;  // known once collected
    xcb_pixmap_t pixmap = 0;
    xcb_void_cookie_t named{};
    xcb_get_geometry_cookie_t geometry{};
  };

  WindowPixmap RequestPixmap(xcb_window_t w) {
    WindowPixmap p;
    // A redirected window keeps its whole content off screen, also where
    // others cover it: redirecting it maps it again inside the server, which
    // repaints it into its own buffer before the grab. The redirect lasts
    // only until the grab (Release), so no window keeps an off-screen copy
    // in the server between listings.
    p.window = w;
    p.redirect = xcb_composite_redirect_window_checked(conn_, w, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
    p.pixmap = xcb_generate_id(conn_);
    p.named = xcb_composite_name_window_pixmap_checked(conn_, w, p.pixmap);
    p.geometry = xcb_get_geometry(conn_, p.pixmap);
    return p;
  }

  // The pixmap's size; none when it could not be named (the window is
  // unmapped, e.g. minimised, or gone). A pixmap with a size is the caller's
  // to free.
  std::optional<std::pair<int, int>> CollectPixmap(WindowPixmap& p) {
    xcb_generic_error_t* redirectError = xcb_request_check(conn_, p.redirect);
    p.redirected = redirectError == nullptr;
    std::free(redirectError);
    xcb_generic_error_t* named = xcb_request_check(conn_, p.named);
    auto g = VL_XCB_REPLY(conn_, get_geometry, p.geometry);
    if (named) {
      std::free(named);
      return std::nullopt;
    }
    if (!g) {
      xcb_free_pixmap(conn_, p.pixmap);
      return std::nullopt;
    }
    return std::make_pair(int(g->width), int(g->height));
  }

  // Ends this connection's redirect of a collected window (one that others
  // redirected stays so for them).
  void Release(const WindowPixmap& p) {
    if (!p.redirected) return;
    auto cookie = xcb_composite_unredirect_window_checked(conn_, p.window, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
    xcb_discard_reply(conn_, cookie.sequence);
  }

  // Answers to requests of windows that were prepared and not grabbed.
  void DropPrepared() {
    for (auto& [w, p] : prepared_) {
      if (CollectPixmap(p)) xcb_free_pixmap(conn_, p.pixmap);
      Release(p);
    }
    prepared_.clear();
  }

  base::Error Connect() {
    if (conn_ && !xcb_connection_has_error(conn_)) return {};
    Disconnect();
    int screenNumber = 0;
    conn_ = xcb_connect(displayName_.empty() ? nullptr : displayName_.c_str(), &screenNumber);
    if (xcb_connection_has_error(conn_)) {
      Disconnect();
      return base::Error::New("connect to the X display failed");
    }
    auto it = xcb_setup_roots_iterator(xcb_get_setup(conn_));
    for (int i = 0; i < screenNumber && it.rem; ++i) xcb_screen_next(&it);
    if (!it.rem) {
      Disconnect();
      return base::Error::New("the X display has no screen");
    }
    root_ = it.data->root;
    screenWidth_ = it.data->width_in_pixels;
    screenHeight_ = it.data->height_in_pixels;
    xcb_intern_atom_cookie_t cookies[kAtomCount];
    for (int i = 0; i < kAtomCount; ++i) cookies[i] = xcb_intern_atom(conn_, 0, uint16_t(std::strlen(kAtomNames[i])), kAtomNames[i]);
    for (int i = 0; i < kAtomCount; ++i) {
      auto r = VL_XCB_REPLY(conn_, intern_atom, cookies[i]);
      atoms_[i] = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
    }
    extensions_ = xdisplay::QueryExtensions(conn_);
    hasShm_ = extensions_.shm;
    hasComposite_ = extensions_.composite;
    return {};
  }

  void Disconnect() {
    if (!conn_) return;
    if (shmSeg_) xcb_shm_detach(conn_, shmSeg_);
    if (shmAddr_) shmdt(shmAddr_);
    shmSeg_ = 0;
    shmAddr_ = nullptr;
    shmSize_ = 0;
    prepared_.clear();
    xcb_disconnect(conn_);
    conn_ = nullptr;
  }

  static bool HasAtom(xcb_get_property_reply_t* r, xcb_atom_t atom) {
    if (!r || r->format != 32 || atom == XCB_ATOM_NONE) return false;
    const auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(r));
    const int n = xcb_get_property_value_length(r) / 4;
    for (int i = 0; i < n; ++i) {
      if (atoms[i] == atom) return true;
    }
    return false;
  }

  std::vector<xcb_window_t> WindowList(xcb_atom_t property) {
    std::vector<xcb_window_t> out;
    if (property == XCB_ATOM_NONE) return out;
    auto r = VL_XCB_REPLY(conn_, get_property, xcb_get_property(conn_, 0, root_, property, XCB_ATOM_WINDOW, 0, 65536));
    if (!r || r->format != 32) return out;
    const auto* ids = static_cast<const xcb_window_t*>(xcb_get_property_value(r.p));
    out.assign(ids, ids + xcb_get_property_value_length(r.p) / 4);
    return out;
  }

  bool HasWmState(xcb_window_t w) {
    auto r = VL_XCB_REPLY(conn_, get_property, xcb_get_property(conn_, 0, w, atoms_[kWmState], atoms_[kWmState], 0, 1));
    return r && r->type != XCB_ATOM_NONE;
  }

  // Client windows, top of the stacking order first.
  std::vector<xcb_window_t> TopLevelClients() {
    std::vector<xcb_window_t> list = WindowList(atoms_[kNetClientListStacking]);  // bottom to top
    if (list.empty()) list = WindowList(atoms_[kNetClientList]);
    if (!list.empty()) return {list.rbegin(), list.rend()};
    // No window manager list: the root's children (bottom to top), or, where
    // a manager framed them without listing, the client inside each frame.
    auto tree = VL_XCB_REPLY(conn_, query_tree, xcb_query_tree(conn_, root_));
    if (!tree) return {};
    const xcb_window_t* children = xcb_query_tree_children(tree.p);
    const int n = xcb_query_tree_children_length(tree.p);
    std::vector<xcb_window_t> out;
    for (int i = n - 1; i >= 0; --i) {
      xcb_window_t w = children[i];
      if (!HasWmState(w) && Title(w).empty()) {
        auto sub = VL_XCB_REPLY(conn_, query_tree, xcb_query_tree(conn_, w));
        if (sub) {
          const xcb_window_t* kids = xcb_query_tree_children(sub.p);
          for (int k = xcb_query_tree_children_length(sub.p) - 1; k >= 0; --k) {
            if (HasWmState(kids[k])) {
              w = kids[k];
              break;
            }
          }
        }
      }
      out.push_back(w);
    }
    return out;
  }

  std::string Title(xcb_window_t w) {
    auto net = xcb_get_property(conn_, 0, w, atoms_[kNetWmName], atoms_[kUtf8String], 0, 1024);
    auto legacy = xcb_get_property(conn_, 0, w, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0, 1024);
    auto n = VL_XCB_REPLY(conn_, get_property, net);
    auto l = VL_XCB_REPLY(conn_, get_property, legacy);
    if (n && n->format == 8 && xcb_get_property_value_length(n.p) > 0) {
      return std::string(static_cast<const char*>(xcb_get_property_value(n.p)), size_t(xcb_get_property_value_length(n.p)));
    }
    if (l && l->format == 8 && xcb_get_property_value_length(l.p) > 0) {
      std::string text(static_cast<const char*>(xcb_get_property_value(l.p)), size_t(xcb_get_property_value_length(l.p)));
      return l->type == atoms_[kUtf8String] ? text : Latin1ToUtf8(text);
    }
    return "";
  }

  // Reads the drawable's area as 32-bit pixels into out, in bands of at most
  // kBandBytes: with shared memory two bands are in flight, so the server
  // reads the next band while out takes this one, and the one small segment
  // serves every grab of the connection.
  bool Grab(xcb_drawable_t drawable, int16_t x, int16_t y, int w, int h, PixelSink& out) {
    if (w <= 0 || h <= 0 || w > 32767 || h > 32767) return false;
    const size_t rowBytes = size_t(w) * 4;
    const int bandRows = int(std::clamp<size_t>(kBandBytes / rowBytes, 1, size_t(h)));
    const int bands = (h + bandRows - 1) / bandRows;
    auto rowsOf = [&](int band) { return std::min(bandRows, h - band * bandRows); };
    out.Begin(w, h);
    if (!hasShm_ || !EnsureShm(2 * kBandBytes)) {
      for (int band = 0; band < bands; ++band) {
        const int rows = rowsOf(band);
        auto r = VL_XCB_REPLY(conn_, get_image, xcb_get_image(conn_, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, x,
                                                              int16_t(y + band * bandRows), uint16_t(w),
                                                              uint16_t(rows), ~0u));
        if (!r || (r->depth != 24 && r->depth != 32) ||
            size_t(xcb_get_image_data_length(r.p)) < rowBytes * size_t(rows)) {
          return false;
        }
        out.Band(band * bandRows, rows, xcb_get_image_data(r.p), rowBytes);
      }
      return true;
    }
    xcb_shm_get_image_cookie_t inFlight[2];
    auto request = [&](int band) {
      inFlight[band % 2] = xcb_shm_get_image(conn_, drawable, x, int16_t(y + band * bandRows), uint16_t(w),
                                             uint16_t(rowsOf(band)), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, shmSeg_,
                                             uint32_t(size_t(band % 2) * kBandBytes));
    };
    int requested = 0;
    request(requested++);
    if (bands > 1) request(requested++);
    bool ok = true;
    // Every request sent is collected; after a failure no more are sent.
    for (int band = 0; band < requested; ++band) {
      auto r = VL_XCB_REPLY(conn_, shm_get_image, inFlight[band % 2]);
      const int rows = rowsOf(band);
      ok = ok && r && (r->depth == 24 || r->depth == 32) && r->size >= rowBytes * size_t(rows);
      if (!ok) continue;
      out.Band(band * bandRows, rows, static_cast<const uint8_t*>(shmAddr_) + size_t(band % 2) * kBandBytes, rowBytes);
      // The half just read takes the band after next.
      if (requested < bands) request(requested++);
    }
    return ok;
  }

  static constexpr size_t kBandBytes = size_t(1) << 20;

  // One shared-memory segment, grown to the largest grab so far.
  bool EnsureShm(size_t bytes) {
    if (shmSeg_ && shmSize_ >= bytes) return true;
    if (shmSeg_) xcb_shm_detach(conn_, shmSeg_);
    if (shmAddr_) shmdt(shmAddr_);
    shmSeg_ = 0;
    shmAddr_ = nullptr;
    shmSize_ = 0;
    const int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (id < 0) return false;
    void* addr = shmat(id, nullptr, SHM_RDONLY);
    if (addr == reinterpret_cast<void*>(-1)) {
      shmctl(id, IPC_RMID, nullptr);
      return false;
    }
    const xcb_shm_seg_t seg = xcb_generate_id(conn_);
    auto err = xcb_request_check(conn_, xcb_shm_attach_checked(conn_, seg, uint32_t(id), 0));
    // Marked for removal now: it goes away once both sides detach.
    shmctl(id, IPC_RMID, nullptr);
    if (err) {
      std::free(err);
      shmdt(addr);
      hasShm_ = false;  // e.g. a display on another machine
      return false;
    }
    shmSeg_ = seg;
    shmAddr_ = addr;
    shmSize_ = bytes;
    return true;
  }

  const std::string displayName_;
  std::mutex mu_;
  xcb_connection_t* conn_ = nullptr;
  xcb_window_t root_ = 0;
  int screenWidth_ = 0, screenHeight_ = 0;
  xcb_atom_t atoms_[kAtomCount] = {};
  xdisplay::Extensions extensions_;
  bool hasShm_ = false;  // until a shared-memory grab fails
  bool hasComposite_ = false;
  xcb_shm_seg_t shmSeg_ = 0;
  void* shmAddr_ = nullptr;
  size_t shmSize_ = 0;
  std::map<xcb_window_t, WindowPixmap> prepared_;
};

}  // namespace

std::shared_ptr<SourceEnumerator> NewXcbSourceEnumerator(const std::string& displayName) {
  return std::make_shared<XcbSourceEnumerator>(displayName);
}

}  // namespace velmora::native
