#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "internal/base/file.h"
#include "internal/logging/log_file.h"

namespace velmora::logging {
namespace {

class PosixLogFile : public LogFile {
 public:
  PosixLogFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  ~PosixLogFile() override {
    if (fd_ >= 0) ::close(fd_);
  }

  base::Error Append(std::string_view data) override {
    if (fd_ < 0) return base::Error::New("write " + path_ + ": file already closed");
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
  std::string path_;
  int fd_;
};

}  // namespace

base::Result<std::unique_ptr<LogFile>> OpenLogFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return base::ErrnoError("open", path, errno);
  return std::unique_ptr<LogFile>(std::make_unique<PosixLogFile>(path, fd));
}

}  // namespace velmora::logging
