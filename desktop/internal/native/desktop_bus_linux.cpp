/*
 * Talks to the notification server and the file manager through sd-bus. Open connects, subscribes
 * to two signals and only then starts the reader thread, which dispatches signals under State's
 * mutex and runs the click callback after releasing it. Send uses the same connection and records
 * the server's name and the notification's id, which the signal handlers check, then wakes the
 * reader. ShowItemInFileManager makes a connection of its own that ends with the call.
 */
#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "internal/native/desktop_bus.h"

namespace velmora::native {

namespace {

// Owns one connection; closing it first flushes messages still queued. The pointer stays null when
// connecting fails before sd-bus creates the object.
struct Bus {
  sd_bus* bus = nullptr;
  ~Bus() {
    if (bus) sd_bus_flush_close_unref(bus);
  }
};

// Owns one message reference, filled in by sd-bus through &m, so each early return releases it.
struct Message {
  sd_bus_message* m = nullptr;
  ~Message() {
    if (m) sd_bus_message_unref(m);
  }
};

// Has to start out as SD_BUS_ERROR_NULL, because sd_bus_call expects an unset error to fill in.
struct BusError {
  sd_bus_error e = SD_BUS_ERROR_NULL;
  ~BusError() { sd_bus_error_free(&e); }
};

// Takes sd-bus's negative errno results: -2 reads "No such file or directory". A caller with a
// plain errno passes -errno.
base::Error Errno(const std::string& what, int r) { return base::Error::New(what + ": " + std::strerror(-r)); }

base::Error Connect(Bus& b, const std::string& address) {
  int r;
  if (address.empty()) {
    r = sd_bus_open_user(&b.bus);
    if (r < 0) return Errno("connect to the session bus", r);
    return {};
  }
  r = sd_bus_new(&b.bus);
  if (r >= 0) r = sd_bus_set_address(b.bus, address.c_str());
  // Must be set before the start: it makes sd-bus register with the bus daemon, without which the
  // connection gets no unique name and is treated as a direct link to a peer.
  if (r >= 0) r = sd_bus_set_bus_client(b.bus, 1);
  if (r >= 0) r = sd_bus_start(b.bus);
  if (r < 0) return Errno("connect to the bus", r);
  return {};
}

// Sends the call and waits for its reply within the timeout.
base::Error Call(Bus& b, Message& call, Message& reply, std::chrono::milliseconds timeout, const std::string& what) {
  BusError err;
  // Milliseconds become microseconds, so 2000 ms is passed as 2000000. sd-bus reads 0 as its
  // default timeout, not as "do not wait".
  int r = sd_bus_call(b.bus, call.m, uint64_t(timeout.count()) * 1000, &err.e, &reply.m);
  if (r < 0) {
    if (sd_bus_error_is_set(&err.e)) {
      return base::Error::New(what + ": " + err.e.name + ": " + (err.e.message ? err.e.message : ""));
    }
    return Errno(what, r);
  }
  return {};
}

// The eventfd stays readable until it is read, so a wake sent before the reader reaches poll is
// not lost, and several wakes merge into one.
void Wake(int eventFd) {
  const uint64_t one = 1;
  (void)!::write(eventFd, &one, sizeof one);
}

constexpr const char* kNotificationsName = "org.freedesktop.Notifications";
constexpr const char* kNotificationsPath = "/org/freedesktop/Notifications";
// Ids remembered for clicks; a server closes notifications long before this many are open.
constexpr size_t kMaxOpenNotifications = 256;

}  // namespace

// The connection, read by its own thread; every use of the sd-bus connection
// holds mu.
struct NotificationBus::State {
  std::mutex mu;
  Bus bus;
  sd_bus_slot* actionSlot = nullptr;
  sd_bus_slot* closedSlot = nullptr;
  std::string server;         // unique name of the server that answered the last notification
  std::set<uint32_t> open;    // notifications sent and not yet closed
  int activations = 0;        // clicks seen by the current read, answered once mu is released
  ActivateFunc onActivate;
  int wake = -1;              // eventfd: a send read the socket, or the connection is closing
  std::atomic<bool> stop{false};
  std::atomic<bool> broken{false};
  std::thread reader;

  // The order matters: stop is set before the wake so that the reader sees it, and the join comes
  // before the slots and the eventfd are released, since the reader uses them. The connection
  // itself goes last, as a member. The checks cover an Open that failed halfway. Never destroy
  // this from onActivate, as the reader would then join itself.
  ~State() {
    stop = true;
    if (wake >= 0) Wake(wake);
    if (reader.joinable()) reader.join();
    sd_bus_slot_unref(actionSlot);
    sd_bus_slot_unref(closedSlot);
    if (wake >= 0) ::close(wake);
  }

  // Signals count only from the server our notifications went to, and only
  // for notifications of ours.
  bool FromServer(sd_bus_message* m) const {
    // Signals carry the sender's unique name, not the well-known one, hence the comparison with
    // the name taken from a reply. Before the first reply nothing matches.
    const char* sender = sd_bus_message_get_sender(m);
    return sender && !server.empty() && server == sender;
  }

  // Runs inside sd_bus_process with mu held, so it only counts the click; calling onActivate here
  // would deadlock if that called Send.
  static int OnAction(sd_bus_message* m, void* user, sd_bus_error*) {
    auto* s = static_cast<State*>(user);
    uint32_t id = 0;
    const char* key = nullptr;
    if (sd_bus_message_read(m, "us", &id, &key) < 0 || !s->FromServer(m)) return 0;
    if (s->open.count(id) && key && std::strcmp(key, "default") == 0) ++s->activations;
    return 0;
  }

  static int OnClosed(sd_bus_message* m, void* user, sd_bus_error*) {
    auto* s = static_cast<State*>(user);
    uint32_t id = 0, reason = 0;
    if (sd_bus_message_read(m, "uu", &id, &reason) < 0 || !s->FromServer(m)) return 0;
    s->open.erase(id);
    return 0;
  }

  void Read() {
    while (!stop) {
      pollfd fds[2] = {{-1, 0, 0}, {wake, POLLIN, 0}};
      uint64_t timeoutUs = UINT64_MAX;
      int clicks = 0;
      {
        std::lock_guard lock(mu);
        int r;
        // Runs until nothing is left to do, because messages already in sd-bus's own queue would
        // not make poll return.
        while ((r = sd_bus_process(bus.bus, nullptr)) > 0) {
        }
        if (r < 0) broken = true;
        clicks = std::exchange(activations, 0);
        fds[0].fd = sd_bus_get_fd(bus.bus);
        int events = sd_bus_get_events(bus.bus);
        fds[0].events = short(events > 0 ? events : POLLIN);
        if (sd_bus_get_timeout(bus.bus, &timeoutUs) < 0) timeoutUs = UINT64_MAX;
      }
      // Runs without mu, so the callback may send a notification. Clicks read just before a
      // failure are still delivered, as broken is checked afterwards.
      for (int i = 0; i < clicks; ++i) {
        if (onActivate) onActivate();
      }
      if (broken) return;
      int timeoutMs = -1;
      if (timeoutUs != UINT64_MAX) {
        // sd-bus gives an absolute monotonic time.
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        const uint64_t nowUs = uint64_t(now.tv_sec) * 1000000 + uint64_t(now.tv_nsec) / 1000;
        // Rounds up so that poll does not return early and spin: 1 us left gives (1 + 999) / 1000
        // = 1 ms. A time already past gives 0, and the cap of 60000 keeps the value within an int;
        // the loop then works out the rest anew.
        timeoutMs = timeoutUs <= nowUs ? 0 : int(std::min<uint64_t>((timeoutUs - nowUs + 999) / 1000, 60000));
      }
      if (::poll(fds, 2, timeoutMs) > 0 && (fds[1].revents & POLLIN)) {
        // Reading resets the eventfd's counter; otherwise every later poll would return at once.
        uint64_t n;
        (void)!::read(wake, &n, sizeof n);
      }
    }
  }
};

NotificationBus::NotificationBus(std::unique_ptr<State> state) : state_(std::move(state)) {}
NotificationBus::~NotificationBus() = default;

// Reads an atomic without taking mu, so it does not wait for a Send in progress.
bool NotificationBus::Broken() const { return state_->broken; }

base::Result<std::unique_ptr<NotificationBus>> NotificationBus::Open(const std::string& busAddress,
                                                                     ActivateFunc onActivate) {
  auto s = std::make_unique<State>();
  s->onActivate = std::move(onActivate);
  if (auto err = Connect(s->bus, busAddress)) return base::Error::Wrap("send notification: ", err);
  int r = sd_bus_match_signal(s->bus.bus, &s->actionSlot, nullptr, kNotificationsPath, kNotificationsName,
                              "ActionInvoked", &State::OnAction, s.get());
  if (r >= 0) {
    r = sd_bus_match_signal(s->bus.bus, &s->closedSlot, nullptr, kNotificationsPath, kNotificationsName,
                            "NotificationClosed", &State::OnClosed, s.get());
  }
  if (r < 0) return Errno("listen for notification clicks", r);
  s->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (s->wake < 0) return Errno("listen for notification clicks", -errno);
  // Moving the unique_ptr leaves State where it is on the heap, so this pointer and the one given
  // to the signal matches stay valid.
  State* state = s.get();
  s->reader = std::thread([state] { state->Read(); });
  return std::unique_ptr<NotificationBus>(new NotificationBus(std::move(s)));
}

base::Result<uint32_t> NotificationBus::Send(const DesktopNotification& n, std::chrono::milliseconds timeout) {
  const std::string what = "send notification";
  State& s = *state_;
  uint32_t id = 0;
  {
    // Held until the id is stored, so the reader cannot handle a click on this notification before
    // its id is known. Signals wait meanwhile, at most about the call's timeout.
    std::lock_guard lock(s.mu);
    Message call, reply;
    int r = sd_bus_message_new_method_call(s.bus.bus, &call.m, kNotificationsName, kNotificationsPath,
                                           kNotificationsName, "Notify");
    // app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout.
    if (r >= 0) {
      r = sd_bus_message_append(call.m, "susss", n.appName.c_str(), 0u, n.icon.c_str(), n.title.c_str(), n.body.c_str());
    }
    // The default action is a click on the notification itself.
    if (r >= 0) r = sd_bus_message_append(call.m, "as", 2, "default", n.openLabel.c_str());
    if (r >= 0) {
      r = sd_bus_message_append(call.m, "a{sv}", 2, "desktop-entry", "s", n.desktopEntry.c_str(), "suppress-sound", "b", 1);
    }
    if (r >= 0) r = sd_bus_message_append(call.m, "i", -1);
    if (r < 0) return Errno(what, r);
    base::Error err = Call(s.bus, call, reply, timeout, what);
    if (!err.ok()) {
      // A timeout or a refusal by the server leaves the connection usable; only a closed one
      // counts as broken.
      if (!sd_bus_is_open(s.bus.bus)) s.broken = true;
      return err;
    }
    r = sd_bus_message_read(reply.m, "u", &id);
    if (r < 0) return Errno(what + ": read reply", r);
    const char* sender = sd_bus_message_get_sender(reply.m);
    // A restarted server has a new unique name and gives out ids afresh, so old ids could match
    // notifications that are not ours.
    if (sender && s.server != sender) {
      s.server = sender;
      s.open.clear();
    }
    // Drops the smallest id, which keeps the set at 256 or fewer; clicks on the dropped one are
    // ignored from then on.
    if (s.open.size() >= kMaxOpenNotifications) s.open.erase(s.open.begin());
    s.open.insert(id);
  }
  // The call may have read signals off the socket: let the reader see them.
  Wake(s.wake);
  return id;
}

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

base::Error ShowItemInFileManager(const std::string& path, const std::string& busAddress,
                                  std::chrono::milliseconds timeout) {
  const std::string what = "show item in file manager";
  Bus b;
  if (auto err = Connect(b, busAddress)) return base::Error::Wrap(what + ": ", err);
  Message call, reply;
  int r = sd_bus_message_new_method_call(b.bus, &call.m, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                         "org.freedesktop.FileManager1", "ShowItems");
  const std::string uri = FileURI(path);
  // An array of one URI, then an empty startup id.
  if (r >= 0) r = sd_bus_message_append(call.m, "ass", 1, uri.c_str(), "");
  if (r < 0) return Errno(what, r);
  return Call(b, call, reply, timeout, what);
}

}  // namespace velmora::native
