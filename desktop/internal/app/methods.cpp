// The methods of the application object that the shell binds to the page.
// Each takes the call's arguments as a JSON array and answers with one JSON
// value; an error value rejects the page's promise with its text.
#include "internal/app/app.h"
#include "internal/app/capture_page_records.h"
#include "internal/app/page_records.h"
#include "internal/base/strings.h"

namespace velmora::app {

namespace {

const char* const kNotReady = "shell context is not ready";
const char* const kTrayTitle = "Velmora Desktop";

// For methods that cannot work without the shell context: the two dialogs and DownloadUpdate. The
// window commands do nothing and succeed instead.
base::Error NotReady() { return base::Error::New(kNotReady); }

// The name becomes part of the text the page receives: "updater" gives "updater is not available".
base::Error Missing(const char* service) { return base::Error::New(std::string(service) + " is not available"); }

// A method's result: its value, or the value's error.
template <typename T>
base::Result<base::Json> Answer(base::Result<T> r) {
  if (!r.ok()) return r.error();
  return base::Json(*r);
}

// For methods with no value to return: success is JSON null.
base::Result<base::Json> Done(const base::Error& err) {
  if (err) return err;
  return base::Json();
}

}  // namespace

base::Json App::UpdateState() {
  // With no updater the state is an empty object rather than an error, so Bootstrap and the tray
  // notification can use it without a check of their own. The update actions test for the updater
  // themselves.
  if (!services_.updater) return base::Json::object();
  return services_.updater->State();
}

// Gathers the page's start-up record from the store, the session data, the services and the
// configuration, read one after another and not as a single snapshot. The call has a side effect:
// it takes the queued deep link away.
base::Json App::Bootstrap() {
  BootstrapPayload p;
  p.persistent = store_->PersistentSnapshot();
  {
    // mu_ is held just for the session data and the queued link. The store, auto-start and updater
    // calls stay outside it, so the quick session methods, which take the same lock, do not wait
    // behind them.
    std::lock_guard lock(mu_);
    p.session = sessionData_;
    // Handed out once: later calls see only links queued after this one.
    if (!pendingDeepLink_.empty()) {
      p.pendingDeepLinks = std::move(pendingDeepLink_);
      // A moved-from standard container is valid but its content is unspecified, so it is the
      // clear that makes the next call find nothing queued.
      pendingDeepLink_.clear();
    }
  }
  p.window = store_->GetWindowState().ToJson();
  p.launchOnStartup = services_.autoStart ? services_.autoStart->IsEnabled() : false;
  p.updateState = UpdateState();
  std::vector<std::string> updaterTodo;
  if (const base::Json* todo = base::FindKeyFold(p.updateState, "todo"); todo && todo->is_array()) {
    for (const auto& item : *todo) {
      if (item.is_string()) updaterTodo.push_back(item.get<std::string>());
    }
  }
  p.todo = {{"environment", EnvironmentTodo()}, {"updater", updaterTodo}};
  p.appVersion = cfg_.appVersion;
  p.appCommit = cfg_.appCommit;
  p.appBuildTime = cfg_.appBuildTime;
  p.platform = "windows";
  p.environment = std::string(config::EnvironmentName(cfg_.environment));
  p.network = cfg_.network.ToJson();
  p.appDataDir = cfg_.appDataDir;
  p.logFile = cfg_.logFile;
  return std::move(p).ToJson();
}

// Nothing is returned to the caller, so the outcome goes to the log and to a notification.
void App::CheckForUpdatesFromTray() {
  // Without a notifier this does nothing, and a notification that fails is logged and goes no
  // further.
  auto notify = [&](const std::string& body) {
    if (!services_.notifier) return;
    if (base::Error err = services_.notifier->Notify(kTrayTitle, body)) {
      logger_->Warn("tray updater notification failed", {"error", err});
    }
  };
  // With an updater but no shell context the check is skipped and err stays empty, so the
  // notification describes the state as it already was.
  base::Error err;
  if (!services_.updater) {
    err = Missing("updater");
  } else if (ctx_.load()) {
    err = services_.updater->CheckNow(lifetime_);
  }
  if (err) {
    logger_->Warn("tray updater check failed", {"error", err});
    // The user sees a fixed text that points to the log; the error itself is written only there.
    notify("Не удалось проверить обновления. Подробности в desktop.log.");
    return;
  }
  // The state is read after the check, so the text reflects what the check found.
  notify(TrayUpdateNotificationBody(UpdateState()));
}

// Builds a new list on each call. Many handlers capture this as a raw pointer, so the application
// object must outlive the list and its copies. Names must be unique and match the page's list,
// which the host contract test checks.
std::vector<shell::BoundMethod> App::BoundMethods() {
  using Args = const base::Json&;
  std::vector<shell::BoundMethod> m;
  // For handlers that do not wait: they touch memory, the log or the shell context, and hold mu_
  // at most briefly. Work that may block belongs under slow or remote.
  auto quick = [&](std::string name, std::function<base::Result<base::Json>(Args)> fn) {
    m.push_back({std::move(name), std::move(fn), false});
  };
  // Calls that wait on the disk, the network, another process or the user.
  auto slow = [&](std::string name, std::function<base::Result<base::Json>(Args)> fn) {
    m.push_back({std::move(name), std::move(fn), true});
  };
  // Calls that wait on a remote server, each up to its own time limit: on a
  // lane of their own, so that however many hang, the store and the other
  // slow methods keep their threads.
  auto remote = [&](std::string name, std::function<base::Result<base::Json>(Args)> fn) {
    m.push_back({std::move(name), std::move(fn), true, std::string(kRemoteLane)});
  };

  // Start-up and storage.
  // Reads the store, which a concurrent write holds across its file write.
  slow("Bootstrap", [this](Args) -> base::Result<base::Json> { return Bootstrap(); });
  slow("PersistentSetItem", [this](Args a) -> base::Result<base::Json> {
    // Both arguments are decoded before the store is touched, so a bad value leaves the stored
    // item unchanged.
    auto key = ArgText(a, 0);
    if (!key.ok()) return key.error();
    auto value = ArgText(a, 1);
    if (!value.ok()) return value.error();
    // The log gets the key but not the value.
    logger_->Debug("persistent set", {"key", *key});
    return Done(store_->SetPersistent(*key, *value));
  });
  slow("PersistentRemoveItem", [this](Args a) -> base::Result<base::Json> {
    auto key = ArgText(a, 0);
    if (!key.ok()) return key.error();
    logger_->Debug("persistent remove", {"key", *key});
    return Done(store_->DeletePersistent(*key));
  });
  slow("PersistentClear", [this](Args) -> base::Result<base::Json> {
    logger_->Info("persistent clear");
    return Done(store_->ClearPersistent());
  });
  // Writes only to sessionData_ in memory, which is why it can be quick. An existing key is
  // overwritten, and the arguments are decoded before the lock is taken.
  quick("SessionSetItem", [this](Args a) -> base::Result<base::Json> {
    auto key = ArgText(a, 0);
    if (!key.ok()) return key.error();
    auto value = ArgText(a, 1);
    if (!value.ok()) return value.error();
    std::lock_guard lock(mu_);
    sessionData_[*key] = *value;
    return base::Json();
  });
  quick("SessionRemoveItem", [this](Args a) -> base::Result<base::Json> {
    auto key = ArgText(a, 0);
    if (!key.ok()) return key.error();
    std::lock_guard lock(mu_);
    // Removing a key that is not there also succeeds.
    sessionData_.erase(*key);
    return base::Json();
  });
  quick("SessionClear", [this](Args) -> base::Result<base::Json> {
    std::lock_guard lock(mu_);
    sessionData_.clear();
    return base::Json();
  });

  // Native HTTP.
  // A request still running at shut-down ends there, with the lifetime.
  remote("DoHTTPRequest", [this](Args a) -> base::Result<base::Json> {
    // When the arguments are not an array or are empty, a[0] is not evaluated and JSON null goes
    // to RequestFromJson, which decides whether that is an error.
    auto request = nativehttp::RequestFromJson(a.is_array() && !a.empty() ? a[0] : base::Json());
    // The number in the text counts from one, so index 0 is argument 1.
    if (!request.ok()) return base::Error::New("invalid argument 1: " + request.error().message());
    auto response = http_->Do(*request, lifetime_);
    if (!response.ok()) return response.error();
    return response->ToJson();
  });

  // Desktop integration.
  slow("OpenExternalURL", [this](Args a) -> base::Result<base::Json> {
    auto url = ArgText(a, 0);
    if (!url.ok()) return url.error();
    // Asked to open nothing, the page learns that nothing opened rather than
    // taking it for done.
    if (base::TrimSpace(*url).empty()) return base::Error::New("external url is empty");
    if (!services_.opener) return Missing("link service");
    // Trimming serves only the emptiness test above; the opener gets the text as the page sent it.
    return Done(services_.opener->OpenExternal(*url));
  });
  slow("OpenPath", [this](Args a) -> base::Result<base::Json> {
    auto path = ArgText(a, 0);
    if (!path.ok()) return path.error();
    // The opener serves links and files alike; the name in the error follows what the page asked
    // for.
    if (!services_.opener) return Missing("file service");
    return Done(services_.opener->Open(*path));
  });
  slow("RevealPath", [this](Args a) -> base::Result<base::Json> {
    auto path = ArgText(a, 0);
    if (!path.ok()) return path.error();
    if (!services_.opener) return Missing("file service");
    return Done(services_.opener->Reveal(*path));
  });
  slow("OpenFileDialog", [this](Args a) -> base::Result<base::Json> {
    auto options = ArgRecord<FileDialogOptions>(a, 0);
    if (!options.ok()) return options.error();
    // The context is loaded once and then tested and used through this local, so both steps see
    // the same one even if ctx_ changes in between.
    auto ctx = ctx_.load();
    if (!ctx) return NotReady();
    shell::OpenDialogOptions o;
    o.title = options->title;
    o.defaultDirectory = options->defaultDirectory;
    o.defaultFilename = options->defaultFilename;
    // All patterns go into a single filter entry: ["*.png", "*.jpg"] becomes "*.png;*.jpg". An
    // empty list adds no entry.
    if (!options->filters.empty()) o.filters.push_back({"Supported files", base::Join(options->filters, ";")});
    return Answer(ctx->OpenFileDialog(o));
  });
  slow("OpenDirectoryDialog", [this](Args a) -> base::Result<base::Json> {
    auto title = ArgText(a, 0);
    if (!title.ok()) return title.error();
    auto ctx = ctx_.load();
    if (!ctx) return NotReady();
    shell::OpenDialogOptions o;
    o.title = *title;
    return Answer(ctx->OpenDirectoryDialog(o));
  });
  slow("ShowNotification", [this](Args a) -> base::Result<base::Json> {
    auto n = ArgRecord<NotificationRequest>(a, 0);
    if (!n.ok()) return n.error();
    // Tested after decoding, so a malformed request is reported as such even when there is no
    // notifier.
    if (!services_.notifier) return Missing("notification service");
    return Done(services_.notifier->Notify(n->title, n->body));
  });
  quick("Log", [this](Args a) -> base::Result<base::Json> {
    auto entry = ArgRecord<LogEntry>(a, 0);
    if (!entry.ok()) return entry.error();
    // The page's context is logged as one value under the key "context", not spread over fields of
    // its own.
    logger_->Write(PageLogLevel(entry->level), entry->message, {"context", entry->context});
    return base::Json();
  });
  slow("PersistWindowState", [this](Args a) -> base::Result<base::Json> {
    auto in = ArgRecord<WindowStateInput>(a, 0);
    if (!in.ok()) return in.error();
    store::WindowState s;
    s.X = in->x;
    s.Y = in->y;
    s.Width = in->width;
    s.Height = in->height;
    s.Maximised = in->maximised;
    s.Fullscreen = in->fullscreen;
    // The time comes from this program's clock; the page does not supply it.
    s.UpdatedAt = clock_->Now();
    return Done(store_->SetWindowState(s));
  });
  // Binds a shell command that takes no arguments and returns nothing. Without a shell context the
  // call does nothing and still succeeds.
  auto window = [&](const char* name, void (shell::Context::*command)()) {
    quick(name, [this, command](Args) -> base::Result<base::Json> {
      if (auto ctx = ctx_.load()) ((*ctx).*command)();
      return base::Json();
    });
  };
  // Hides the window, where MinimiseWindow below minimises it.
  window("MinimiseToTray", &shell::Context::WindowHide);
  window("MinimiseWindow", &shell::Context::WindowMinimise);
  window("ToggleMaximiseWindow", &shell::Context::WindowToggleMaximise);
  quick("ShowMainWindow", [this](Args) -> base::Result<base::Json> {
    ShowMainWindow();
    return base::Json();
  });
  quick("QuitApp", [this](Args) -> base::Result<base::Json> {
    QuitApp();
    return base::Json();
  });
  slow("SetLaunchOnStartup", [this](Args a) -> base::Result<base::Json> {
    auto enabled = ArgBool(a, 0);
    if (!enabled.ok()) return enabled.error();
    if (!services_.autoStart) return Missing("start at sign-in");
    return Done(*enabled ? services_.autoStart->Enable() : services_.autoStart->Disable());
  });
  slow("GetLaunchOnStartup", [this](Args) -> base::Result<base::Json> {
    // False means either switched off or no auto-start service. SetLaunchOnStartup tells the two
    // apart by answering with an error when the service is absent.
    return base::Json(services_.autoStart ? services_.autoStart->IsEnabled() : false);
  });
  quick("ResolveAppLink", [](Args a) -> base::Result<base::Json> {
    auto link = ArgText(a, 0);
    if (!link.ok()) return link.error();
    return Answer(ResolveAppLink(*link));
  });
  quick("EmitDeepLink", [this](Args a) -> base::Result<base::Json> {
    auto link = ArgText(a, 0);
    if (!link.ok()) return link.error();
    // The event carries a one-element array holding the link. Without a shell context no event is
    // sent and the link is not queued here, yet the call succeeds.
    if (auto ctx = ctx_.load()) ctx->EventsEmit("desktop:deep-link", base::Json::array({*link}));
    return base::Json();
  });
  slow("DumpDiagnostics", [this](Args) -> base::Result<base::Json> {
    // Only the number of session items is reported, not their keys or values. The inner scope
    // releases mu_ before the auto-start and store calls below.
    size_t sessionKeys;
    {
      std::lock_guard lock(mu_);
      sessionKeys = sessionData_.size();
    }
    // Keys in sorted order; the window keeps its record's own order.
    base::Json config = base::Json::object();
    // Assignment order is output order, so a new key must be inserted at its alphabetical place to
    // keep the sorting.
    config["apiBaseUrl"] = cfg_.network.apiBaseURL;
    config["environment"] = std::string(config::EnvironmentName(cfg_.environment));
    config["liveKitUrl"] = cfg_.network.liveKitURL;
    config["mediaBaseUrl"] = cfg_.network.mediaBaseURL;
    config["platform"] = "windows";
    config["publicOrigin"] = cfg_.network.publicOrigin;
    config["wsBaseUrl"] = cfg_.network.wsBaseURL;
    base::Json out = base::Json::object();
    out["autostart"] = services_.autoStart ? services_.autoStart->IsEnabled() : false;
    out["config"] = std::move(config);
    out["sessionKeys"] = sessionKeys;
    out["window"] = store_->GetWindowState().ToJson();
    // The answer is a JSON string holding indented text, not an object, so the page can show it as
    // it is.
    return base::Json(base::WriteJson(out, {.indent = 2}));
  });
  quick("EnsurePublicOrigin", [this](Args) -> base::Result<base::Json> {
    // A check only: nothing is changed, and an origin made up of white space counts as empty.
    if (base::TrimSpace(cfg_.network.publicOrigin).empty()) return base::Error::New("desktop public origin is empty");
    return base::Json();
  });

  // Screen capture.
  AppendCaptureMethods(m, capture_);

  // Updates: each answers with the update state read after the action.
  quick("GetUpdateState", [this](Args) -> base::Result<base::Json> { return UpdateState(); });
  slow("CheckForUpdates", [this](Args) -> base::Result<base::Json> {
    if (!services_.updater) return Missing("updater");
    // Without a shell context the check is skipped and the present state is returned, whereas
    // DownloadUpdate answers with an error.
    if (ctx_.load()) {
      if (base::Error err = services_.updater->CheckNow(lifetime_)) return err;
    }
    return UpdateState();
  });
  slow("DownloadUpdate", [this](Args) -> base::Result<base::Json> {
    if (!services_.updater) return Missing("updater");
    if (!ctx_.load()) return NotReady();
    if (base::Error err = services_.updater->DownloadUpdate(lifetime_)) return err;
    return UpdateState();
  });
  slow("RestartAndUpdate", [this](Args) -> base::Result<base::Json> {
    if (!services_.updater) return Missing("updater");
    auto restart = services_.updater->RestartAndUpdate(lifetime_);
    if (!restart.ok()) return restart.error();
    // The application quits only when the updater answers true. On false it keeps running, and in
    // both cases the page still gets the update state.
    if (*restart) QuitApp();
    return UpdateState();
  });
  // Writes the update state and may start the installer.
  slow("SetCommunicationActivity", [this](Args a) -> base::Result<base::Json> {
    auto busy = ArgBool(a, 0);
    if (!busy.ok()) return busy.error();
    if (!services_.updater) return Missing("updater");
    return Done(services_.updater->SetCommunicationBusy(*busy));
  });
  slow("CheckForUpdatesFromTray", [this](Args) -> base::Result<base::Json> {
    // Answers null whatever the outcome, since a failed check is told through the log and a
    // notification.
    CheckForUpdatesFromTray();
    return base::Json();
  });
  return m;
}

}  // namespace velmora::app
