/*
 * Reports, reads and writes files through Linux system calls and does the path arithmetic they
 * need. Failures go through ErrnoError, which puts the operation and path before the cause. Both
 * writers share WriteAll. WriteFileAtomic first has MakeDirs build the parent folder, then fills a
 * temporary file and renames it into place. The path functions work on text alone, with CleanPath
 * as their common base, except that AbsolutePath asks the system for the working folder.
 */
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "internal/base/file.h"
#include "internal/base/strings.h"

namespace velmora::base {

const Error& ErrNotExist() {
  static const Error err = Error::New("no such file or directory");
  return err;
}

Error ErrnoError(std::string_view op, std::string_view path, int err) {
  std::string prefix = std::string(op) + " " + std::string(path) + ": ";
  // A missing file wraps the shared error instead of copying its text, so callers can recognise
  // the cause under any prefix.
  if (err == ENOENT) return Error::Wrap(prefix, ErrNotExist());
  return Error::New(prefix + std::strerror(err));
}

// stat follows symbolic links, so a link to nothing counts as absent, as does a path that cannot
// be examined.
bool PathExists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

bool IsRegularFile(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool IsDirectory(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Recurses towards the root until a folder exists, then creates the rest on the way back. For
// "a/b" with neither present, "." ends the recursion, then "a" and "a/b" are made.
Error MakeDirs(const std::string& path, mode_t mode) {
  if (path.empty()) return Error();
  if (IsDirectory(path)) return Error();
  std::string parent = DirName(path);
  if (parent != path && !parent.empty()) {
    if (auto err = MakeDirs(parent, mode)) return err;
  }
  // EEXIST is let through because another process may have created the folder meanwhile; the check
  // below still refuses a plain file of that name.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return ErrnoError("mkdir", path, errno);
  if (!IsDirectory(path)) return Error::New("mkdir " + path + ": not a directory");
  return Error();
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ErrnoError("open", path, errno);
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // close may overwrite errno, so the cause is saved first.
      int e = errno;
      ::close(fd);
      return ErrnoError("read", path, e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

namespace {
// write may accept just part of the data, so the loop resumes at off until all is taken; an
// interrupted call is repeated.
Error WriteAll(int fd, std::string_view data, const std::string& path) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("write", path, errno);
    }
    off += static_cast<size_t>(n);
  }
  return Error();
}
}  // namespace

Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t fileMode, mode_t dirMode) {
  std::string dir = DirName(path);
  if (auto err = MakeDirs(dir, dirMode)) return err;
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string tmp = path + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(rng() % 1000000000);
  // O_EXCL fails if the name is taken, so another writer's temporary file is never reused.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, fileMode);
  if (fd < 0) return ErrnoError("open", tmp, errno);
  ::fchmod(fd, fileMode);  // the umask must not widen or narrow the mode asked for
  Error err = WriteAll(fd, data, tmp);
  // The content must reach the disk before the rename, or a crash could leave the new name on
  // incomplete data.
  if (!err && ::fsync(fd) != 0) err = ErrnoError("sync", tmp, errno);
  if (::close(fd) != 0 && !err) err = ErrnoError("close", tmp, errno);
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) err = ErrnoError("rename", path, errno);
  if (err) {
    ::unlink(tmp.c_str());
    return err;
  }
  // Syncing the folder makes the rename itself durable. It is best effort: the new content is
  // already in place.
  int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return Error();
}

Error AppendFile(const std::string& path, std::string_view data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, mode);
  if (fd < 0) return ErrnoError("open", path, errno);
  Error err = WriteAll(fd, data, path);
  ::close(fd);
  return err;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  // An absolute second path replaces the first: "a" and "/b" give "/b".
  if (b.front() == '/') return std::string(b);
  std::string out(a);
  if (out.back() != '/') out += '/';
  out += b;
  return out;
}

std::string DirName(std::string_view path) {
  std::string p = CleanPath(path);
  auto pos = p.rfind('/');
  if (pos == std::string::npos) return ".";
  if (pos == 0) return "/";
  return p.substr(0, pos);
}

std::string BaseName(std::string_view path) {
  std::string p = CleanPath(path);
  auto pos = p.rfind('/');
  return pos == std::string::npos ? p : p.substr(pos + 1);
}

// Works on text without looking at links: "a/./b/../c" becomes "a/c", and "a/.." becomes ".".
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool abs = path.front() == '/';
  std::vector<std::string> parts;
  for (auto& part : Split(path, "/")) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!abs) {
        // A relative path keeps leading ".." parts, while "/../x" becomes "/x" because the root
        // has no parent.
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = (abs ? "/" : "") + Join(parts, "/");
  return out.empty() ? "." : out;
}

Result<std::string> WorkingDir() {
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return ErrnoError("getwd", "", errno);
  return std::string(buf);
}

std::string AbsolutePath(std::string_view path) {
  if (!path.empty() && path.front() == '/') return CleanPath(path);
  auto wd = WorkingDir();
  return CleanPath(JoinPath(wd.ok() ? *wd : "/", path));
}

Result<std::string> ExecutablePath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ErrnoError("readlink", "/proc/self/exe", errno);
  // readlink writes no terminating zero, so the length must come from n.
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace velmora::base
