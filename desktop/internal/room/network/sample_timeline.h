// The time each sample of a published track carries on the connection (its
// RTP timestamp), from the connection's running time at the moment the
// sample is handed over.
//  - Video units carry that moment itself: the viewer then sees every frame
//    arrive exactly when its timestamp says, and its jitter buffer has no
//    drift or hand-over jitter to absorb (a producer whose frame durations
//    say 30 fps while it delivers a little faster would otherwise run its
//    timestamps ahead of real time, which the viewer answers with a growing
//    playout delay). A unit is always at least 1 ms after the one before, so
//    two frames never share a timestamp.
//  - Audio packets follow one another by their durations, as the viewer's
//    decoder counts samples; the first starts at the running time, and the
//    line starts again there when it drifts more than 500 ms from real time
//    (a stall or a gap).
#pragma once

#include <cstdint>

namespace velmora::room {

class SampleTimeline {
 public:
  static constexpr int64_t kMaxDriftNs = 500'000'000;
  static constexpr int64_t kMinVideoStepNs = 1'000'000;

  explicit SampleTimeline(bool video) : video_(video) {}

  // The timestamp of a sample handed over at running time nowNs that plays
  // for durationNs.
  int64_t Next(int64_t nowNs, int64_t durationNs);
  // The next sample starts a new line (the track was bound again).
  void Reset() { last_ = next_ = -1; }

 private:
  const bool video_;
  int64_t last_ = -1;  // video: the previous unit's timestamp
  int64_t next_ = -1;  // audio: where the next packet goes
};

}  // namespace velmora::room
