#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "quit_signals.h"

namespace velmora::desktop {
namespace {
int g_pipe[2] = {-1, -1};

void OnSignal(int) {
  char c = 1;
  (void)!::write(g_pipe[1], &c, 1);
}
}  // namespace

void InstallQuitSignalHandler(std::function<void()> onQuit) {
  if (::pipe2(g_pipe, O_CLOEXEC) != 0) return;
  struct sigaction sa{};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGHUP, &sa, nullptr);
  std::thread([onQuit = std::move(onQuit)] {
    char c;
    while (::read(g_pipe[0], &c, 1) < 0) {
    }
    onQuit();
  }).detach();
}

}  // namespace velmora::desktop
