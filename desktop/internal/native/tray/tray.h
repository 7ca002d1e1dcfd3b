// The notification-area (tray) icon with its menu: the way back to the hidden
// window and the way to quit. It lives on the process's UI thread; the
// interface is free of Qt.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/logging/logger.h"

namespace velmora::native {

// Menu actions; an absent one does nothing.
struct TrayCallbacks {
  std::function<void()> Show;
  std::function<void()> Hide;
  std::function<void()> CheckForUpdates;
  std::function<void()> Quit;
};

inline constexpr const char* kTrayTooltip = "Velmora Desktop";

class TrayManager {
 public:
  TrayManager(std::shared_ptr<logging::Logger> logger, std::string iconPath, TrayCallbacks callbacks);
  ~TrayManager();
  TrayManager(const TrayManager&) = delete;
  TrayManager& operator=(const TrayManager&) = delete;

  // Creates and shows the icon on the UI thread; once only, later calls do
  // nothing. Failures are logged, and the program goes on without a tray.
  [[nodiscard]] base::Error Start();
  // Removes the icon.
  [[nodiscard]] base::Error Shutdown();

  // Shows a message balloon from the icon; an error when no icon is shown.
  [[nodiscard]] base::Error ShowMessage(const std::string& title, const std::string& body);

  // The icon's state, for tests and diagnostics: whether it is shown, its
  // menu's item texts (empty for separators) and on-screen place.
  struct Snapshot {
    bool exists = false;
    bool visible = false;
    std::string tooltip;
    std::vector<std::string> menu;
    int x = 0, y = 0, width = 0, height = 0;
  };
  Snapshot Inspect();
  // Runs the menu item with this text as a click on it would.
  bool Trigger(const std::string& text);

  const std::string& IconPath() const { return iconPath_; }

 private:
  struct Ui;
  void run();

  std::shared_ptr<logging::Logger> logger_;
  const std::string iconPath_;
  const TrayCallbacks callbacks_;
  std::mutex mu_;
  std::shared_ptr<Ui> ui_;  // the tray object, none until the UI thread made it
  bool started_ = false;
};

// The first candidate that is not blank, exists and is not a folder: path;
// "icon.ico" beside the executable, in its "windows" subfolder, in "windows"
// and in "Resources" of its folder's parent; "desktop/build/windows/icon.ico"
// of the source tree. Empty when none.
std::string ResolveTrayIcon(const std::string& path, const std::string& execPath, const std::string& sourceTree);
std::vector<std::string> TrayIconCandidates(const std::string& path, const std::string& execPath,
                                            const std::string& sourceTree);

}  // namespace velmora::native
