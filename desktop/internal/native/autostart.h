// Start at sign-in: an XDG autostart entry for the running executable in the
// user's configuration folder ("autostart/Velmora.desktop").
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/env.h"
#include "internal/base/error.h"
#include "internal/config/config.h"
#include "internal/logging/logger.h"

namespace velmora::native {

inline constexpr const char* kAutoStartEntryName = "Velmora.desktop";

// One argument of a desktop entry's Exec line, written as the file holds it:
// quoted when it has reserved characters (with ", `, $ and \ escaped inside),
// "%" doubled, then the string escapes of the file (\\, \n, \t, \r). Trimmed
// first; an empty argument gives two double quotes.
std::string QuoteDesktopExecArg(std::string_view arg);

// The whole entry that starts execPath at sign-in.
std::string AutoStartEntry(const std::string& execPath);

class AutoStartManager {
 public:
  // cfg: only execPath is used. env: where the user's configuration folder is
  // looked up (XDG_CONFIG_HOME, else HOME/.config).
  AutoStartManager(config::RuntimeConfig cfg, std::shared_ptr<logging::Logger> logger,
                   const base::Env& env = base::ProcessEnv());

  // Whether the entry exists with a command; a failure is logged and read as false.
  bool IsEnabled();
  [[nodiscard]] base::Error Enable();
  [[nodiscard]] base::Error Disable();

  // The entry's full path (may fail when no configuration folder is known).
  base::Result<std::string> EntryPath() const;

 private:
  base::Result<bool> isEnabled();
  base::Error enable();
  base::Error disable();

  config::RuntimeConfig cfg_;
  std::shared_ptr<logging::Logger> logger_;
  const base::Env& env_;
};

}  // namespace velmora::native
