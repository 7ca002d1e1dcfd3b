/*
 * Loading runs in two passes over one folder list, and the second pass picks its file names from
 * the environment as the first left it. Each pass turns folders into candidate paths, drops
 * duplicates and missing files, and parses the rest line by line into the shared base::Env. Names
 * set when a pass begins are protected throughout it, while files within the pass may overwrite
 * each other. The first error ends loading, and variables set before it stay set.
 */
#include "internal/config/dotenv.h"

#include <cerrno>
#include <cstdio>
#include <fmt/format.h>

#include "internal/base/file.h"
#include "internal/base/strings.h"

namespace velmora::config {
namespace {

// Lines of this length or more are refused rather than read in part.
constexpr size_t kMaxLineLength = 64 * 1024;

// The file's bytes; open and read failures keep their own wording.
base::Result<std::string> ReadEnvFile(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return base::Error::Wrap("open env file " + path + ": ", base::ErrnoError("open", path, errno));
  std::string data;
  char buf[65536];
  while (true) {
    size_t n = std::fread(buf, 1, sizeof buf, file);
    data.append(buf, n);
    // A short read means end of file or an error, told apart by ferror below. A file of exactly
    // 65536 bytes takes a second read that returns 0.
    if (n < sizeof buf) break;
  }
  // errno is saved before fclose, which may overwrite it.
  int readErrno = std::ferror(file) ? errno : 0;
  std::fclose(file);
  if (readErrno != 0) {
    return base::Error::Wrap("scan env file " + path + ": ", base::ErrnoError("read", path, readErrno));
  }
  return data;
}

std::vector<std::string> UniqueExistingPaths(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const std::string& path : paths) {
    if (base::TrimSpace(path).empty()) continue;
    std::string absolute = base::AbsolutePath(path);
    // A repeated path keeps its first position, which matters because later files win.
    if (!seen.insert(absolute).second) continue;
    if (!base::PathExists(absolute) || base::IsDirectory(absolute)) continue;
    out.push_back(absolute);
  }
  return out;
}

// Order sets precedence: folders a and b give a/.env, a/.env.local, b/.env, b/.env.local, so
// ".local" beats its plain file and b beats a.
std::vector<std::string> FilesIn(const std::vector<std::string>& folders, const std::string& name) {
  std::vector<std::string> out;
  for (const std::string& folder : folders) {
    out.push_back(base::JoinPath(folder, name));
    out.push_back(base::JoinPath(folder, name + ".local"));
  }
  return out;
}

}  // namespace

std::vector<std::string> DesktopEnvFolders(const LoadOptions& options) {
  std::vector<std::string> folders;
  auto addWithDesktop = [&](const std::string& folder) {
    folders.push_back(folder);
    folders.push_back(base::JoinPath(folder, "desktop"));
  };
  std::string sourceTree = base::TrimSpace(options.sourceTree);
  bool trustedWorkingDir = options.trustWorkingDir && options.workingDir.ok() && !options.workingDir->empty();
  if (!sourceTree.empty()) {
    addWithDesktop(sourceTree);
  } else if (trustedWorkingDir) {
    addWithDesktop(*options.workingDir);  // stands in for an unrecorded source tree
  }
  if (trustedWorkingDir) addWithDesktop(*options.workingDir);
  // These come last, so their files win within a pass. /opt/app/bin/program adds /opt/app/bin,
  // then /opt/app.
  if (options.executablePath.ok()) {
    std::string execDir = base::DirName(*options.executablePath);
    folders.push_back(execDir);
    folders.push_back(base::DirName(execDir));
  }
  return folders;
}

base::Error LoadDesktopEnv(const LoadOptions& options) {
  std::vector<std::string> folders = DesktopEnvFolders(options);
  if (auto err = LoadDotEnvFiles(FilesIn(folders, ".env"), options.env)) return err;
  // The first pass may have chosen the environment.
  std::string name(EnvironmentName(EffectiveEnvironment(options.env, options.build)));
  // Names set by the first pass now count as present, so a value from ".env" is kept over one from
  // ".env.production".
  return LoadDotEnvFiles(FilesIn(folders, ".env." + name), options.env);
}

base::Error LoadDotEnvFiles(const std::vector<std::string>& paths, base::Env& env) {
  // The snapshot is taken once, before any file is read. Refreshing it per file would stop later
  // files from overriding earlier ones.
  std::vector<std::string> names = env.Names();
  std::set<std::string> present(names.begin(), names.end());
  for (const std::string& path : UniqueExistingPaths(paths)) {
    if (auto err = LoadDotEnvFile(path, env, present)) return err;
  }
  return {};
}

base::Error LoadDotEnvFile(const std::string& path, base::Env& env, const std::set<std::string>& present) {
  auto data = ReadEnvFile(path);
  if (!data.ok()) return data.error();
  std::string_view rest = *data;
  int lineNo = 0;
  while (!rest.empty()) {
    size_t newline = rest.find('\n');
    // Without a final newline, find gives npos and substr takes the whole remainder, so the last
    // line is still read.
    std::string_view raw = rest.substr(0, newline);
    rest = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
    if (raw.size() >= kMaxLineLength) return base::Error::New("scan env file " + path + ": token too long");
    ++lineNo;
    std::string line = base::TrimSpace(raw);
    if (line.empty() || base::HasPrefix(line, "#")) continue;
    if (base::HasPrefix(line, "export ")) line = base::TrimSpace(std::string_view(line).substr(7));
    // The first "=" splits the line: A=b=c gives key A and value b=c.
    size_t eq = line.find('=');
    if (eq == std::string::npos) {
      return base::Error::New(fmt::format("parse env file {}:{}: expected KEY=VALUE", path, lineNo));
    }
    std::string key = base::TrimSpace(std::string_view(line).substr(0, eq));
    std::string value = base::TrimSpace(std::string_view(line).substr(eq + 1));
    if (key.empty()) return base::Error::New(fmt::format("parse env file {}:{}: empty key", path, lineNo));
    if (present.count(key)) continue;
    // One matching outer pair is removed after trimming, so spaces inside quotes survive. The size
    // check keeps a lone quote from matching itself as both ends.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    if (auto err = env.Set(key, value)) {
      return base::Error::Wrap(fmt::format("set env {} from {}:{}: ", key, path, lineNo), err);
    }
  }
  return {};
}

}  // namespace velmora::config
