/*
 * Picks the helper executable to launch, readies its log file, composes its environment and reads
 * back the end of its log. The search walks fixed lists of names, noting each candidate path
 * before testing it so that a failure can list them. The tail is gathered in blocks from the end
 * of the file: TailStart tells when enough has been read, and TailOf serves when the whole file
 * had to be.
 */
#include "internal/capture/control/helperdiscovery/discovery.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <map>
#include <optional>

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
  // A blank value counts as unset, since it is trimmed before this test.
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
      // Only a missing or non-regular candidate lets the loop go on; the first regular file
      // settles the result in one of the returns below.
      if (!base::IsRegularFile(path)) continue;
      if (!o.devCheck) return HelperCommand{path, args};
      auto checked = o.devCheck(path, wd);
      if (checked.ok()) return HelperCommand{*checked, args};
      bool inCheckout = o.inSourceCheckout && (o.inSourceCheckout(wd) || o.inSourceCheckout(path));
      // A failed check stops the search only inside a checkout. Elsewhere, or when the helper was
      // already current, the file that was found is used as it is.
      if (inCheckout && !checked.error().SameAs(ErrHelperAlreadyCurrent())) return checked.error();
      return HelperCommand{path, args};
    }
    if (o.devBuild) {
      auto built = o.devBuild(wd);
      // A failed build is not reported itself; the call falls through to the not-found error with
      // the searched paths.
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
  // Opening for append creates a missing file but leaves an existing log's content alone, and
  // shows now, before any launch, whether the path can be written.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return base::ErrnoError("open", path, errno);
  ::close(fd);
  return path;
}

namespace {

// The last lines of text as the tail shows them: trimmed, split at newlines,
// the last kTailLines joined.
std::string TailOf(const std::string& data) {
  std::string text = base::TrimSpace(data);
  if (text.empty()) return "";
  std::vector<std::string> lines = base::Split(text, "\n");
  // The size test keeps the subtraction from reaching before begin(). With 12 lines, the first 4
  // go.
  if (lines.size() > kTailLines) lines.erase(lines.begin(), lines.end() - kTailLines);
  return base::Join(lines, " | ");
}

// Where the tail's lines start in the trimmed end of a file, when that end
// already holds them all: after the kTailLines-th newline from the end, with
// text before it, so no trimming of the whole file could reach them.
std::optional<size_t> TailStart(const std::string& trimmed) {
  size_t seen = 0;
  for (size_t i = trimmed.size(); i-- > 0;) {
    // The count rises only on a newline, as the second test is skipped for other characters.
    if (trimmed[i] != '\n' || ++seen < kTailLines) continue;
    for (size_t j = 0; j < i; ++j) {
      // Had only whitespace come before this newline, trimming the whole file might remove it, so
      // more must be read first. Bytes from 0x80 up are not accepted as proof of text either.
      const auto c = static_cast<unsigned char>(trimmed[j]);
      if (c < 0x80 && std::isspace(c) == 0) return i + 1;
    }
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::string ReadHelperLogTail(const std::string& path) {
  // Read backwards from the end, a block at a time, until the block holds the
  // last lines: the log grows for as long as the program runs.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return "";
  }
  constexpr off_t kBlock = 16384;
  std::string data;
  // The size is taken once, so lines appended during the read are left out.
  off_t at = st.st_size;
  while (at > 0) {
    const off_t n = std::min(kBlock, at);
    // A 40000-byte file is read at offsets 23616, 7232 and 0, the last block being 7232 bytes
    // long.
    at -= n;
    std::string block(size_t(n), '\0');
    size_t got = 0;
    while (got < block.size()) {
      ssize_t r = ::pread(fd, block.data() + got, block.size() - got, at + off_t(got));
      if (r < 0 && errno == EINTR) continue;
      // A read of 0 bytes means that the file shrank after fstat; the tail is then given up as
      // empty.
      if (r <= 0) {
        ::close(fd);
        return "";
      }
      got += size_t(r);
    }
    // The untrimmed bytes are kept, because whitespace at the front of this block may turn out to
    // lie between lines once the block before it is added.
    data.insert(0, block);
    if (at == 0) break;
    std::string trimmed = base::TrimSpace(data);
    if (auto start = TailStart(trimmed)) {
      ::close(fd);
      return base::Join(base::Split(trimmed.substr(*start), "\n"), " | ");
    }
  }
  ::close(fd);
  return TailOf(data);
}

std::vector<std::string> HelperEnvironment(const base::Env& env, const std::vector<std::string>& extra) {
  std::vector<std::string> out;
  // Maps a variable's name to its index in out, so a replacement keeps the place of the entry it
  // replaces.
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
  // The name ends at the first '=', so "X=a=b" sets X to "a=b".
  for (const auto& entry : extra) put(entry.substr(0, entry.find('=')), entry);
  return out;
}

}  // namespace velmora::capture::helperdiscovery
