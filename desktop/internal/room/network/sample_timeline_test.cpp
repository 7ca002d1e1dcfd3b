#include "internal/room/network/sample_timeline.h"

#include <gtest/gtest.h>

#include <vector>

namespace velmora::room {
namespace {

constexpr int64_t kMs = 1'000'000;

struct Step {
  int64_t nowMs;
  int64_t durationMs;
  int64_t wantMs;
};

void Expect(SampleTimeline& line, const std::vector<Step>& steps) {
  for (size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(line.Next(steps[i].nowMs * kMs, steps[i].durationMs * kMs), steps[i].wantMs * kMs) << "step " << i;
  }
}

// Video units carry their hand-over time whatever their durations say: a
// producer claiming 34 ms frames while it hands one over every 33 ms stays on
// real time; a burst stays 1 ms apart; a late unit is not pulled back.
TEST(SampleTimeline, VideoFollowsTheHandOver) {
  SampleTimeline line(true);
  Expect(line, {{100, 34, 100}, {133, 34, 133}, {166, 34, 166}, {199, 34, 199},
             {240, 34, 240}, {240, 34, 241}, {240, 34, 242}, {241, 34, 243}, {300, 34, 300}});
  line.Reset();
  Expect(line, {{50, 34, 50}});  // bound again: a new start, also before the old line's end
}

// Audio packets follow by their durations from the first one, and the line
// starts again at the running time once it is more than 500 ms off, either way.
TEST(SampleTimeline, AudioFollowsTheDurationsWithinTheDriftBound) {
  SampleTimeline line(false);
  Expect(line, {{1000, 20, 1000}, {1003, 20, 1020}, {1030, 20, 1040}, {1600, 20, 1600}, {1601, 20, 1620}});
  SampleTimeline ahead(false);
  std::vector<Step> burst{{0, 20, 0}};
  for (int i = 1; i <= 25; ++i) burst.push_back({0, 20, 20 * i});  // 26 packets at once: 500 ms ahead
  burst.push_back({0, 20, 0});                                       // 520 ms ahead: back on the running time
  Expect(ahead, burst);
}

}  // namespace
}  // namespace velmora::room
