#include <systemd/sd-bus.h>

#include <cctype>
#include <cstring>

#include "internal/native/desktop_bus.h"

namespace velmora::native {

namespace {

struct Bus {
  sd_bus* bus = nullptr;
  ~Bus() {
    if (bus) sd_bus_flush_close_unref(bus);
  }
};

struct Message {
  sd_bus_message* m = nullptr;
  ~Message() {
    if (m) sd_bus_message_unref(m);
  }
};

struct BusError {
  sd_bus_error e = SD_BUS_ERROR_NULL;
  ~BusError() { sd_bus_error_free(&e); }
};

base::Error Errno(const std::string& what, int r) { return base::Error::New(what + ": " + std::strerror(-r)); }

base::Error Open(Bus& b, const std::string& address) {
  int r;
  if (address.empty()) {
    r = sd_bus_open_user(&b.bus);
    if (r < 0) return Errno("connect to the session bus", r);
    return {};
  }
  r = sd_bus_new(&b.bus);
  if (r >= 0) r = sd_bus_set_address(b.bus, address.c_str());
  if (r >= 0) r = sd_bus_set_bus_client(b.bus, 1);
  if (r >= 0) r = sd_bus_start(b.bus);
  if (r < 0) return Errno("connect to the bus", r);
  return {};
}

// Sends the call and waits for its reply within the timeout.
base::Error Call(Bus& b, Message& call, Message& reply, std::chrono::milliseconds timeout, const std::string& what) {
  BusError err;
  int r = sd_bus_call(b.bus, call.m, uint64_t(timeout.count()) * 1000, &err.e, &reply.m);
  if (r < 0) {
    if (sd_bus_error_is_set(&err.e)) {
      return base::Error::New(what + ": " + err.e.name + ": " + (err.e.message ? err.e.message : ""));
    }
    return Errno(what, r);
  }
  return {};
}

}  // namespace

std::string FileURI(const std::string& path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      out.push_back(char(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

base::Result<uint32_t> SendDesktopNotification(const DesktopNotification& n, const std::string& busAddress,
                                               std::chrono::milliseconds timeout) {
  const std::string what = "send notification";
  Bus b;
  if (auto err = Open(b, busAddress)) return base::Error::Wrap(what + ": ", err);
  Message call, reply;
  int r = sd_bus_message_new_method_call(b.bus, &call.m, "org.freedesktop.Notifications",
                                         "/org/freedesktop/Notifications", "org.freedesktop.Notifications", "Notify");
  // app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout.
  if (r >= 0) r = sd_bus_message_append(call.m, "susss", n.appName.c_str(), 0u, n.icon.c_str(), n.title.c_str(), n.body.c_str());
  if (r >= 0) r = sd_bus_message_append(call.m, "as", 0);
  if (r >= 0) {
    r = sd_bus_message_append(call.m, "a{sv}", 2, "desktop-entry", "s", n.desktopEntry.c_str(), "suppress-sound", "b", 1);
  }
  if (r >= 0) r = sd_bus_message_append(call.m, "i", -1);
  if (r < 0) return Errno(what, r);
  if (auto err = Call(b, call, reply, timeout, what)) return err;
  uint32_t id = 0;
  r = sd_bus_message_read(reply.m, "u", &id);
  if (r < 0) return Errno(what + ": read reply", r);
  return id;
}

base::Error ShowItemInFileManager(const std::string& path, const std::string& busAddress,
                                  std::chrono::milliseconds timeout) {
  const std::string what = "show item in file manager";
  Bus b;
  if (auto err = Open(b, busAddress)) return base::Error::Wrap(what + ": ", err);
  Message call, reply;
  int r = sd_bus_message_new_method_call(b.bus, &call.m, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                         "org.freedesktop.FileManager1", "ShowItems");
  const std::string uri = FileURI(path);
  if (r >= 0) r = sd_bus_message_append(call.m, "ass", 1, uri.c_str(), "");
  if (r < 0) return Errno(what, r);
  return Call(b, call, reply, timeout, what);
}

}  // namespace velmora::native
