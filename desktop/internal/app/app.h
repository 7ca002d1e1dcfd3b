// The application object: builds every service of the desktop program, owns
// the hooks the shell calls at start-up, page-ready and shut-down, handles a
// second launch with its deep links, and is the one object bound to the page.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/app/nativehttp/nativehttp.h"
#include "internal/app/services.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json_text.h"
#include "internal/base/task_queue.h"
#include "internal/base/time.h"
#include "internal/capture/control/session/service.h"
#include "internal/capture/control/transportchoice/transportchoice.h"
#include "internal/capture/model/runtime.h"
#include "internal/config/config.h"
#include "internal/logging/logger.h"
#include "internal/native/screenshare/screenshare.h"
#include "internal/native/tray/tray.h"
#include "internal/native/window/window.h"
#include "internal/shell/shell.h"
#include "internal/store/store.h"
#include "internal/updater/service.h"

namespace velmora::app {

// What the capture session service is built from. Without a direct
// transport the program has no native capture, and its capture methods say so.
struct CaptureOptions {
  capture::CaptureRuntime* runtime = nullptr;  // the program's capture tables; required with a transport
  capture::transportchoice::TransportFactory directTransport;
  capture::transportchoice::TransportFactory helperProcessTransport;  // none yet: the direct one serves
};

// The lane of the page's methods that wait on remote servers (native HTTP).
inline constexpr char kRemoteLane[] = "remote";

class App {
 public:
  using ConfigLoader = std::function<base::Result<config::RuntimeConfig>()>;
  // Tells the user why the program cannot start (caption, text), where they
  // see it; returns once they have seen it.
  using StartupNotice = std::function<void(const std::string& caption, const std::string& text)>;

  // Builds everything in order; args are the program's arguments without its
  // name. A store that cannot be read ends the start as its error; the log
  // and notice then name the file and what is wrong with it.
  static base::Result<std::shared_ptr<App>> New(const std::vector<std::string>& args,
                                                 const ConfigLoader& load = [] { return config::Load(); },
                                                 const CaptureOptions& capture = {},
                                                 const StartupNotice& notice = {});

  // The shell options the entry passes: window, assets, hooks, bound methods,
  // single-instance lock; debug features only when the configuration asks
  // for them outside "production".
  shell::Options ShellOptions(shell::AssetTable assets);

  // Shell hooks.
  void Startup(std::shared_ptr<shell::Context> ctx);
  void DomReady(std::shared_ptr<shell::Context> ctx);
  void PageLoadStarted(std::shared_ptr<shell::Context> ctx);
  void Shutdown(std::shared_ptr<shell::Context> ctx);
  void OnSecondInstanceLaunch(const std::vector<std::string>& args, const std::string& workingDir);

  // Forwards one update state to the page once the shell context exists.
  void EmitUpdateState(const base::Json& state);

  // Tray callbacks; each does nothing while the shell context is empty.
  void ShowMainWindow();
  void HideMainWindow();
  void QuitApp();
  // The tray's "check for updates": runs CheckForUpdatesFromTray on a thread
  // of its own and returns at once, so the menu never waits for the feed.
  void CheckForUpdatesFromTrayAsync();

  // Takes all queued deep links (the page's start-up call).
  std::vector<std::string> TakePendingDeepLinks();
  std::vector<std::string> PendingDeepLinks() const;

  const config::RuntimeConfig& Config() const { return cfg_; }
  std::shared_ptr<logging::Logger> Logger() const { return logger_; }
  std::shared_ptr<store::Manager> Store() const { return store_; }
  std::shared_ptr<shell::Context> Context() const { return ctx_.load(); }

  // The methods bound to the page.
  std::vector<shell::BoundMethod> BoundMethods();

  // The desktop-integration and update services the page's methods call;
  // New sets the real ones, tests their own (before any call).
  void UseServices(Services services) { services_ = std::move(services); }
  void UseClock(const base::Clock& clock) { clock_ = &clock; }
  // The capture session service (New builds it when given a transport; tests set their own).
  void UseCapture(std::shared_ptr<capture::session::Service> capture) { capture_ = std::move(capture); }
  std::shared_ptr<capture::session::Service> Capture() const { return capture_; }
  std::shared_ptr<nativehttp::Client> HTTPClient() const { return http_; }

  native::WindowService& Window() { return *window_; }
  native::TrayManager& Tray() { return *tray_; }
  // The screen and window catalog; shared, as the capture service holds it too.
  std::shared_ptr<native::ScreenShareService> Screen() const { return screen_; }

  // The tray's check action: checks the feed and tells the outcome in a notification.
  void CheckForUpdatesFromTray();

 private:
  App() = default;

  // The page's methods (bound in BoundMethods).
  base::Json Bootstrap();
  base::Json UpdateState();

  std::atomic<std::shared_ptr<shell::Context>> ctx_;
  config::RuntimeConfig cfg_;
  std::shared_ptr<store::Manager> store_;
  std::shared_ptr<logging::Logger> logger_;
  std::shared_ptr<nativehttp::Client> http_;
  Services services_;
  const base::Clock* clock_ = &base::SystemClock();
  // Ends at shut-down; long update operations run under it.
  base::Context lifetime_;
  std::function<void()> endLifetime_;
  std::unique_ptr<native::WindowService> window_;
  std::unique_ptr<native::TrayManager> tray_;
  std::shared_ptr<native::ScreenShareService> screen_;
  std::shared_ptr<capture::session::Service> capture_;

  mutable std::mutex mu_;
  std::map<std::string, std::string> sessionData_;
  std::vector<std::string> pendingDeepLink_;

  // The real updater behind services_.updater; its periodic checks begin in Startup.
  std::shared_ptr<updater::Service> updater_;
  // Update checks asked for from the tray, off the UI thread. Last: it is
  // joined before anything they use goes (they end with the lifetime).
  base::TaskQueue trayTasks_;
};

}  // namespace velmora::app
