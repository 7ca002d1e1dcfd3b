/*
 * Computes each timestamp from the line's own state, last_ for video and next_ for audio, where a
 * negative value means not yet started.
 */
#include "internal/room/network/sample_timeline.h"

#include <algorithm>

namespace velmora::room {

int64_t SampleTimeline::Next(int64_t nowNs, int64_t durationNs) {
  if (video_) {
    last_ = last_ < 0 ? nowNs : std::max(nowNs, last_ + kMinVideoStepNs);
    return last_;
  }
  if (next_ < 0 || next_ < nowNs - kMaxDriftNs || next_ > nowNs + kMaxDriftNs) next_ = nowNs;
  const int64_t pts = next_;
  next_ += std::max<int64_t>(durationNs, 0);
  return pts;
}

}  // namespace velmora::room
