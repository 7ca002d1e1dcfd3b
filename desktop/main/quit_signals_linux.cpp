#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "quit_signals.h"

namespace velmora::desktop {
namespace {
int g_pipe[2] = {-1, -1};

void OnSignal(int) {
  const int saved = errno;
  char c = 1;
  (void)!::write(g_pipe[1], &c, 1);
  errno = saved;
}

base::Error SystemError(const std::string& what) { return base::Error::New(what + ": " + std::strerror(errno)); }
}  // namespace

base::Error InstallQuitSignalHandler(std::function<void()> onQuit) {
  if (g_pipe[0] >= 0) return base::Error::New("quit signal handler: already installed");
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return SystemError("quit signal pipe");
  // The reading end blocks; only the handler's writes must never block.
  ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) & ~O_NONBLOCK);
  g_pipe[0] = fds[0];
  g_pipe[1] = fds[1];
  std::thread([onQuit = std::move(onQuit)] {
    char c;
    ssize_t n;
    while ((n = ::read(g_pipe[0], &c, 1)) < 0 && errno == EINTR) {
    }
    if (n == 1) onQuit();
  }).detach();

  struct sigaction sa{};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    if (::sigaction(sig, &sa, nullptr) != 0) return SystemError("quit signal " + std::string(strsignal(sig)));
  }
  return {};
}

}  // namespace velmora::desktop
