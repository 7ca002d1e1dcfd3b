// What the page's methods need of the desktop-integration and update
// services. The application object builds the real services behind these;
// tests put their own in.
#pragma once

#include <memory>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json_text.h"

namespace velmora::app {

// Start at sign-in.
class AutoStart {
 public:
  virtual ~AutoStart() = default;
  virtual bool IsEnabled() = 0;
  [[nodiscard]] virtual base::Error Enable() = 0;
  [[nodiscard]] virtual base::Error Disable() = 0;
};

// Opening links and files with the desktop's programs.
class Opener {
 public:
  virtual ~Opener() = default;
  [[nodiscard]] virtual base::Error OpenExternal(const std::string& url) = 0;
  [[nodiscard]] virtual base::Error Open(const std::string& path) = 0;
  [[nodiscard]] virtual base::Error Reveal(const std::string& path) = 0;
};

// Desktop notifications.
class Notifier {
 public:
  virtual ~Notifier() = default;
  [[nodiscard]] virtual base::Error Notify(const std::string& title, const std::string& body) = 0;
};

// The self-updater; states are its update state record as the page reads it.
class Updater {
 public:
  virtual ~Updater() = default;
  virtual base::Json State() = 0;
  [[nodiscard]] virtual base::Error CheckNow(const base::Context& ctx) = 0;
  [[nodiscard]] virtual base::Error DownloadUpdate(const base::Context& ctx) = 0;
  // True when the program is to quit so that the installer can run.
  virtual base::Result<bool> RestartAndUpdate(const base::Context& ctx) = 0;
  [[nodiscard]] virtual base::Error SetCommunicationBusy(bool busy) = 0;
};

struct Services {
  std::shared_ptr<AutoStart> autoStart;
  std::shared_ptr<Opener> opener;
  std::shared_ptr<Notifier> notifier;
  std::shared_ptr<Updater> updater;
};

}  // namespace velmora::app
