// The installed program's uninstall entry: which entries are read and how one
// is matched against the running executable. The reading itself is platform
// code (platform.h); the matching is pure so every platform shares it.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velmora::config {

struct InstalledMetadata {
  std::string version;          // trimmed "DisplayVersion"
  std::string installLocation;  // normalised "InstallLocation"
  bool found = false;
};

// Per-user uninstall keys, tried in this order.
inline constexpr std::array<const char*, 2> kUninstallKeys = {
    "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Velmora",
    "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Velmora Desktop",
};

// What one uninstall key held when it was read.
struct UninstallEntry {
  bool opened = false;
  std::optional<std::string> displayVersion;
  std::string installLocation;
};

// Trimmed, cleaned with "\" separators, trailing "\" and "/" removed and
// lower-cased; empty stays empty.
std::string NormalizeWindowsPath(std::string_view path);

// The first entry (in kUninstallKeys order) that opened, has a version and,
// when both paths are known, whose install location the executable lies in.
InstalledMetadata MatchInstalledMetadata(std::span<const UninstallEntry> entries, const std::string& execPath);

}  // namespace velmora::config
