// The desktop's D-Bus services the shell services use: the notification
// server and the file manager. Each call opens its own connection, so calls
// from any thread are independent.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "internal/base/error.h"

namespace velmora::native {

struct DesktopNotification {
  std::string appName;
  std::string icon;  // a file path, or empty
  std::string title;
  std::string body;
  std::string desktopEntry;  // the program's desktop entry name, without ".desktop"
};

// Shows the notification through the freedesktop notification server;
// returns the server's notification id. busAddress empty: the session bus.
base::Result<uint32_t> SendDesktopNotification(const DesktopNotification& n, const std::string& busAddress,
                                               std::chrono::milliseconds timeout);

// Asks the file manager to show the item with it selected.
[[nodiscard]] base::Error ShowItemInFileManager(const std::string& path, const std::string& busAddress,
                                                std::chrono::milliseconds timeout);

// "file://" and the path with everything but unreserved characters and "/"
// percent-encoded.
std::string FileURI(const std::string& path);

}  // namespace velmora::native
