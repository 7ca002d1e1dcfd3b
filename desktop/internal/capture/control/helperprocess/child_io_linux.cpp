/*
 * Wraps the system calls for watching a helper's exit and for moving bytes through its pipes.
 * Interrupted waits, reads and writes are retried throughout. WriteAll expects a descriptor that
 * SetNonBlocking has prepared, as its time limit works only if a full pipe refuses the write
 * instead of blocking.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "internal/base/strings.h"
#include "internal/capture/control/helperprocess/child_io.h"

namespace velmora::capture::helperprocess::childio {

void IgnoreBrokenPipes() { ::signal(SIGPIPE, SIG_IGN); }

std::string AwaitExit(int pid) {
  siginfo_t info{};
  // WNOWAIT leaves the child unreaped, so its pid cannot pass to another process meanwhile.
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) return std::string("wait: ") + std::strerror(errno);
  }
  if (info.si_code == CLD_EXITED) {
    return info.si_status == 0 ? "" : "exit status " + std::to_string(info.si_status);
  }
  // For a child ended by a signal, si_status holds the signal number.
  return "signal: " + base::ToLower(::strsignal(info.si_status));
}

base::Error SetNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    return base::Error::New(std::string("set non-blocking: ") + std::strerror(errno));
  }
  return base::Error();
}

ReadStop::ReadStop() {
  // If the pipe cannot be made, Raise does nothing and readers wait on their own descriptor alone.
  if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) fds_[0] = fds_[1] = -1;
}

ReadStop::~ReadStop() {
  for (int fd : fds_) {
    if (fd >= 0) ::close(fd);
  }
}

void ReadStop::Raise() {
  // The byte is never read back, so the stop stays raised for later reads too.
  if (fds_[1] >= 0) (void)!::write(fds_[1], "x", 1);
}

long ReadUnlessStopped(int fd, const ReadStop& stop, char* buf, size_t n) {
  for (;;) {
    pollfd p[2] = {{fd, POLLIN, 0}, {stop.fds_[0], POLLIN, 0}};
    const int ready = ::poll(p, stop.fds_[0] >= 0 ? 2 : 1, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    // Checked before the data, so a raised stop wins even when input is waiting.
    if ((p[1].revents & POLLIN) != 0) return 0;
    if (p[0].revents == 0) continue;
    ssize_t got = ::read(fd, buf, n);
    if (got < 0 && errno == EINTR) continue;
    return static_cast<long>(got);
  }
}

base::Error WriteAll(int fd, std::string_view data, std::chrono::milliseconds limit, bool& partial) {
  partial = false;
  auto deadline = std::chrono::steady_clock::now() + limit;
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n > 0) {
      off += static_cast<size_t>(n);
      // Stays true if a later write fails or runs out of time, telling the caller that the data
      // was cut off midway.
      partial = off < data.size();
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return base::Error::New(std::string("write capture helper input: ") + std::strerror(errno));
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return base::Error::New("write capture helper input: no room within " + std::to_string(limit.count()) + "ms");
    }
    pollfd p{fd, POLLOUT, 0};
    (void)::poll(&p, 1, static_cast<int>(left.count()) + 1);
  }
  return base::Error();
}

}  // namespace velmora::capture::helperprocess::childio
