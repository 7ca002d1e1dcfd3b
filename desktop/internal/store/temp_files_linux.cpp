/*
 * Scans the target's folder, reads the writer's process id out of each name that fits the
 * temporary pattern, and deletes the regular files whose writer has gone.
 */
#include "internal/store/temp_files.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string_view>

#include "internal/base/file.h"

namespace velmora::store {
namespace {

// Capped at 18 digits because any such number fits a 64-bit long, so std::stol in WriterOf cannot
// overflow.
bool AllDigits(std::string_view s) {
  if (s.empty() || s.size() > 18) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The writer's process id from "<name>.tmp-<pid>-<n>", or 0 for other names.
long WriterOf(std::string_view file, std::string_view prefix) {
  if (file.substr(0, prefix.size()) != prefix) return 0;
  std::string_view rest = file.substr(prefix.size());
  auto dash = rest.find('-');
  if (dash == std::string_view::npos || !AllDigits(rest.substr(0, dash)) || !AllDigits(rest.substr(dash + 1))) return 0;
  return std::stol(std::string(rest.substr(0, dash)));
}

// Signal 0 delivers nothing and only tests for existence; EPERM means the process exists but
// belongs to another user, so its file stays.
bool Running(long pid) { return pid == ::getpid() || ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM; }

}  // namespace

void RemoveStaleTempFiles(const std::string& path) {
  const std::string prefix = base::BaseName(path) + ".tmp-";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(base::DirName(path), ec)) {
    const std::string name = entry.path().filename().string();
    long pid = WriterOf(name, prefix);
    if (pid <= 0 || Running(pid)) continue;
    if (!entry.is_regular_file(ec)) continue;
    std::filesystem::remove(entry.path(), ec);
  }
}

}  // namespace velmora::store
