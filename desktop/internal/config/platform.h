// The configuration's platform layer: where per-user settings live and what
// the installed program's uninstall entry says.
#pragma once

#include <string>

#include "internal/base/env.h"
#include "internal/base/error.h"
#include "internal/config/installed.h"

namespace velmora::config {

// The per-user configuration folder.
base::Result<std::string> UserConfigDir(const base::Env& env);

// Creates path and its missing parents (mode 0700), then takes group and
// other access away from path when it is looser and belongs to this user.
// Only the program's own folders come here; parents keep their modes.
base::Error MakePrivateDir(const std::string& path);

// The uninstall entry of the installed program the executable belongs to.
InstalledMetadata ReadInstalledMetadata(const std::string& execPath);

}  // namespace velmora::config
