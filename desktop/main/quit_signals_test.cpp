#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <iterator>
#include <set>
#include <string>
#include <thread>

#include "quit_signals.h"

namespace velmora::desktop {
namespace {

using namespace std::chrono_literals;

// This process's threads, by id.
std::set<pid_t> Threads() {
  std::set<pid_t> ids;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ids.insert(pid_t(std::atoi(e->d_name)));
    }
    ::closedir(d);
  }
  return ids;
}

// The one thread in now that is not in before, or 0.
pid_t NewThread(const std::set<pid_t>& before, const std::set<pid_t>& now) {
  std::set<pid_t> added;
  std::set_difference(now.begin(), now.end(), before.begin(), before.end(), std::inserter(added, added.end()));
  return added.size() == 1 ? *added.begin() : 0;
}

// Polls until done() holds; false if it still does not after a while.
bool Eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// join() returns as soon as the thread's own code is done, but the kernel lists
// the thread a moment longer, until it has reaped it; a count taken right after
// the join can still hold it. This waits for the thread to leave the list.
::testing::AssertionResult Gone(pid_t tid) {
  const std::string path = "/proc/self/task/" + std::to_string(tid);
  if (Eventually([&path] { return ::access(path.c_str(), F_OK) != 0; })) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "thread " << tid << " still runs";
}

using SignalAction = void (*)(int);

SignalAction SigtermAction() {
  struct sigaction now{};
  if (sigaction(SIGTERM, nullptr, &now) != 0) return nullptr;
  return now.sa_handler;
}

// One process-wide handler at a time: the cases run in order.
TEST(QuitSignals, PipeFailureIsReportedATerminationSignalQuitsAndTheEndJoinsTheThread) {
  // A first thread makes a sanitizer start its own helper threads before the count.
  std::atomic<pid_t> first{0};
  std::thread([&first] { first = gettid(); }).join();
  ASSERT_TRUE(Gone(first));
  const std::set<pid_t> threads = Threads();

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
    EXPECT_EQ(Threads(), threads);
  }

  // Ended without a signal: the thread goes, nothing is called, and a second
  // owner can install again.
  pid_t idleThread = 0;
  {
    QuitSignals idle;
    ASSERT_FALSE(idle.Install([] { ADD_FAILURE() << "quit without a signal"; }));
    const std::set<pid_t> running = Threads();
    idleThread = NewThread(threads, running);
    ASSERT_NE(idleThread, 0) << "one thread answers the signals";
    QuitSignals second;
    EXPECT_EQ(second.Install([] {}).message(), "quit signal handler: already installed");
    EXPECT_EQ(Threads(), running) << "a refused install starts no thread";
  }
  EXPECT_TRUE(Gone(idleThread));

  // A signal calls the quit on the thread, and the end waits for that call
  // even when it is still running as the end begins.
  std::promise<void> quit;
  auto quitCalled = quit.get_future();
  std::atomic<pid_t> quitOn{0};
  std::atomic<bool> quitReturned{false};
  pid_t signalThread = 0;
  {
    QuitSignals signals;
    ASSERT_FALSE(signals.Install([&] {
      quitOn = gettid();
      quit.set_value();
      // The end puts the default action back before it stops the thread.
      EXPECT_TRUE(Eventually([] { return SigtermAction() == SIG_DFL; })) << "the end did not begin";
      quitReturned = true;
    }));
    signalThread = NewThread(threads, Threads());
    ASSERT_NE(signalThread, 0);
    ASSERT_EQ(kill(getpid(), SIGTERM), 0);
    ASSERT_EQ(quitCalled.wait_for(10s), std::future_status::ready);
  }
  EXPECT_TRUE(quitReturned) << "the end returned before the quit call did";
  EXPECT_EQ(quitOn, signalThread);
  EXPECT_TRUE(Gone(signalThread));
  EXPECT_EQ(Threads(), threads);
  EXPECT_EQ(SigtermAction(), SIG_DFL) << "the default action is back";
}

}  // namespace
}  // namespace velmora::desktop
