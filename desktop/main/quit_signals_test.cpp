#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include "quit_signals.h"

namespace velmora::desktop {
namespace {

// One test: the handler can be installed once per process.
TEST(QuitSignals, PipeFailureIsReportedAndATerminationSignalQuits) {
  // No descriptor left for the signal pipe.
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  const int lowestFree = dup(0);
  ASSERT_GE(lowestFree, 0);
  close(lowestFree);
  rlimit tight = saved;
  tight.rlim_cur = rlim_t(lowestFree) + 1;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  base::Error failed = InstallQuitSignalHandler([] {});
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_EQ(failed.message(), "quit signal pipe: Too many open files");

  std::promise<void> quit;
  auto quitCalled = quit.get_future();
  ASSERT_TRUE(InstallQuitSignalHandler([&quit] { quit.set_value(); }).ok());
  ASSERT_EQ(kill(getpid(), SIGTERM), 0);
  EXPECT_EQ(quitCalled.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

}  // namespace
}  // namespace velmora::desktop
