#include <unistd.h>

#include "internal/base/env.h"
#include "internal/base/file.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"
#include "internal/updater/staged_installer.h"

namespace velmora::updater {

InstallerPlatform SystemInstallerPlatform() {
  InstallerPlatform p;
  p.processId = [] { return static_cast<int64_t>(::getpid()); };
  p.installedExecutable = []() -> base::Result<std::string> {
    // Inside an AppImage the executable is on a temporary mount; the file to
    // replace is the one the AppImage runtime names.
    std::string appImage = base::TrimSpace(base::ProcessEnv().Get("APPIMAGE"));
    if (!appImage.empty()) return appImage;
    return base::ExecutablePath();
  };
  p.startDetached = [](const std::vector<std::string>& argv) -> base::Error {
    // setsid -f forks the command into a session of its own and returns at
    // once, so the installer outlives this process and its process group.
    std::vector<std::string> full = {"setsid", "-f"};
    full.insert(full.end(), argv.begin(), argv.end());
    auto status = base::RunToExit(full);
    if (!status.ok()) return status.error();
    if (*status != 0) return base::Error::New("setsid exited with status " + std::to_string(*status));
    return base::Error();
  };
  return p;
}

}  // namespace velmora::updater
