#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <memory>

#include "internal/capture/helper/runner/runner.h"

namespace velmora::capturehelper {

// X11 has no per-process scaling mode to switch on.
void ConfigureHelperDPIAwareness() {}

void IgnoreBrokenPipes() { ::signal(SIGPIPE, SIG_IGN); }

StoppableRead NewStoppableRead(int fd) {
  // The stop is a byte on a pipe of its own that the read waits on beside fd.
  struct Wake {
    int fds[2] = {-1, -1};
    std::atomic<bool> stopped{false};  // also seen without the pipe, within a poll interval
    ~Wake() {
      for (int f : fds) {
        if (f >= 0) ::close(f);
      }
    }
  };
  auto wake = std::make_shared<Wake>();
  if (::pipe2(wake->fds, O_CLOEXEC | O_NONBLOCK) != 0) wake->fds[0] = wake->fds[1] = -1;
  StoppableRead r;
  r.read = [fd, wake](char* buf, size_t n) -> ssize_t {
    pollfd p[2] = {{fd, POLLIN, 0}, {wake->fds[0], POLLIN, 0}};
    const bool piped = wake->fds[0] >= 0;
    while (true) {
      if (wake->stopped) return 0;
      int ready = ::poll(p, piped ? 2 : 1, piped ? -1 : 100);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return -1;
      if (piped && p[1].revents != 0) return 0;
      if (p[0].revents == 0) continue;
      ssize_t got = ::read(fd, buf, n);
      if (got < 0 && errno == EINTR) continue;
      return got;
    }
  };
  r.stop = [wake] {
    wake->stopped = true;
    if (wake->fds[1] < 0) return;
    char c = 1;
    (void)!::write(wake->fds[1], &c, 1);
  };
  return r;
}

}  // namespace velmora::capturehelper
