// The updater service: keeps the update state, checks the feed at start and
// every 4 hours, downloads and verifies the package when asked, hands a
// staged package to the installer, and holds that hand-over back while the
// page reports a live call or capture. Every change is written to
// "updater-state.json" and then emitted, one at a time and in order.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/config/config.h"
#include "internal/logging/logger.h"
#include "internal/updater/adapter.h"
#include "internal/updater/state.h"

namespace velmora::updater {

inline constexpr const char* kStateFileName = "updater-state.json";

// Called after each change with the new state; no lock of the service is held.
using EmitFunc = std::function<void(const State&)>;

struct ServiceOptions {
  // Empty: the staged installer over the configured feed.
  std::shared_ptr<Adapter> adapter;
  const base::Clock* clock = &base::SystemClock();
  std::chrono::nanoseconds checkInterval = std::chrono::hours(4);
};

class Service {
 public:
  // Loads the state file (a corrupt one is an error) and normalises it.
  static base::Result<std::shared_ptr<Service>> New(std::shared_ptr<logging::Logger> logger, EmitFunc emit,
                                                    config::RuntimeConfig cfg, ServiceOptions options = {});
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // With a feed configured, checks at once and then every interval until ctx
  // ends (or the service goes away); a second call does nothing.
  void Start(const base::Context& ctx);

  // A copy of the current state.
  State GetState() const;
  [[nodiscard]] base::Error CheckNow(const base::Context& ctx);
  [[nodiscard]] base::Error DownloadUpdate(const base::Context& ctx);
  // True tells the caller to quit so the installer can apply the package.
  [[nodiscard]] base::Result<bool> RestartAndUpdate(const base::Context& ctx);
  [[nodiscard]] base::Error SetCommunicationBusy(bool busy);

  const std::string& StatePath() const { return path_; }

 private:
  Service() = default;

  base::Error Load();
  bool NormalizeState();
  // Applies change under the lock, then writes the file and emits the copy.
  base::Error Mutate(const std::function<void(State&)>& change);
  base::Error PersistAndEmit(const State& state);
  void Fail(const base::Error& err);
  base::Time Now() const { return options_.clock->Now(); }
  std::string FeedURL() const;

  config::RuntimeConfig cfg_;
  std::shared_ptr<logging::Logger> logger_;
  std::string path_;
  std::shared_ptr<Adapter> adapter_;
  EmitFunc emit_;
  ServiceOptions options_;
  mutable std::shared_mutex mu_;
  State state_;

  // Writes and emits one change at a time, in the order of the changes.
  std::mutex persistMu_;
  // One download and one hand-over to the installer at a time.
  std::atomic<bool> downloadRunning_{false};
  std::mutex applyMu_;
  bool installerStarted_ = false;  // under applyMu_

  std::mutex tickerMu_;
  std::condition_variable_any tickerWake_;
  std::function<void()> stopTicker_;
  std::thread ticker_;
};

// Whether a version can name its download folder: one plain path element.
bool IsPlainFolderName(std::string_view name);

}  // namespace velmora::updater
