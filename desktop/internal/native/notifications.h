// Desktop notifications: the desktop's notification server first; when it
// cannot take one, the fallback (the tray's balloon once the tray exists,
// else the log). A click on a notification brings the program forward.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "internal/base/error.h"
#include "internal/logging/logger.h"

namespace velmora::native {

// Shows a notification another way: (title, body, icon path).
using FallbackNotifier = std::function<base::Error(const std::string&, const std::string&, const std::string&)>;

struct NotificationOptions {
  // The D-Bus address of the notification server's bus; empty: the session bus.
  std::string busAddress;
  // How long a notification may wait for the server's answer before the
  // fallback takes it.
  std::chrono::milliseconds timeout{2000};
};

class NotificationBus;
struct DesktopNotification;

class NotificationService {
 public:
  NotificationService(std::shared_ptr<logging::Logger> logger, std::string iconPath, NotificationOptions options = {});
  ~NotificationService();

  // Shows (title, body), both trimmed; both empty does nothing.
  [[nodiscard]] base::Error Notify(const std::string& title, const std::string& body);

  // Replaces the fallback (the application sets the tray's balloon); unset:
  // the notification is written to the log.
  void SetFallback(FallbackNotifier fallback);

  // What a click on a notification does (the application shows and raises
  // its window). Called on a thread of the service's own.
  void SetActivation(std::function<void()> activate);

  const std::string& IconPath() const { return iconPath_; }

 private:
  base::Result<uint32_t> send(const DesktopNotification& n);
  void activated();
  base::Error fallback(const std::string& title, const std::string& body);

  std::shared_ptr<logging::Logger> logger_;
  const std::string iconPath_;
  const NotificationOptions options_;
  std::mutex mu_;
  FallbackNotifier fallback_;
  std::function<void()> activate_;
  // The server's connection, made at the first notification and again after it fails.
  std::mutex busMu_;
  std::unique_ptr<NotificationBus> bus_;
};

// The first existing file (not a folder) among: path when not blank;
// "appicon.png" beside the executable, in "Resources" of its folder's parent,
// and in "Resources" two levels above its folder (when execPath is known);
// "desktop/build/appicon.png" of the source tree (when known). Empty when none.
std::string ResolveNotificationIcon(const std::string& path, const std::string& execPath,
                                    const std::string& sourceTree);

}  // namespace velmora::native
