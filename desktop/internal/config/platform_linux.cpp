#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/file.h"
#include "internal/base/strings.h"
#include "internal/config/platform.h"

namespace velmora::config {

// $XDG_CONFIG_HOME when it is an absolute path (relative ones are ignored, as
// the base-directory rules ask), else ~/.config.
base::Result<std::string> UserConfigDir(const base::Env& env) {
  std::string xdg = env.Get("XDG_CONFIG_HOME");
  if (base::HasPrefix(xdg, "/")) return xdg;
  std::string home = env.Get("HOME");
  if (!home.empty()) return base::JoinPath(home, ".config");
  return base::Error::New("neither $XDG_CONFIG_HOME nor $HOME is set");
}

base::Error MakePrivateDir(const std::string& path) {
  if (auto err = base::MakeDirs(path, 0700)) return err;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return base::ErrnoError("stat", path, errno);
  // A folder someone else owns is left as it is: changing it would fail anyway.
  if ((st.st_mode & 077) == 0 || st.st_uid != ::geteuid()) return {};
  if (::chmod(path.c_str(), st.st_mode & 07700) != 0) return base::ErrnoError("chmod", path, errno);
  return {};
}

// There are no uninstall entries here: packages are not registered anywhere
// the program could read back.
InstalledMetadata ReadInstalledMetadata(const std::string&) { return {}; }

}  // namespace velmora::config
