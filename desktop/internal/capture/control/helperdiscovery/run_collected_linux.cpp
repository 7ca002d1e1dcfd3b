/*
 * Spawns a program, gathers both its output streams into one string and then waits for its exit,
 * all under a single deadline. The first loop ends when both pipes have closed or time is up; the
 * second polls for the exit status. On a timeout the child is killed and then waited for before
 * the call returns.
 */
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "internal/capture/control/helperdiscovery/run_collected.h"

namespace velmora::capture::helperdiscovery {

RunOutcome RunCollected(const base::SpawnOptions& options, std::chrono::milliseconds timeout, size_t maxOutput) {
  RunOutcome r;
  auto spawned = base::Spawn(options);
  if (!spawned.ok()) {
    r.runError = spawned.error();
    return r;
  }
  base::Process& p = **spawned;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  pollfd fds[2] = {{p.stdoutFd(), POLLIN, 0}, {p.stderrFd(), POLLIN, 0}};
  int open = 2;
  char buf[4096];
  while (open > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      r.timedOut = true;
      break;
    }
    // The cast above drops fractions, so 299.6 ms left becomes 299; adding 1 keeps poll from
    // waking just before the deadline.
    int n = ::poll(fds, 2, static_cast<int>(left.count()) + 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      r.runError = base::Error::New(std::string("poll: ") + std::strerror(errno));
      break;
    }
    for (auto& f : fds) {
      if (f.fd < 0 || f.revents == 0) continue;
      ssize_t got = ::read(f.fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        f.fd = -1;  // poll skips negative descriptors
        --open;
        continue;
      }
      // Surplus bytes are read but dropped, so the child never blocks on a full pipe. With a limit
      // of 10 and 8 bytes held, a read of 5 keeps 2.
      size_t keep = std::min(static_cast<size_t>(got), maxOutput - std::min(maxOutput, r.output.size()));
      r.output.append(buf, keep);
    }
  }
  if (r.timedOut) {
    (void)p.Kill();
    (void)p.Wait();
    return r;
  }
  // Both streams ended: the helper is exiting; a helper that closed them and
  // keeps running is still held to the limit.
  while (true) {
    if (auto st = p.TryWait()) {
      if (*st != 0) r.runError = base::Error::New("exit status " + std::to_string(*st));
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      r.timedOut = true;
      (void)p.Kill();
      (void)p.Wait();
      break;
    }
    ::usleep(2000);
  }
  return r;
}

}  // namespace velmora::capture::helperdiscovery
