#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "quit_signals.h"

namespace velmora::desktop {
namespace {

// This process's threads.
int Threads() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

// One process-wide handler at a time: the cases run in order.
TEST(QuitSignals, PipeFailureIsReportedATerminationSignalQuitsAndTheEndJoinsTheThread) {
  // A first thread makes a sanitizer start its own helper threads before the count.
  std::thread([] {}).join();
  const int threads = Threads();
  // No descriptor left for the signal pipe.
  {
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    const int lowestFree = dup(0);
    ASSERT_GE(lowestFree, 0);
    close(lowestFree);
    rlimit tight = saved;
    tight.rlim_cur = rlim_t(lowestFree) + 1;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    QuitSignals failing;
    base::Error failed = failing.Install([] {});
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_EQ(failed.message(), "quit signal pipe: Too many open files");
  }

  // Ended without a signal: the thread goes, nothing is called, and a second
  // owner can install again.
  {
    QuitSignals idle;
    ASSERT_FALSE(idle.Install([] { ADD_FAILURE() << "quit without a signal"; }));
    QuitSignals second;
    EXPECT_EQ(second.Install([] {}).message(), "quit signal handler: already installed");
    EXPECT_EQ(Threads(), threads + 1);
  }
  EXPECT_EQ(Threads(), threads);

  std::promise<void> quit;
  auto quitCalled = quit.get_future();
  {
    QuitSignals signals;
    ASSERT_FALSE(signals.Install([&quit] { quit.set_value(); }));
    ASSERT_EQ(kill(getpid(), SIGTERM), 0);
    EXPECT_EQ(quitCalled.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  }
  EXPECT_EQ(Threads(), threads);
  struct sigaction now{};
  ASSERT_EQ(sigaction(SIGTERM, nullptr, &now), 0);
  EXPECT_EQ(now.sa_handler, SIG_DFL) << "the default action is back";
}

}  // namespace
}  // namespace velmora::desktop
