/*
 * Carries termination signals from the handler to an ordinary thread through a pipe, so the quit
 * callback is free of the limits on signal handlers. Install makes the pipe, starts a thread that
 * blocks reading one byte, and only then registers the handlers. Uninstall undoes this and joins
 * the thread.
 */
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include "quit_signals.h"

namespace velmora::desktop {
namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};
// What the pipe carries: a signal came, or the owner ends the thread.
constexpr char kSignalled = 1;
constexpr char kEnd = 0;

// Global because a handler receives only the signal number; a read end of -1 means nothing is
// installed.
int g_pipe[2] = {-1, -1};

void OnSignal(int) {
  // The handler may interrupt code about to check errno, which a failed write would change.
  const int saved = errno;
  char c = kSignalled;
  (void)!::write(g_pipe[1], &c, 1);
  errno = saved;
}

base::Error SystemError(const std::string& what) { return base::Error::New(what + ": " + std::strerror(errno)); }

void RestoreDefaults() {
  struct sigaction sa{};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  for (int sig : kSignals) ::sigaction(sig, &sa, nullptr);
}

}  // namespace

base::Error QuitSignals::Install(std::function<void()> onQuit) {
  if (g_pipe[0] >= 0) return base::Error::New("quit signal handler: already installed");
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return SystemError("quit signal pipe");
  // The reading end blocks; only the handler's writes must never block.
  ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) & ~O_NONBLOCK);
  try {
    thread_ = std::thread([onQuit = std::move(onQuit), fd = fds[0]] {
      char c = kEnd;
      ssize_t n;
      while ((n = ::read(fd, &c, 1)) < 0 && errno == EINTR) {
      }
      // Only one byte is read, so SIGTERM followed by SIGINT still calls onQuit once.
      if (n == 1 && c == kSignalled) onQuit();
    });
  } catch (const std::system_error& e) {
    ::close(fds[0]);
    ::close(fds[1]);
    return base::Error::New(std::string("quit signal thread: ") + e.what());
  }
  // Set before any sigaction, so OnSignal finds a valid write end.
  g_pipe[0] = fds[0];
  g_pipe[1] = fds[1];
  installed_ = true;

  struct sigaction sa{};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : kSignals) {
    if (::sigaction(sig, &sa, nullptr) != 0) {
      // Built before Uninstall, whose calls may overwrite errno.
      base::Error err = SystemError("quit signal " + std::string(strsignal(sig)));
      Uninstall();
      return err;
    }
  }
  return {};
}

QuitSignals::~QuitSignals() { Uninstall(); }

void QuitSignals::Uninstall() {
  if (!installed_) return;
  installed_ = false;
  // Must precede the closes, or a later signal would write to a closed or reused descriptor.
  RestoreDefaults();
  // Wakes the thread unless a signal already did; it then ends by itself.
  char c = kEnd;
  (void)!::write(g_pipe[1], &c, 1);
  if (thread_.joinable()) thread_.join();
  ::close(g_pipe[0]);
  ::close(g_pipe[1]);
  g_pipe[0] = g_pipe[1] = -1;
}

}  // namespace velmora::desktop
