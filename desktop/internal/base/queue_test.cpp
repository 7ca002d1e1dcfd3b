/*
 * Tests the order, thread and stopping of the task queue, and which element the bounded queue
 * gives up under each drop policy.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <vector>

#include "internal/base/bounded_queue.h"
#include "internal/base/task_queue.h"

namespace velmora::base {
namespace {

TEST(TaskQueue, RunsInOrderOffTheCallerAndDrainsOnStop) {
  TaskQueue q;
  std::vector<int> ran;
  std::atomic<bool> offCaller{true};
  const auto caller = std::this_thread::get_id();
  for (int i = 0; i < 100; ++i) {
    q.Post([&, i] {
      if (std::this_thread::get_id() == caller || !q.OnQueue()) offCaller = false;
      ran.push_back(i);
    });
  }
  // Stop joins the thread, so ran can be read afterwards without a lock.
  q.Stop();
  ASSERT_EQ(ran.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(ran[size_t(i)], i);
  EXPECT_TRUE(offCaller);
  q.Post([&] { ran.push_back(-1); });  // after Stop: dropped
  q.Stop();
  EXPECT_EQ(ran.size(), 100u);
  EXPECT_FALSE(q.OnQueue());
}

// A thread cannot join itself, so Stop has to return inside the task. The time limit turns a hang
// into a failure.
TEST(TaskQueue, StopFromATaskDoesNotWaitForItself) {
  auto q = std::make_unique<TaskQueue>();
  std::promise<void> stopped;
  q->Post([&] {
    q->Stop();
    stopped.set_value();
  });
  EXPECT_EQ(stopped.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

TEST(BoundedQueue, DropPolicies) {
  BoundedQueue<int> oldest(2);
  EXPECT_TRUE(oldest.Push(1).accepted);
  EXPECT_TRUE(oldest.Push(2).accepted);
  auto r = oldest.Push(3);
  EXPECT_TRUE(r.accepted);
  EXPECT_EQ(r.evicted, 1);
  EXPECT_EQ(oldest.Pop(), 2);
  EXPECT_EQ(oldest.Pop(), 3);
  EXPECT_EQ(oldest.Pop(), std::nullopt);

  BoundedQueue<int> newest(1, DropPolicy::kDropNewest);
  EXPECT_TRUE(newest.Push(1).accepted);
  // The refused element itself comes back in evicted, and the 1 already queued stays.
  r = newest.Push(2);
  EXPECT_FALSE(r.accepted);
  EXPECT_EQ(r.evicted, 2);
  EXPECT_EQ(newest.front(), 1);

  // Evicts the first odd element, else the oldest.
  BoundedQueue<int> chosen(3, DropPolicy::kEvictChosen, [](std::deque<int>& items) {
    return std::find_if(items.begin(), items.end(), [](int v) { return v % 2 != 0; });
  });
  // The queue is now full. Pushing 6 evicts the odd 3 and leaves 2, 4, 6; for 8 the chooser finds
  // no odd element and returns end(), so the oldest, 2, goes.
  for (int v : {2, 3, 4}) chosen.Push(v);
  EXPECT_EQ(chosen.Push(6).evicted, 3);
  EXPECT_EQ(chosen.Push(8).evicted, 2);
  EXPECT_EQ(std::vector<int>(chosen.begin(), chosen.end()), (std::vector<int>{4, 6, 8}));
  EXPECT_EQ(chosen.RemoveIf([](int v) { return v > 5; }), 2u);
  EXPECT_EQ(chosen.size(), 1u);
}

}  // namespace
}  // namespace velmora::base
