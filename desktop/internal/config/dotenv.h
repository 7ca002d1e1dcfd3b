// Optional .env files that fill the process environment before the
// configuration is resolved. A file never replaces a variable that was
// already set when its pass began.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "internal/base/env.h"
#include "internal/base/error.h"
#include "internal/config/config.h"

namespace velmora::config {

// Both passes: ".env" and ".env.local", then ".env.<environment>" and
// ".env.<environment>.local", in the folders of DesktopEnvFolders.
base::Error LoadDesktopEnv(const LoadOptions& options);

// The source tree and its "desktop" folder, the working folder and its
// "desktop" folder (when trusted), the executable's folder and its parent.
std::vector<std::string> DesktopEnvFolders(const LoadOptions& options);

// One pass over the files at paths (missing ones skipped, later ones winning).
base::Error LoadDotEnvFiles(const std::vector<std::string>& paths, base::Env& env);

// Reads one file; names in present are left alone.
base::Error LoadDotEnvFile(const std::string& path, base::Env& env, const std::set<std::string>& present);

}  // namespace velmora::config
