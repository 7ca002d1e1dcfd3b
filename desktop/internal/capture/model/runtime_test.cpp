/*
 * Checks that a runtime hands the same table to concurrent callers, shares none with another
 * runtime and destroys a dependent table before the one it uses, and that default options give an
 * encoder factory that refuses. Two small tables write to a shared event trace, which the first
 * test sets before building a runtime and clears after the runtime is gone.
 */
#include "internal/capture/model/runtime.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace velmora::capture {
namespace {

std::vector<std::string>* gEvents = nullptr;  // test-only trace of construction and destruction

struct CountingTable {
  explicit CountingTable(CaptureRuntime& runtime) : env(runtime.env()) {
    if (gEvents) gEvents->push_back("built counting");
  }
  ~CountingTable() {
    if (gEvents) gEvents->push_back("destroyed counting");
  }
  const base::Env& env;
};

// A table that uses another one, built on demand from its constructor.
struct DependentTable {
  // Re-enters the runtime on the thread that already holds its lock, which works only because that
  // mutex is recursive.
  explicit DependentTable(CaptureRuntime& runtime) : base(runtime.Table<CountingTable>()) {
    if (gEvents) gEvents->push_back("built dependent");
  }
  ~DependentTable() {
    if (gEvents) gEvents->push_back("destroyed dependent");
  }
  CountingTable& base;
};

TEST(CaptureRuntime, EachRuntimeBuildsEachTableOnceAndTearsDownInReverse) {
  std::vector<std::string> events;
  gEvents = &events;
  base::MapEnv env;
  {
    CaptureRuntime runtime({.env = &env});
    std::vector<DependentTable*> seen(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i) {
      // Each thread writes its own slot, and the trace needs no lock because tables are
      // constructed under the runtime's.
      threads.emplace_back([&, i] { seen[i] = &runtime.Table<DependentTable>(); });
    }
    for (auto& t : threads) t.join();
    for (auto* s : seen) EXPECT_EQ(s, seen[0]);
    EXPECT_EQ(&seen[0]->base, &runtime.Table<CountingTable>());
    EXPECT_EQ(&runtime.Table<CountingTable>().env, &env);

    CaptureRuntime other;  // a second runtime (a test's own) shares nothing
    EXPECT_NE(&other.Table<CountingTable>(), &runtime.Table<CountingTable>());
    EXPECT_EQ(&other.Table<CountingTable>().env, &base::ProcessEnv());
  }
  gEvents = nullptr;
  // The runtime named other is declared last and goes first, giving the first "destroyed
  // counting"; the main one then drops the dependent table before the counting table it refers to.
  EXPECT_EQ(events, (std::vector<std::string>{"built counting", "built dependent", "built counting",
                                              "destroyed counting", "destroyed dependent", "destroyed counting"}));
}

TEST(CaptureRuntime, WithoutAFactoryTheSoftwareEncoderIsUnavailable) {
  CaptureRuntime helper;
  ASSERT_NE(helper.softwareVideoEncoderFactory(), nullptr);
  EXPECT_FALSE(helper.softwareVideoEncoderFactory()->Available());
  auto refused = helper.softwareVideoEncoderFactory()->Create({}, {});
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().Is(ErrNativePublisherAwaitingEncodedSamples()));
  EXPECT_EQ(&helper.clock(), &base::SystemClock());
}

}  // namespace
}  // namespace velmora::capture
