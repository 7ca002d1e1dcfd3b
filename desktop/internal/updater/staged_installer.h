// The updater's adapter: the feed for checks and downloads, and the staged
// installer for the restart. The installer is a script written next to the
// package with a stage record beside it; it is started detached just before
// the program quits and takes over from there.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/logging/logger.h"
#include "internal/updater/adapter.h"
#include "internal/updater/feed.h"

namespace velmora::updater {

inline constexpr const char* kAdapterName = "windows-staged-installer";
inline constexpr const char* kStageFileName = "windows-stage.json";
inline constexpr const char* kLauncherFileName = "apply-update.sh";
inline constexpr const char* kLauncherLogFileName = "apply-update.log";

// The stage record written next to the package; nothing reads it back.
struct UpdateStage {
  bool applyOnRestart = true;
  std::string packagePath;
  std::string packageType;
  std::string version;
  std::string architecture = "amd64";
  int64_t pid = 0;
  std::string launcherPath;
};

template <typename V>
void VisitFields(V& v, UpdateStage& s) {
  v("applyOnRestart", s.applyOnRestart);
  v("packagePath", s.packagePath);
  v("packageType", s.packageType);
  v("version", s.version);
  v("architecture", s.architecture);
  v("pid", s.pid);
  v("launcherPath", s.launcherPath);
}

// What the installer needs of the running system; tests replace it.
struct InstallerPlatform {
  // The process the installer waits for.
  std::function<int64_t()> processId;
  // The installed program: the AppImage file when running from one, else the executable.
  std::function<base::Result<std::string>()> installedExecutable;
  // Starts argv detached from this process (its own session, not waited for).
  std::function<base::Error(const std::vector<std::string>& argv)> startDetached;
};

InstallerPlatform SystemInstallerPlatform();

class StagedInstallerAdapter : public Adapter {
 public:
  StagedInstallerAdapter(std::shared_ptr<FeedAdapter> feed, InstallerPlatform platform);

  base::Result<CheckResult> Check(const base::Context& ctx, const std::string& currentVersion) override;
  base::Result<std::string> Download(const base::Context& ctx, const Manifest& manifest,
                                     const std::string& targetDir) override;
  std::string Name() const override { return kAdapterName; }
  base::Result<bool> PrepareRestart(const base::Context& ctx, const State& state) override;
  std::vector<std::string> Todo() const override;

  // Writes the stage record and the installer script next to the package;
  // the script's path. Nothing is written when the package cannot be applied.
  base::Result<std::string> WriteUpdateLauncher(const State& state);

 private:
  std::shared_ptr<FeedAdapter> feed_;
  InstallerPlatform platform_;
};

}  // namespace velmora::updater
