/*
 * Passes update checks and downloads on to the feed and prepares the restart itself.
 * PrepareRestart calls WriteUpdateLauncher, which asks the platform for the pid and the installed
 * program, builds the script, and writes a stage record and then the script into the package's
 * folder. After that /bin/sh is started detached on the script. The script waits for the pid to
 * end, so the program still has to quit before the package is applied.
 */
#include "internal/updater/staged_installer.h"

#include "internal/base/file.h"
#include "internal/base/strings.h"
#include "internal/updater/shell_script.h"

namespace velmora::updater {

// The feed must not be null, since Check and Download call straight through it.
StagedInstallerAdapter::StagedInstallerAdapter(std::shared_ptr<FeedAdapter> feed, InstallerPlatform platform)
    : feed_(std::move(feed)), platform_(std::move(platform)) {}

base::Result<CheckResult> StagedInstallerAdapter::Check(const base::Context& ctx, const std::string& currentVersion) {
  return feed_->Check(ctx, currentVersion);
}

base::Result<std::string> StagedInstallerAdapter::Download(const base::Context& ctx, const Manifest& manifest,
                                                           const std::string& targetDir) {
  return feed_->Download(ctx, manifest, targetDir);
}

std::vector<std::string> StagedInstallerAdapter::Todo() const {
  return {
      "Publish signed Windows `.msi` or installer `.exe` payloads in the update feed",
      "Keep installer architecture aligned with the running build (amd64 vs arm64)",
      "Add silent install switches for `.exe` payloads if fully unattended updates are required",
  };
}

// The file names are fixed and the folder is the package's own: /data/u/App.AppImage leads to
// /data/u/apply-update.sh, with the stage record and the log beside it.
base::Result<std::string> StagedInstallerAdapter::WriteUpdateLauncher(const State& state) {
  std::string packagePath = base::TrimSpace(state.packagePath);
  // Tested after trimming, so a path of spaces alone also counts as empty.
  if (packagePath.empty()) return base::Error::New("staged package path is empty");
  std::string dir = base::DirName(packagePath);
  std::string scriptPath = base::JoinPath(dir, kLauncherFileName);
  std::string stagePath = base::JoinPath(dir, kStageFileName);
  std::string logPath = base::JoinPath(dir, kLauncherLogFileName);

  auto exe = platform_.installedExecutable();
  if (!exe.ok()) return base::Error::Wrap("resolve current executable: ", exe.error());
  ShellScriptInput input;
  input.pid = platform_.processId();
  input.packagePath = packagePath;
  input.packageType = PackageType(packagePath);
  input.executablePath = *exe;
  // Tarball entries land relative to the executable's folder: for /opt/v/app they go under /opt/v.
  input.installDir = base::DirName(*exe);
  input.logPath = logPath;
  input.version = base::TrimSpace(state.latestVersion);
  // Built before anything is written: an unsupported package leaves the folder as it was.
  auto script = ShellUpdateScript(input);
  if (!script.ok()) return script.error();

  // applyOnRestart and architecture are not set here and keep the defaults of UpdateStage.
  UpdateStage stage;
  stage.packagePath = packagePath;
  stage.packageType = input.packageType;
  stage.version = input.version;
  stage.pid = input.pid;
  stage.launcherPath = scriptPath;
  base::JsonStyle style;
  style.indent = 2;
  if (auto err = base::WriteFileAtomic(stagePath, base::WriteJson(base::ToJson(stage), style), 0600, 0700)) {
    return base::Error::Wrap("write windows update stage: ", err);
  }
  // If this write fails, the stage record is already on disk, but no path is returned and
  // PrepareRestart starts nothing.
  if (auto err = base::WriteFileAtomic(scriptPath, *script, 0700, 0700)) {
    return base::Error::Wrap("write windows update launcher: ", err);
  }
  return scriptPath;
}

base::Result<bool> StagedInstallerAdapter::PrepareRestart(const base::Context&, const State& state) {
  auto script = WriteUpdateLauncher(state);
  if (!script.ok()) return script.error();
  // The script is an argument to /bin/sh, so the start does not depend on its execute bit. Success
  // here covers only the launch; how applying went appears in the script's log.
  if (auto err = platform_.startDetached({"/bin/sh", *script})) return base::Error::Wrap("launch staged updater: ", err);
  return true;
}

}  // namespace velmora::updater
