/*
 * Picks the uninstall entry that belongs to the running executable by comparing paths as text,
 * without touching the disk. Both the executable path and each install location go through the
 * same normalisation, so case, separator style and trailing separators don't affect the
 * comparison. The first acceptable entry wins, so the caller's order is the priority.
 */
#include "internal/config/installed.h"

#include "internal/base/file.h"
#include "internal/base/strings.h"

namespace velmora::config {
namespace {

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// Length of the volume part of a Windows path: "C:" or "\\server\share".
size_t VolumeLength(std::string_view path) {
  if (path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z'))) {
    return 2;
  }
  // \\server\share\app gives 14, the length of \\server\share. A server with no separator after it
  // falls through to 0.
  if (path.size() >= 3 && IsSeparator(path[0]) && IsSeparator(path[1]) && !IsSeparator(path[2])) {
    size_t i = 2;
    while (i < path.size() && !IsSeparator(path[i])) ++i;  // server
    if (i < path.size()) {
      ++i;
      while (i < path.size() && !IsSeparator(path[i])) ++i;  // share
      return i;
    }
  }
  return 0;
}

std::string WithSeparator(std::string_view path, char from, char to) {
  std::string out(path);
  for (char& c : out) {
    if (c == from) c = to;
  }
  return out;
}

// Lexical cleaning of a Windows path: "\" separators, no empty, "." or ".."
// elements below the volume ("C:" or "\\server\share").
std::string CleanWindowsPath(std::string_view path) {
  size_t volLen = VolumeLength(path);
  std::string volume = WithSeparator(path.substr(0, volLen), '/', '\\');
  std::string_view rest = path.substr(volLen);
  if (rest.empty()) return volume;
  // The path is flipped to "/" for CleanPath and back afterwards. The volume stays out of it, so
  // ".." can't consume the drive or share: C:/Apps/../Tool becomes C:\Tool.
  return volume + WithSeparator(base::CleanPath(WithSeparator(rest, '\\', '/')), '/', '\\');
}

}  // namespace

std::string NormalizeWindowsPath(std::string_view path) {
  std::string trimmed = base::TrimSpace(path);
  if (trimmed.empty()) return "";
  std::string cleaned = CleanWindowsPath(trimmed);
  while (!cleaned.empty() && IsSeparator(cleaned.back())) cleaned.pop_back();
  return base::ToLower(cleaned);
}

InstalledMetadata MatchInstalledMetadata(std::span<const UninstallEntry> entries, const std::string& execPath) {
  std::string exe = NormalizeWindowsPath(execPath);
  for (const UninstallEntry& entry : entries) {
    if (!entry.opened || !entry.displayVersion) continue;
    std::string location = NormalizeWindowsPath(entry.installLocation);
    // The path test applies only when both sides are known; an entry without an install location
    // is accepted on its version alone.
    if (!location.empty() && !exe.empty() && !base::HasPrefix(exe, location)) continue;
    return InstalledMetadata{base::TrimSpace(*entry.displayVersion), location, true};
  }
  return {};
}

}  // namespace velmora::config
