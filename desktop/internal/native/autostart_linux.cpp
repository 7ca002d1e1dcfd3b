/*
 * Start at sign-in is turned on, off and checked through one desktop entry file, which is the only
 * lasting state: nothing is cached between calls and no call needs an earlier one. The public
 * methods do the logging and hand over to their lower-case counterparts, which get the file's
 * place from EntryPath. Enabling writes the text built by AutoStartEntry, with the command escaped
 * by QuoteDesktopExecArg; checking reads the same file back through EntryValue.
 */
#include <cerrno>
#include <unistd.h>

#include "internal/base/file.h"
#include "internal/base/strings.h"
#include "internal/config/platform.h"
#include "internal/native/autostart.h"

namespace velmora::native {

namespace {

// Characters that make the Exec rules require a quoted argument.
bool IsReserved(char c) {
  // "%" is not in the list because it is doubled with or without quotes: "/opt/50%/app" becomes
  // "/opt/50%%/app" and stays unquoted.
  switch (c) {
    case ' ': case '\t': case '\n': case '"': case '\'': case '\\': case '>': case '<': case '~': case '|':
    case '&': case ';': case '$': case '*': case '?': case '#': case '(': case ')': case '`':
      return true;
    default:
      return false;
  }
}

// The value of key in the [Desktop Entry] group, string escapes undone only
// far enough to tell blank from not blank.
std::string EntryValue(const std::string& text, std::string_view key) {
  // The first matching key wins, and an empty result stands for a missing key as well as a blank
  // one.
  bool inMain = false;
  for (const auto& raw : base::Split(text, "\n")) {
    std::string line = base::TrimSpace(raw);
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      // Any other group header switches matching off again, so an Exec key in a later group is not
      // taken for the entry's own.
      inMain = line == "[Desktop Entry]";
      continue;
    }
    if (!inMain) continue;
    // Only the first "=" divides the line, so "Exec=/a --x=1" gives "/a --x=1".
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    if (base::TrimSpace(std::string_view(line).substr(0, eq)) == key) return base::TrimSpace(line.substr(eq + 1));
  }
  return "";
}

}  // namespace

std::string QuoteDesktopExecArg(std::string_view input) {
  std::string arg = base::TrimSpace(input);
  std::string quoted;
  bool needsQuotes = arg.empty();
  for (char c : arg) needsQuotes = needsQuotes || IsReserved(c);
  if (needsQuotes) quoted.push_back('"');
  for (char c : arg) {
    if (c == '%') {
      quoted += "%%";
      continue;
    }
    if (needsQuotes && (c == '"' || c == '`' || c == '$' || c == '\\')) quoted.push_back('\\');
    quoted.push_back(c);
  }
  if (needsQuotes) quoted.push_back('"');
  // The file's string escapes apply on top of the quoting.
  std::string out;
  // This pass must come second, as it also doubles the backslashes the quoting added: a single
  // backslash in the argument is two after quoting and four in the file, and "$" ends up behind
  // two.
  for (char c : quoted) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string AutoStartEntry(const std::string& execPath) {
  // The path goes in as one argument, so a space in it does not split the command.
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Version=1.0\n"
         "Name=Velmora\n"
         "Comment=Velmora Desktop\n"
         "Exec=" + QuoteDesktopExecArg(execPath) + "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

AutoStartManager::AutoStartManager(config::RuntimeConfig cfg, std::shared_ptr<logging::Logger> logger,
                                   const base::Env& env)
    : cfg_(std::move(cfg)), logger_(std::move(logger)), env_(env) {}

base::Result<std::string> AutoStartManager::EntryPath() const {
  auto dir = config::UserConfigDir(env_);
  if (!dir.ok()) return dir.error();
  return base::JoinPath(base::JoinPath(*dir, "autostart"), kAutoStartEntryName);
}

bool AutoStartManager::IsEnabled() {
  auto enabled = isEnabled();
  if (!enabled.ok()) {
    // The logger may be null; the check then fails silently, still as false.
    if (logger_) logger_->Warn("autostart check failed", {"error", enabled.error()});
    return false;
  }
  return *enabled;
}

base::Error AutoStartManager::Enable() {
  if (logger_) logger_->Info("enable launch on startup");
  return enable();
}

base::Error AutoStartManager::Disable() {
  if (logger_) logger_->Info("disable launch on startup");
  return disable();
}

base::Error AutoStartManager::enable() {
  auto path = EntryPath();
  if (!path.ok()) return base::Error::Wrap("open autostart registry key: ", path.error());
  const std::string dir = base::DirName(*path);
  if (auto err = base::MakeDirs(dir, 0700)) return base::Error::Wrap("open autostart registry key: ", err);
  // A folder that cannot be written is reported by its own path, before the entry is attempted.
  if (::access(dir.c_str(), W_OK) != 0) {
    return base::Error::Wrap("open autostart registry key: ", base::ErrnoError("open", dir, errno));
  }
  // Desktop entries are read by the session, not secrets: the usual 0644.
  if (auto err = base::WriteFileAtomic(*path, AutoStartEntry(cfg_.execPath), 0644, 0700)) {
    return base::Error::Wrap("open autostart registry key: ", err);
  }
  return {};
}

base::Error AutoStartManager::disable() {
  auto path = EntryPath();
  if (!path.ok()) return base::Error::Wrap("open autostart registry key: ", path.error());
  // A missing entry or folder already means off, so disabling twice succeeds.
  if (::unlink(path->c_str()) != 0 && errno != ENOENT && errno != ENOTDIR) {
    return base::Error::Wrap("delete autostart registry value: ", base::ErrnoError("remove", *path, errno));
  }
  return {};
}

base::Result<bool> AutoStartManager::isEnabled() {
  auto path = EntryPath();
  if (!path.ok()) return base::Error::Wrap("open autostart registry key: ", path.error());
  // A folder in the entry's place is an error rather than plain "off", so IsEnabled logs it before
  // returning false.
  if (base::IsDirectory(*path)) {
    return base::Error::Wrap("read autostart registry value: ", base::Error::New(*path + " is a folder"));
  }
  auto text = base::ReadFile(*path);
  if (!text.ok()) {
    // No entry is the normal off state and must not reach the warning in IsEnabled.
    if (text.error().Is(base::ErrNotExist())) return false;
    return base::Error::Wrap("read autostart registry value: ", text.error());
  }
  // An entry the desktop hid counts as off, as the session skips it.
  if (base::EqualFold(EntryValue(*text, "Hidden"), "true")) return false;
  // This tells only that some command is present, not which one.
  return !EntryValue(*text, "Exec").empty();
}

}  // namespace velmora::native
