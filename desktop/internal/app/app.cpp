#include "internal/app/app.h"

#include <thread>
#include <tuple>
#include <cstdio>

#include "internal/app/native_services.h"
#include "internal/capture/control/transportchoice/transportchoice.h"

#include "internal/base/file.h"
#include "internal/base/strings.h"
#include "internal/native/deeplinks.h"
#include "internal/shell/webview_texts.h"

namespace velmora::app {

namespace {
constexpr const char* kSingleInstanceID = "a6519588-4ef6-4fcb-a678-1bfad53977e0";

// The screen and window catalog as the capture session service reads it.
class CatalogOf : public capture::session::SourceCatalog {
 public:
  explicit CatalogOf(std::shared_ptr<native::ScreenShareService> screen) : screen_(std::move(screen)) {}
  std::vector<capture::ScreenShareSource> ListSources() override { return screen_->ListSources(); }
  capture::ScreenShareCatalogStatus Status() override { return screen_->Status(); }

 private:
  std::shared_ptr<native::ScreenShareService> screen_;
};

// The page's view of the updater service: states as their JSON records.
class UpdaterService : public Updater {
 public:
  explicit UpdaterService(std::shared_ptr<updater::Service> service) : service_(std::move(service)) {}
  base::Json State() override { return updater::ToJson(service_->GetState()); }
  base::Error CheckNow(const base::Context& ctx) override { return service_->CheckNow(ctx); }
  base::Error DownloadUpdate(const base::Context& ctx) override { return service_->DownloadUpdate(ctx); }
  base::Result<bool> RestartAndUpdate(const base::Context& ctx) override { return service_->RestartAndUpdate(ctx); }
  base::Error SetCommunicationBusy(bool busy) override { return service_->SetCommunicationBusy(busy); }

 private:
  std::shared_ptr<updater::Service> service_;
};

// What the user reads when the store cannot be read: the file, what is
// wrong with it, and that it was left as it is.
std::string UnreadableStoreText(const std::string& path, const std::string& reason) {
  return "Не удалось прочитать файл данных Velmora Desktop:\n" + path + "\n\nПричина: " + reason +
         "\n\nФайл оставлен без изменений. Исправьте его или удалите (сохранённые настройки приложения будут "
         "сброшены) и запустите Velmora Desktop снова.";
}
}  // namespace

base::Result<std::shared_ptr<App>> App::New(const std::vector<std::string>& args, const ConfigLoader& load,
                                            const CaptureOptions& capture, const StartupNotice& notice) {
  auto cfg = load();
  if (!cfg.ok()) return cfg.error();
  auto logger = logging::Logger::New(cfg->logFile);
  if (!logger.ok()) return logger.error();
  auto store = store::Manager::NewManager(cfg->appDataDir);
  if (!store.ok()) {
    const std::string path = store::Manager::PathIn(cfg->appDataDir);
    (*logger)->Error("desktop store unreadable", {"path", path, "error", store.error()});
    if (notice) notice(shell::webview_texts::kErrorCaption, UnreadableStoreText(path, store.error().message()));
    return store.error();
  }

  // Notifications need no application id set up front here: each one carries
  // the program's name and desktop entry.
  const std::string execDir = base::DirName(cfg->execPath);
  auto notifier = std::make_unique<native::NotificationService>(
      *logger, native::ResolveNotificationIcon(base::JoinPath(execDir, "appicon.png"), cfg->execPath, build::kSourceTree));
  auto linker = std::make_unique<native::LinkService>(*logger);
  // The catalog connects to the display at its first listing.
  auto screen = std::make_shared<native::ScreenShareService>(*logger, native::NewXcbSourceEnumerator());

  std::shared_ptr<App> app(new App());
  app->cfg_ = *cfg;
  app->logger_ = *logger;
  app->store_ = *store;
  app->http_ = nativehttp::Client::New(nativehttp::DesktopUserAgent(cfg->appVersion));
  std::tie(app->lifetime_, app->endLifetime_) = base::WithCancel(base::Context::Background());
  app->screen_ = std::move(screen);
  auto files = std::make_unique<native::FileService>(*logger);
  app->window_ = std::make_unique<native::WindowService>(*logger, *store);
  if (capture.directTransport && capture.runtime) {
    app->capture_ = std::make_shared<capture::session::Service>(capture::session::Service::Options{
        .logger = *logger,
        .sourceCatalog = std::make_shared<CatalogOf>(app->screen_),
        .transport = capture::transportchoice::NewNativePublisherTransport(
            capture.runtime->env(), capture.directTransport, capture.helperProcessTransport),
        .runtime = capture.runtime});
  }
  App* self = app.get();
  app->tray_ = std::make_unique<native::TrayManager>(
      *logger, native::ResolveTrayIcon(base::JoinPath(execDir, "icon.ico"), cfg->execPath, build::kSourceTree),
      native::TrayCallbacks{.Show = [self] { self->ShowMainWindow(); },
                            .Hide = [self] { self->HideMainWindow(); },
                            .CheckForUpdates = [self] { self->CheckForUpdatesFromTrayAsync(); },
                            .Quit = [self] { self->QuitApp(); }});
  // Where the notification server cannot take a notification, the tray's balloon does.
  notifier->SetFallback([self](const std::string& title, const std::string& body, const std::string&) {
    return self->tray_->ShowMessage(title, body);
  });
  // A click on a notification brings the window back, as a launch with "--show-main-window" does.
  notifier->SetActivation([self] { self->ShowMainWindow(); });
  auto native = std::make_shared<NativeServices>(std::make_unique<native::AutoStartManager>(*cfg, *logger),
                                                 std::move(files), std::move(linker), std::move(notifier));
  app->services_.autoStart = native;
  app->services_.opener = native;
  app->services_.notifier = native;
  auto updater = updater::Service::New(
      *logger, [self](const updater::State& state) { self->EmitUpdateState(updater::ToJson(state)); }, *cfg);
  if (!updater.ok()) return updater.error();
  app->updater_ = *updater;
  app->services_.updater = std::make_shared<UpdaterService>(*updater);
  app->pendingDeepLink_ = native::ExtractDeepLinks(args);
  return app;
}

shell::Options App::ShellOptions(shell::AssetTable assets) {
  shell::Options o;
  o.title = "Velmora";
  o.width = 1180;
  o.height = 760;
  o.minWidth = 760;
  o.minHeight = 560;
  o.startHidden = false;
  o.hideOnClose = true;
  o.assets = assets;
  o.onStartup = [this](std::shared_ptr<shell::Context> ctx) { Startup(std::move(ctx)); };
  o.onPageLoadStarted = [this](std::shared_ptr<shell::Context> ctx) { PageLoadStarted(std::move(ctx)); };
  o.onDomReady = [this](std::shared_ptr<shell::Context> ctx) { DomReady(std::move(ctx)); };
  o.onShutdown = [this](std::shared_ptr<shell::Context> ctx) { Shutdown(std::move(ctx)); };
  o.bindPackage = "app";
  o.bindType = "App";
  o.methods = BoundMethods();
  o.singleInstanceId = kSingleInstanceID;
  o.onSecondInstanceLaunch = [this](std::vector<std::string> args, std::string workingDir) {
    OnSecondInstanceLaunch(args, workingDir);
  };
  // Links the page follows out of the program (legal pages, consent texts)
  // open in the system browser through the same checks as OpenExternalURL.
  o.onExternalNavigation = [this](std::string url) {
    if (!services_.opener) return;
    if (base::Error err = services_.opener->OpenExternal(url)) logger_->Warn("external navigation failed", {"error", err});
  };
  bool debugFeatures = cfg_.environment != config::Environment::kProduction && cfg_.debug;
  o.enableContextMenu = debugFeatures;
  o.openInspectorOnStartup = debugFeatures;
  o.userDataDir = base::JoinPath(cfg_.appDataDir, "webview2");
  o.windowClassName = "VelmoraDesktop";
  return o;
}

void App::Startup(std::shared_ptr<shell::Context> ctx) {
  ctx_.store(ctx);
  logger_->Info("desktop shell startup", {"phase", "startup"});
  logger_->Info("desktop runtime config", {"environment", std::string(config::EnvironmentName(cfg_.environment)), "appVersion",
                                           cfg_.appVersion, "appVersionSource", cfg_.appVersionSource,
                                           "updaterFeedURL", cfg_.network.updaterFeedURL, "updaterFeedSource",
                                           cfg_.updaterFeedSource, "execPath", cfg_.execPath});
  window_->Apply(ctx.get(), store_->GetWindowState());
  size_t queued;
  {
    std::lock_guard<std::mutex> lock(mu_);
    queued = pendingDeepLink_.size();
  }
  if (queued > 0) logger_->Info("queued deep links from launch", {"count", static_cast<int64_t>(queued)});
  if (auto err = tray_->Start()) logger_->Warn("tray startup failed", {"error", err});
  updater_->Start(lifetime_);
}

void App::DomReady(std::shared_ptr<shell::Context>) { logger_->Info("desktop shell dom ready"); }

// Each page load is a new page: a capture the page before it started has
// nobody left to show or stop it, so it ends as the load starts, before the
// new page can start one of its own.
void App::PageLoadStarted(std::shared_ptr<shell::Context>) {
  if (!capture_) return;
  auto session = capture_->GetSession();
  if (session.id.empty() || session.state == "idle") return;
  if (base::Error err = capture_->StopCapture()) {
    logger_->Warn("desktop shell page capture stop failed", {"error", err});
  } else {
    logger_->Info("desktop shell page capture stopped", {"sessionId", session.id});
  }
}

void App::Shutdown(std::shared_ptr<shell::Context>) {
  logger_->Info("desktop shell shutdown");
  if (endLifetime_) endLifetime_();
  if (capture_) {
    std::string live = capture_->GetSession().id;
    if (base::Error err = capture_->StopCapture()) {
      logger_->Warn("desktop shell capture shutdown failed", {"error", err});
    } else if (!live.empty()) {
      logger_->Info("desktop shell capture stopped", {"sessionId", live});
    }
  }
  (void)tray_->Shutdown();
  // Nothing stops the shut-down any more; what fails is told on standard
  // error, where it can still be seen.
  if (base::Error err = store_->Flush()) std::fprintf(stderr, "desktop shell shutdown: store flush: %s\n", err.message().c_str());
  if (base::Error err = logger_->Close()) std::fprintf(stderr, "desktop shell shutdown: close log: %s\n", err.message().c_str());
}

void App::OnSecondInstanceLaunch(const std::vector<std::string>& args, const std::string&) {
  auto links = native::ExtractDeepLinks(args);
  // A deep link can carry an invite or a one-time code: the log only shows where one was.
  std::vector<std::string> shown;
  for (const auto& arg : args) shown.push_back(native::ExtractDeepLinks({arg}).empty() ? arg : "velmora://[redacted]");
  logger_->Info("second instance launch", {"args", base::Join(shown, " ")});
  if (!links.empty()) {
    std::lock_guard<std::mutex> lock(mu_);
    pendingDeepLink_.insert(pendingDeepLink_.end(), links.begin(), links.end());
  }
  // The lock is released before the window is touched and events go out.
  auto ctx = ctx_.load();
  if (!ctx) return;
  ctx->WindowShow();
  ctx->WindowUnminimise();
  for (const auto& link : links) ctx->EventsEmit("desktop:deep-link", base::Json::array({link}));
}

void App::EmitUpdateState(const base::Json& state) {
  if (auto ctx = ctx_.load()) ctx->EventsEmit("desktop:update-state", base::Json::array({state}));
}

void App::ShowMainWindow() {
  if (auto ctx = ctx_.load()) {
    ctx->WindowShow();
    ctx->WindowUnminimise();
  }
}

void App::HideMainWindow() {
  if (auto ctx = ctx_.load()) ctx->WindowHide();
}

void App::CheckForUpdatesFromTrayAsync() {
  trayTasks_.Post([this] { CheckForUpdatesFromTray(); });
}

void App::QuitApp() {
  if (auto ctx = ctx_.load()) ctx->Quit();
}

std::vector<std::string> App::TakePendingDeepLinks() {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> out;
  out.swap(pendingDeepLink_);
  return out;
}

std::vector<std::string> App::PendingDeepLinks() const {
  std::lock_guard<std::mutex> lock(mu_);
  return pendingDeepLink_;
}

}  // namespace velmora::app
