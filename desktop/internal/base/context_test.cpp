/*
 * Checks how the end of a context reaches its children and which reason it reports. One test
 * cancels a parent while a thread waits on the child's token; the other lets an inherited deadline
 * pass and cancels afterwards.
 */
#include "internal/base/context.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

namespace velmora::base {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenAndWaiters) {
  EXPECT_TRUE(Context::Background().Err().ok());
  EXPECT_FALSE(Context::Background().StopToken().stop_possible());

  auto [parent, cancelParent] = WithCancel(Context::Background());
  auto [child, cancelChild] = WithCancel(parent);
  EXPECT_FALSE(child.Done());

  // A waiter on the child's token is woken by cancelling the parent.
  std::mutex mu;
  std::condition_variable_any cv;
  bool woke = false;
  std::thread waiter([&, child = child] {
    std::unique_lock lock(mu);
    // The predicate stays false, so a stop request is what ends this wait. A request made before
    // the thread gets here ends it at once, so the order of the two threads does not matter.
    cv.wait(lock, child.StopToken(), [] { return false; });
    woke = true;
  });
  cancelParent();
  waiter.join();
  EXPECT_TRUE(woke);
  EXPECT_TRUE(parent.Err().SameAs(ErrCanceled()));
  EXPECT_TRUE(child.Err().SameAs(ErrCanceled()));
  cancelChild();
  cancelChild();

  // A child of an ended parent starts ended.
  auto [late, cancelLate] = WithCancel(parent);
  EXPECT_TRUE(late.StopToken().stop_requested());
  EXPECT_TRUE(late.Err().SameAs(ErrCanceled()));
  cancelLate();
}

TEST(Context, DeadlinesAreInheritedAndReported) {
  auto [outer, cancelOuter] = WithTimeout(Context::Background(), 1ms);
  // Asks for an hour but gets the outer deadline, which is earlier.
  auto [inner, cancelInner] = WithTimeout(outer, 1h);
  ASSERT_TRUE(inner.Deadline());
  EXPECT_EQ(*inner.Deadline(), *outer.Deadline());
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // A passing deadline requests no stop, so the wait needs the time as well as the token.
  cv.wait_until(lock, inner.StopToken(), *inner.Deadline(), [] { return false; });
  EXPECT_TRUE(inner.Err().SameAs(ErrDeadlineExceeded()));
  EXPECT_EQ(inner.Err().message(), "context deadline exceeded");
  // Cancelling after the deadline keeps the first reason.
  cancelOuter();
  EXPECT_TRUE(outer.Err().SameAs(ErrDeadlineExceeded()));
  cancelInner();
}

}  // namespace
}  // namespace velmora::base
