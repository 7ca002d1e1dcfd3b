#include "internal/capture/control/helperdiscovery/discovery.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <map>

#include "internal/base/file.h"
#include "internal/base/strings.h"

namespace velmora::capture::helperdiscovery {

const std::vector<std::string>& HelperCandidateNames() {
  static const std::vector<std::string> names = {"VelmoraCaptureHelper.exe", "capturehelper.exe", "capture-helper.exe",
                                                 "VelmoraCaptureHelper",     "capturehelper",     "capture-helper"};
  return names;
}

const std::vector<std::string>& BuildFolderCandidateNames() {
  static const std::vector<std::string> names = {"VelmoraCaptureHelper.exe", "capturehelper.exe", "VelmoraCaptureHelper",
                                                 "capturehelper"};
  return names;
}

const base::Error& ErrHelperAlreadyCurrent() {
  static const base::Error err = base::Error::New("helper binary is already current");
  return err;
}

base::Result<HelperCommand> ResolveWindowsCaptureHelperCommand(const std::string& desktopExe,
                                                               const SearchOptions& o) {
  const base::Env& env = o.env ? *o.env : base::ProcessEnv();
  const std::vector<std::string> args = {kHelperSwitch, kHelperTransportNativePublisher};
  std::string override = base::TrimSpace(env.Get(kHelperExeEnv));
  if (!override.empty()) return HelperCommand{override, args};

  std::vector<std::string> searched;
  std::string exeDir = base::DirName(desktopExe);
  for (const auto& name : HelperCandidateNames()) {
    std::string path = base::JoinPath(exeDir, name);
    searched.push_back(path);
    if (base::IsRegularFile(path)) return HelperCommand{path, args};
  }

  // The working folder may hold anything: only a developer build looks there.
  if (o.trustWorkingDir) {
    std::string wd = o.workingDir;
    if (wd.empty()) {
      auto got = base::WorkingDir();
      if (got.ok()) wd = *got;
    }
    std::vector<std::string> candidates;
    for (const auto& name : HelperCandidateNames()) candidates.push_back(base::JoinPath(wd, name));
    for (const auto& name : BuildFolderCandidateNames()) {
      candidates.push_back(base::JoinPath(base::JoinPath(base::JoinPath(wd, "build"), "bin"), name));
    }
    for (const auto& path : candidates) {
      searched.push_back(path);
      if (!base::IsRegularFile(path)) continue;
      if (!o.devCheck) return HelperCommand{path, args};
      auto checked = o.devCheck(path, wd);
      if (checked.ok()) return HelperCommand{*checked, args};
      bool inCheckout = o.inSourceCheckout && (o.inSourceCheckout(wd) || o.inSourceCheckout(path));
      if (inCheckout && !checked.error().SameAs(ErrHelperAlreadyCurrent())) return checked.error();
      return HelperCommand{path, args};
    }
    if (o.devBuild) {
      auto built = o.devBuild(wd);
      if (built.ok()) return HelperCommand{*built, args};
    }
  }
  return base::Error::New("standalone Windows capture helper executable was not found; searched: " +
                          base::Join(searched, "; "));
}

base::Result<std::string> ResolveHelperLogPath(const base::Env& env) {
  std::string path = base::TrimSpace(env.Get(kHelperLogEnv));
  if (path.empty()) return std::string();
  if (auto err = base::MakeDirs(base::DirName(path), 0755)) return err;
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return base::ErrnoError("open", path, errno);
  ::close(fd);
  return path;
}

std::string ReadHelperLogTail(const std::string& path) {
  auto data = base::ReadFile(path);
  if (!data.ok()) return "";
  std::string text = base::TrimSpace(*data);
  if (text.empty()) return "";
  std::vector<std::string> lines = base::Split(text, "\n");
  if (lines.size() > kTailLines) lines.erase(lines.begin(), lines.end() - kTailLines);
  return base::Join(lines, " | ");
}

std::vector<std::string> HelperEnvironment(const base::Env& env, const std::vector<std::string>& extra) {
  std::vector<std::string> out;
  std::map<std::string, size_t> at;
  auto put = [&](std::string name, std::string entry) {
    auto it = at.find(name);
    if (it != at.end()) {
      out[it->second] = std::move(entry);
    } else {
      at.emplace(std::move(name), out.size());
      out.push_back(std::move(entry));
    }
  };
  for (const auto& name : env.Names()) {
    auto value = env.Lookup(name);
    if (value) put(name, name + "=" + *value);
  }
  for (const auto& entry : extra) put(entry.substr(0, entry.find('=')), entry);
  return out;
}

}  // namespace velmora::capture::helperdiscovery
