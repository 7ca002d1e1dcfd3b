/*
 * Runs the update cycle over one saved State: a check records what the feed offers, a download
 * stages that package, and a restart hands it to the adapter. The steps build on each other, since
 * each tests flags that the one before has set. Once the service is built, changes go through
 * Mutate, which edits the state under mu_ and then saves and emits a copy. Adapter calls run
 * without mu_, so GetState still answers during a long download. A restart asked for during a call
 * is only marked as pending, and SetCommunicationBusy picks it up when the call ends.
 */
#include "internal/updater/service.h"

#include "internal/base/file.h"
#include "internal/base/strings.h"
#include "internal/updater/feed.h"
#include "internal/updater/http_client.h"
#include "internal/updater/staged_installer.h"
#include "internal/updater/version.h"

namespace velmora::updater {
namespace {

// Built on first use, so it does not depend on the initialisation order of statics in other source
// files.
const base::Error& ErrNoUpdateAvailable() {
  static const base::Error e = base::Error::New("no update available");
  return e;
}

}  // namespace

bool IsPlainFolderName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // Read as unsigned, bytes from 0x80 up pass the control-character test; as signed chars they
  // would be negative and count as below 0x20.
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) return false;
    if (std::string_view("/\\:<>\"|?*").find(static_cast<char>(c)) != std::string_view::npos) return false;
  }
  return true;
}

base::Result<std::shared_ptr<Service>> Service::New(std::shared_ptr<logging::Logger> logger, EmitFunc emit,
                                                    config::RuntimeConfig cfg, ServiceOptions options) {
  std::shared_ptr<Service> s(new Service());
  s->path_ = base::JoinPath(base::JoinPath(cfg.appDataDir, "storage"), kStateFileName);
  s->adapter_ = options.adapter;
  if (!s->adapter_) {
    HttpClientOptions http;
    http.allowPlainHttp = cfg.environment == config::Environment::kDevelopment;
    auto feed = std::make_shared<FeedAdapter>(cfg, logger, NewHttpClient(http));
    s->adapter_ = std::make_shared<StagedInstallerAdapter>(feed, SystemInstallerPlatform());
  }
  // The feed adapter above is built from cfg and logger, so these moves must come after it;
  // FeedURL() below reads cfg_ and must come after them.
  s->cfg_ = std::move(cfg);
  s->logger_ = std::move(logger);
  s->emit_ = std::move(emit);
  s->options_ = std::move(options);

  std::string feedURL = s->FeedURL();
  s->state_.enabled = !feedURL.empty();
  s->state_.currentVersion = s->cfg_.appVersion;
  s->state_.feedURL = feedURL;
  s->state_.lastAction = action::kIdle;
  if (auto err = s->Load()) return err;
  // Set again because Load may have replaced them with values saved by a run with another version
  // or feed.
  s->state_.enabled = !feedURL.empty();
  s->state_.currentVersion = s->cfg_.appVersion;
  s->state_.adapter = s->adapter_->Name();
  s->state_.feedURL = feedURL;
  s->state_.todo = s->adapter_->Todo();
  // A call cannot outlive the process: a flag saved by a run that ended
  // during a call would defer every later update, since the page reports
  // only changes.
  bool staleBusy = s->state_.communicationBusy;
  s->state_.communicationBusy = false;
  // NormalizeState stands first because || would skip it when staleBusy is true. No other thread
  // can hold the service yet, so the state is written without Mutate and its locks.
  if (s->NormalizeState() || staleBusy) {
    if (auto err = s->PersistAndEmit(s->state_)) return err;
  }
  return s;
}

Service::~Service() {
  {
    std::lock_guard lock(tickerMu_);
    if (stopTicker_) stopTicker_();
  }
  // The join happens outside tickerMu_: the loop takes that mutex before it waits, so joining
  // under it would deadlock. A check already running is waited for.
  tickerWake_.notify_all();
  if (ticker_.joinable()) ticker_.join();
}

std::string Service::FeedURL() const { return base::TrimSpace(cfg_.network.updaterFeedURL); }

// A missing or blank file counts as a first run and keeps the defaults. Other read errors and bad
// content are returned, which stops New before it writes over the file.
base::Error Service::Load() {
  auto data = base::ReadFile(path_);
  if (!data.ok()) return data.error().Is(base::ErrNotExist()) ? base::Error() : data.error();
  if (base::TrimSpace(*data).empty()) return base::Error();
  if (auto err = DecodeState(*data, state_)) return base::Error::Wrap("decode updater state " + path_ + ": ", err);
  return base::Error();
}

// Makes two repairs, for an update that is already installed and for a package that has vanished
// from disk. Returns whether the caller has something to save.
bool Service::NormalizeState() {
  State& s = state_;
  bool changed = false;
  std::string packagePath = base::TrimSpace(s.packagePath);
  std::string current = base::TrimSpace(s.currentVersion), latest = base::TrimSpace(s.latestVersion);
  if (!current.empty() && !latest.empty() && CompareVersions(current, latest) >= 0) {
    // Worked out before the fields are cleared, as afterwards each of these tests would be false.
    // With 1.0.3 running and 1.0.3 saved as latest, the comparison gives 0 and the whole offer is
    // dropped.
    changed = s.updateAvailable || s.downloading || s.downloaded || s.staged || s.restartPending ||
              !s.latestVersion.empty() || !s.packageURL.empty() || !s.packagePath.empty();
    s.updateAvailable = s.downloading = s.downloaded = s.staged = s.restartPending = false;
    s.latestVersion.clear();
    s.notes.clear();
    s.packageURL.clear();
    s.packagePath.clear();
    if (base::TrimSpace(s.lastError).empty()) s.lastAction = action::kNormalizedCurrentVersion;
  }
  if (!packagePath.empty() && !base::PathExists(packagePath)) {
    // Starts from the earlier result so that the first repair is still reported. updateAvailable
    // is left alone, so the package can be downloaded again.
    changed = changed || s.downloaded || s.staged || s.restartPending || !s.packagePath.empty() || !s.packageURL.empty();
    s.downloading = s.downloaded = s.staged = s.restartPending = false;
    s.packageURL.clear();
    s.packagePath.clear();
    // Only an empty action or a finished download is replaced; "failed", for example, stays
    // visible.
    if (base::TrimSpace(s.lastAction).empty() || s.lastAction == action::kDownloadCompleted) {
      s.lastAction = action::kNormalizedMissingPackage;
    }
  }
  return changed;
}

// persistMu_ is held from the change to the end of the emit; otherwise two threads could write
// their copies in the wrong order and leave the older one on disk. It is not recursive, so neither
// change nor emit_ may call a method that mutates the state. mu_ covers only the edit and the
// copy, which keeps readers from waiting for the disk.
base::Error Service::Mutate(const std::function<void(State&)>& change) {
  std::lock_guard order(persistMu_);
  State copy;
  {
    std::unique_lock lock(mu_);
    change(state_);
    copy = state_;
  }
  return PersistAndEmit(copy);
}

base::Error Service::PersistAndEmit(const State& state) {
  // A failed write returns before the emit, so listeners see only states that reached the disk;
  // after Mutate the change still stands in memory.
  if (auto err = base::WriteFileAtomic(path_, EncodeState(state), 0600, 0700)) return err;
  if (emit_) emit_(state);
  return base::Error();
}

// Leaves downloaded, staged and packagePath as they are, so a failed hand-over can be tried again
// without another download.
void Service::Fail(const base::Error& err) {
  (void)Mutate([&](State& s) {
    s.downloading = false;
    s.lastAction = action::kFailed;
    s.lastError = err.message();
  });
}

State Service::GetState() const {
  std::shared_lock lock(mu_);
  return state_;
}

void Service::Start(const base::Context& ctx) {
  if (!GetState().enabled) return;
  std::lock_guard lock(tickerMu_);
  // A finished thread stays joinable until it is joined, so Start also does nothing after the
  // first context has ended.
  if (ticker_.joinable()) return;
  // A child context lets the destructor stop the loop without cancelling the caller's own context.
  auto [tickCtx, cancel] = base::WithCancel(ctx);
  stopTicker_ = cancel;
  ticker_ = std::thread([this, tickCtx = tickCtx] {
    while (!tickCtx.Done()) {
      (void)CheckNow(tickCtx);
      std::unique_lock wakeLock(tickerMu_);
      // The predicate is constantly false, so a stray wake-up does not bring the next check
      // forward: only the timeout or the stop token ends the wait. The interval counts from the
      // end of a check.
      tickerWake_.wait_for(wakeLock, tickCtx.StopToken(), options_.checkInterval, [] { return false; });
    }
  });
}

// Returns the adapter's error, but a state that could not be saved does not fail the check. An
// empty feed is recorded in the state and counts as success.
base::Error Service::CheckNow(const base::Context& ctx) {
  std::string feedURL = FeedURL();
  const std::string& current = cfg_.appVersion;
  if (feedURL.empty()) {
    logger_->Warn("updater check skipped: feed URL is empty", {"currentVersion", current});
    (void)Mutate([](State& s) {
      s.feedURL.clear();
      s.lastAction = action::kCheckSkippedEmptyFeed;
      s.lastError = "updater feed URL is empty";
    });
    return base::Error();
  }
  logger_->Info("updater check started", {"feedURL", feedURL, "currentVersion", current});
  (void)Mutate([&](State& s) {
    s.feedURL = feedURL;
    s.checking = true;
    s.lastAction = action::kCheckStarted;
    s.lastError.clear();
  });
  auto result = adapter_->Check(ctx, current);
  if (!result.ok()) {
    logger_->Error("updater check failed", {"feedURL", feedURL, "error", result.error()});
    (void)Mutate([&](State& s) {
      // The offer and any staged package from earlier checks survive a failed one.
      s.checking = false;
      s.lastCheckedAt = Now();
      s.lastAction = action::kCheckFailed;
      s.lastError = result.error().message();
    });
    return result.error();
  }
  const Manifest& m = result->manifest;
  bool available = result->available;
  logger_->Info("updater check completed", {"feedURL", feedURL, "currentVersion", current, "latestVersion", m.version,
                                            "available", available});
  std::string adapterName = adapter_->Name();
  std::vector<std::string> todo = adapter_->Todo();
  (void)Mutate([&](State& s) {
    // A newer version than the one on disk makes the staged package stale.
    bool staleStage = available && (s.downloaded || s.staged || s.restartPending) &&
                      CompareVersions(m.version, s.latestVersion) > 0;
    s.checking = false;
    s.adapter = adapterName;
    s.feedURL = feedURL;
    s.updateAvailable = available;
    // Must follow the staleStage comparison, which needs the old value. With 1.0.4 staged, a feed
    // at 1.0.5 compares above 0 and drops the package, while 1.0.4 again gives 0 and keeps it.
    s.latestVersion = m.version;
    s.notes = m.notes;
    s.packageURL = m.url;
    s.lastCheckedAt = Now();
    s.lastAction = available ? action::kCheckUpdateAvailable : action::kCheckNoUpdate;
    s.todo = todo;
    if (!available) {
      s.downloading = s.downloaded = s.staged = s.restartPending = false;
      s.packageURL.clear();
      s.packagePath.clear();
    } else if (staleStage) {
      s.downloaded = s.staged = s.restartPending = false;
      s.packagePath.clear();
    }
  });
  return base::Error();
}

base::Error Service::DownloadUpdate(const base::Context& ctx) {
  State before = GetState();
  if (!before.enabled) {
    logger_->Warn("updater download skipped: updater disabled");
    return base::Error();
  }
  if (!before.updateAvailable) {
    logger_->Warn("updater download skipped: no update available",
                  {"currentVersion", before.currentVersion, "latestVersion", before.latestVersion});
    return ErrNoUpdateAvailable();
  }
  // exchange tests and sets the flag in one step, so of two simultaneous callers only one reads
  // false and goes on.
  if (downloadRunning_.exchange(true)) {
    logger_->Warn("updater download skipped: download already in progress", {"latestVersion", before.latestVersion});
    return base::Error::New("update download already in progress");
  }
  // Clears the flag on every way out. It is declared after the refusal above, so a refused call
  // cannot clear the flag of the running download.
  struct Release {
    std::atomic<bool>& flag;
    ~Release() { flag = false; }
  } release{downloadRunning_};

  // Asks the feed again because Download takes a whole manifest, while the state keeps only its
  // version, notes and URL. The two returns below come before downloading is set, so they have
  // nothing to undo.
  auto check = adapter_->Check(ctx, cfg_.appVersion);
  if (!check.ok()) {
    logger_->Error("updater pre-download check failed", {"feedURL", FeedURL(), "error", check.error()});
    return check.error();
  }
  if (!check->available) {
    logger_->Warn("updater download aborted: manifest no longer reports an update",
                  {"currentVersion", cfg_.appVersion, "latestVersion", check->manifest.version});
    return ErrNoUpdateAvailable();
  }
  const Manifest& m = check->manifest;
  logger_->Info("updater download started", {"packageURL", m.url, "targetVersion", m.version});
  (void)Mutate([&](State& s) {
    s.downloading = true;
    s.packageURL = m.url;
    // The state describes the package being fetched, even when the feed moved on since the last check.
    s.latestVersion = m.version;
    s.notes = m.notes;
    s.lastAction = action::kDownloadStarted;
    s.lastError.clear();
  });

  base::Result<std::string> path = base::Error();
  // The version comes from the feed and becomes a path element: "../x" is refused for its slash.
  // The refusal takes the same path as a failed download, so Fail resets downloading.
  if (!IsPlainFolderName(m.version)) {
    path = base::Error::New("update version " + base::Quote(m.version) + " cannot be used as a folder name");
  } else {
    std::string targetDir = base::JoinPath(base::JoinPath(cfg_.appDataDir, "updates"), m.version);
    path = adapter_->Download(ctx, m, targetDir);
  }
  if (!path.ok()) {
    logger_->Error("updater download failed", {"packageURL", m.url, "error", path.error()});
    Fail(path.error());
    return path.error();
  }
  logger_->Info("updater download completed", {"packageURL", m.url, "packagePath", *path, "targetVersion", m.version});
  (void)Mutate([&](State& s) {
    s.downloading = false;
    // Set together, as RestartAndUpdate wants both flags and a path.
    s.downloaded = s.staged = true;
    s.packageURL = m.url;
    s.packagePath = *path;
    s.lastDownloadedAt = Now();
    s.lastAction = action::kDownloadCompleted;
  });
  return base::Error();
}

base::Result<bool> Service::RestartAndUpdate(const base::Context& ctx) {
  // Held through the hand-over, so a second caller waits and then finds installerStarted_ set
  // instead of launching the installer twice.
  std::lock_guard apply(applyMu_);
  State s = GetState();
  if (!s.downloaded || !s.staged || base::TrimSpace(s.packagePath).empty()) {
    logger_->Warn("updater apply skipped: update is not downloaded", {"packagePath", s.packagePath});
    return base::Error::New("update is not downloaded");
  }
  if (installerStarted_) {
    // The installer already waits for this process: quitting lets it run.
    logger_->Info("updater apply skipped: installer already waiting", {"packagePath", s.packagePath});
    return true;
  }
  if (s.communicationBusy) {
    // Quitting now would end the call: the restart waits until the activity ends.
    logger_->Info("updater apply deferred until communication activity ends",
                  {"packagePath", s.packagePath, "latestVersion", s.latestVersion});
    (void)Mutate([](State& st) {
      st.restartPending = true;
      st.lastAction = action::kApplyNotRequired;
      st.lastError.clear();
    });
    return false;
  }
  logger_->Info("updater apply started", {"packagePath", s.packagePath, "latestVersion", s.latestVersion});
  auto restart = adapter_->PrepareRestart(ctx, s);
  if (!restart.ok()) {
    logger_->Error("updater apply failed", {"packagePath", s.packagePath, "error", restart.error()});
    Fail(restart.error());
    return restart.error();
  }
  // When the adapter reports false this stays unset, and a later call asks the adapter again.
  installerStarted_ = *restart;
  (void)Mutate([&](State& st) {
    st.restartPending = *restart;
    st.lastAction = *restart ? action::kApplyStarted : action::kApplyNotRequired;
  });
  return *restart;
}

base::Error Service::SetCommunicationBusy(bool busy) {
  bool resume = false;
  State after;
  if (auto err = Mutate([&](State& s) {
        bool was = s.communicationBusy;
        s.communicationBusy = busy;
        // Old and new flag are compared inside the change, so only the step from busy to free
        // resumes a deferred restart; true to true or false to false does not.
        resume = was && !busy && s.restartPending && s.downloaded && s.staged && !base::TrimSpace(s.packagePath).empty();
        after = s;
      })) {
    return err;
  }
  if (!resume) return base::Error();
  logger_->Info("updater apply resumed after communication activity ended",
                {"packagePath", after.packagePath, "latestVersion", after.latestVersion});
  // Runs after Mutate has returned, because RestartAndUpdate mutates the state itself and would
  // lock persistMu_ again. Only the error is passed on; a started installer shows in the state as
  // kApplyStarted.
  return RestartAndUpdate(base::Context::Background()).error();
}

}  // namespace velmora::updater
