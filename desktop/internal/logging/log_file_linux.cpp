#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/base/file.h"
#include "internal/logging/log_file.h"

namespace velmora::logging {
namespace {

base::Result<int> OpenForAppend(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return base::ErrnoError("open", path, errno);
  struct stat st {};
  if (::fstat(fd, &st) == 0 && (st.st_mode & 077) != 0 && st.st_uid == ::geteuid()) ::fchmod(fd, st.st_mode & 07700);
  return fd;
}

class PosixLogFile : public LogFile {
 public:
  PosixLogFile(std::string path, int fd, Rotation rotation) : path_(std::move(path)), fd_(fd), rotation_(rotation) {}
  ~PosixLogFile() override {
    if (fd_ >= 0) ::close(fd_);
  }

  base::Error Append(std::string_view data) override {
    if (fd_ < 0) return base::Error::New("write " + path_ + ": file already closed");
    if (rotation_.maxBytes > 0) RotateWhenFull();
    size_t off = 0;
    while (off < data.size()) {
      ssize_t n = ::write(fd_, data.data() + off, data.size() - off);
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::ErrnoError("write", path_, errno);
      }
      off += static_cast<size_t>(n);
    }
    return base::Error();
  }

  base::Error Close() override {
    if (fd_ < 0) return base::Error::New("close " + path_ + ": file already closed");
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return base::ErrnoError("close", path_, errno);
    return base::Error();
  }

 private:
  // The size is read from the file itself, so lines of other processes on the
  // same file count too. Whoever finds it full first moves it aside under a
  // lock on the full file; the others then find a new file at the path and
  // only reopen. Failures leave the current file in use: a log that cannot
  // rotate still logs.
  void RotateWhenFull() {
    struct stat st {};
    if (::fstat(fd_, &st) != 0 || st.st_size < rotation_.maxBytes) return;
    if (::flock(fd_, LOCK_EX) != 0) return;
    struct stat atPath {};
    const bool stillCurrent = ::stat(path_.c_str(), &atPath) == 0 && atPath.st_ino == st.st_ino && atPath.st_dev == st.st_dev;
    if (stillCurrent) {
      if (rotation_.keep <= 0) {
        ::unlink(path_.c_str());
      } else {
        for (int i = rotation_.keep - 1; i >= 1; --i) {
          ::rename(Numbered(i).c_str(), Numbered(i + 1).c_str());
        }
        ::rename(path_.c_str(), Numbered(1).c_str());
      }
    }
    auto fresh = OpenForAppend(path_);
    ::flock(fd_, LOCK_UN);
    if (!fresh.ok()) return;
    ::close(fd_);
    fd_ = *fresh;
  }

  std::string Numbered(int n) const { return path_ + "." + std::to_string(n); }

  std::string path_;
  int fd_;
  Rotation rotation_;
};

}  // namespace

base::Result<std::unique_ptr<LogFile>> OpenLogFile(const std::string& path, Rotation rotation) {
  auto fd = OpenForAppend(path);
  if (!fd.ok()) return fd.error();
  return std::unique_ptr<LogFile>(std::make_unique<PosixLogFile>(path, *fd, rotation));
}

}  // namespace velmora::logging
