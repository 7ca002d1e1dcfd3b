// The Windows layer's staged installer: a PowerShell script with a small
// progress window that waits for the program to exit, installs the package
// silently and offers to start the new version. Only text is produced here,
// so the generator is testable anywhere.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace velmora::updater {

// Doubles every single quote, the typographic ones PowerShell also treats as
// quotes included, so the text can sit inside '...'.
std::string EscapePowerShellSingleQuoted(std::string_view text);

// The install command for a package type (".exe", ".msi", ".appx", ".msix");
// other types fail with "unsupported windows update package type %q".
base::Result<std::string> WindowsUpdateCommand(const std::string& packagePath, const std::string& extension,
                                               const std::string& installDir);

struct WindowsScriptInput {
  int64_t pid = 0;
  std::string packagePath;
  std::string packageType;
  std::string executablePath;
  std::string logPath;
  std::string version;
  std::string installCommand;  // as built by WindowsUpdateCommand
};

// The whole "apply-update.ps1".
std::string WindowsUpdateScript(const WindowsScriptInput& input);

}  // namespace velmora::updater
