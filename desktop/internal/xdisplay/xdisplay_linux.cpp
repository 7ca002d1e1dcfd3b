/*
 * Asks an X server over XCB for its extensions and its monitors. Callers first get the flags from
 * QueryExtensions and hand them to Monitors, which sends a RandR request only if the flag allows
 * it and otherwise measures the root window. Both return their defaults on a null or failed
 * connection, and a failed request counts as a missing feature rather than an error.
 */
#include <xcb/composite.h>
#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>

#include "internal/xdisplay/xdisplay.h"

namespace velmora::xdisplay {
namespace {

// A reply, freed with its scope; the request's error, if any, is dropped.
template <typename T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

// Waits for the reply to one request. The result is null when the request failed, so callers test
// it before reading. Freeing a null error does nothing, so success needs no branch.
template <typename T, typename F, typename C>
Reply<T> Take(F fn, xcb_connection_t* conn, C cookie) {
  xcb_generic_error_t* err = nullptr;
  T* r = fn(conn, cookie, &err);
  std::free(err);
  return Reply<T>(r, &std::free);
}

bool Present(xcb_connection_t* conn, xcb_extension_t* ext) {
  // This reply belongs to libxcb's own cache and must not be freed, which is why it does not go
  // through Take.
  const xcb_query_extension_reply_t* r = xcb_get_extension_data(conn, ext);
  return r != nullptr && r->present != 0;
}

}  // namespace

Extensions QueryExtensions(xcb_connection_t* conn) {
  Extensions e;
  if (conn == nullptr || xcb_connection_has_error(conn) != 0) return e;
  // Sends all four presence queries before waiting for any, so the checks below share about one
  // round trip instead of taking four.
  for (xcb_extension_t* ext : {&xcb_randr_id, &xcb_shm_id, &xcb_composite_id, &xcb_damage_id}) xcb_prefetch_extension_data(conn, ext);
  // The server answers a client by the version it asked for, so each asks for
  // the version whose requests are used.
  if (Present(conn, &xcb_randr_id)) {
    auto v = Take<xcb_randr_query_version_reply_t>(xcb_randr_query_version_reply, conn,
                                                   xcb_randr_query_version(conn, 1, 5));
    // The minor number counts only within major 1: 1.4 is too old, while 1.5 and 2.0 both pass.
    e.randrMonitors = v && (v->major_version > 1 || (v->major_version == 1 && v->minor_version >= 5));
  }
  if (Present(conn, &xcb_shm_id)) {
    // Any answer will do here; the version itself is not looked at.
    e.shm = bool(Take<xcb_shm_query_version_reply_t>(xcb_shm_query_version_reply, conn, xcb_shm_query_version(conn)));
  }
  if (Present(conn, &xcb_composite_id)) {
    auto v = Take<xcb_composite_query_version_reply_t>(xcb_composite_query_version_reply, conn,
                                                       xcb_composite_query_version(conn, 0, 4));
    // Asks for 0.4 but is content with 0.2, so a server that answers 0.3 still counts.
    e.composite = v && (v->major_version > 0 || v->minor_version >= 2);
  }
  if (Present(conn, &xcb_damage_id)) {
    auto v = Take<xcb_damage_query_version_reply_t>(xcb_damage_query_version_reply, conn,
                                                    xcb_damage_query_version(conn, 1, 1));
    e.damage = v && (v->major_version > 1 || (v->major_version == 1 && v->minor_version >= 1));
  }
  return e;
}

std::vector<Monitor> Monitors(xcb_connection_t* conn, uint32_t root, const Extensions& extensions,
                              MonitorNames names) {
  std::vector<Monitor> out;
  if (conn == nullptr || xcb_connection_has_error(conn) != 0) return out;
  if (extensions.randrMonitors) {
    auto r = Take<xcb_randr_get_monitors_reply_t>(xcb_randr_get_monitors_reply, conn,
                                                  xcb_randr_get_monitors(conn, root, 1));
    if (r) {
      // Each record is followed by its own list of outputs and so varies in size; only the
      // iterator's next call finds the following one. The records lie inside the reply, which must
      // outlive the loop.
      for (auto it = xcb_randr_get_monitors_monitors_iterator(r.get()); it.rem > 0; xcb_randr_monitor_info_next(&it)) {
        const xcb_randr_monitor_info_t* m = it.data;
        Monitor mon{.x = m->x, .y = m->y, .width = m->width, .height = m->height};
        if (names == MonitorNames::kFetch) {
          // RandR gives the name as an atom, and looking it up costs one more round trip per
          // monitor, hence the choice to skip it. If the lookup fails, the monitor is kept with an
          // empty name.
          auto name = Take<xcb_get_atom_name_reply_t>(xcb_get_atom_name_reply, conn, xcb_get_atom_name(conn, m->name));
          // The name is not NUL-terminated, so its length must be passed.
          if (name) mon.name.assign(xcb_get_atom_name_name(name.get()), size_t(xcb_get_atom_name_name_length(name.get())));
        }
        out.push_back(std::move(mon));
      }
    }
  }
  // Reached without RandR 1.5, after a failed request and after an empty list alike. The position
  // stays at 0,0, and the name is set even when names were not asked for.
  if (out.empty()) {
    auto geometry = Take<xcb_get_geometry_reply_t>(xcb_get_geometry_reply, conn, xcb_get_geometry(conn, root));
    if (geometry) out.push_back({.width = geometry->width, .height = geometry->height, .name = "root"});
  }
  return out;
}

}  // namespace velmora::xdisplay
