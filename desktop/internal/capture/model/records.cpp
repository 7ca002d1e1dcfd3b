/*
 * Normalizes the free-text encoder modes and source kinds, ignoring case and surrounding blanks.
 */
#include "internal/capture/model/records.h"

#include "internal/base/strings.h"

namespace velmora::capture {

std::string NormalizeWindowsVideoEncoderMode(std::string_view mode) {
  std::string m = base::ToLower(base::TrimSpace(mode));
  if (m == "nvenc" || m == "software") return m;
  return "auto";
}

std::string ResolveWindowsVideoEncoderMode(std::string_view mode, const base::Env& env) {
  std::string m = base::TrimSpace(mode);
  // Only a blank mode reaches the environment: "x264" is not blank, so it becomes "auto" whatever
  // the variable says.
  if (!m.empty()) return NormalizeWindowsVideoEncoderMode(m);
  return NormalizeWindowsVideoEncoderMode(env.Get(kVideoEncoderModeEnv));
}

bool SupportsWindowsSourceKind(std::string_view kind) {
  std::string k = base::ToLower(base::TrimSpace(kind));
  return k == "screen" || k == "window" || k == "display" || k == "application";
}

std::string NormalizeWindowsSourceKind(std::string_view kind) {
  std::string k = base::ToLower(base::TrimSpace(kind));
  if (k == "window") return "application";
  if (k == "display") return "screen";
  // Unknown kinds pass through, so " Tab " gives "tab"; SupportsWindowsSourceKind is what rejects
  // them.
  return k;
}

}  // namespace velmora::capture
