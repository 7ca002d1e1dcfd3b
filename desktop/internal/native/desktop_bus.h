// The desktop's D-Bus services the shell services use: the notification
// server and the file manager. The file manager's call opens its own
// connection; notifications keep one, since the server answers a click on a
// notification over the connection that sent it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "internal/base/error.h"

namespace velmora::native {

struct DesktopNotification {
  std::string appName;
  std::string icon;  // a file path, or empty
  std::string title;
  std::string body;
  std::string desktopEntry;  // the program's desktop entry name, without ".desktop"
  std::string openLabel;     // the click's label, for servers that show one
};

// A lasting connection to the freedesktop notification server. A click on a
// notification it sent (the notification's default action) calls onActivate
// on the connection's own thread. Safe for use from any thread.
class NotificationBus {
 public:
  using ActivateFunc = std::function<void()>;

  // busAddress empty: the session bus.
  static base::Result<std::unique_ptr<NotificationBus>> Open(const std::string& busAddress, ActivateFunc onActivate);
  ~NotificationBus();
  NotificationBus(const NotificationBus&) = delete;
  NotificationBus& operator=(const NotificationBus&) = delete;

  // Shows the notification, clickable; returns the server's notification id.
  base::Result<uint32_t> Send(const DesktopNotification& n, std::chrono::milliseconds timeout);

  // The connection has failed; a new one is needed for the next notification.
  bool Broken() const;

  struct State;

 private:
  explicit NotificationBus(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Asks the file manager to show the item with it selected.
[[nodiscard]] base::Error ShowItemInFileManager(const std::string& path, const std::string& busAddress,
                                                std::chrono::milliseconds timeout);

// "file://" and the path with everything but unreserved characters and "/"
// percent-encoded.
std::string FileURI(const std::string& path);

}  // namespace velmora::native
