// The staged installer on Linux: a POSIX shell script that waits for the
// program to exit, applies the package (an AppImage replaced in place, or a
// tar.gz whose entries replace the same files in the install folder), logs
// each step and starts the program again. Only text is produced here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace velmora::updater {

// The text in single quotes for a POSIX shell ("'" written as '\'').
std::string QuoteShell(std::string_view text);

// The package's type from its file name, lower-cased with its dot: ".tar.gz"
// for a gzip tarball, else from the last dot of the name (empty without one).
std::string PackageType(std::string_view packagePath);

struct ShellScriptInput {
  int64_t pid = 0;               // the program's process, waited for
  std::string packagePath;
  std::string packageType;       // ".appimage", ".tar.gz" or ".tgz"
  std::string executablePath;    // the installed program, started again at the end
  std::string installDir;        // a tarball's entries replace their files here
  std::string logPath;
  std::string version;
};

// The whole "apply-update.sh". Fails with "unsupported windows update package
// type %q" for other types, and when a text holds a newline or a NUL.
base::Result<std::string> ShellUpdateScript(const ShellScriptInput& input);

}  // namespace velmora::updater
