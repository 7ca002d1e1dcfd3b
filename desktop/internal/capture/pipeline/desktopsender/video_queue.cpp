#include "internal/capture/pipeline/desktopsender/video_queue.h"

#include <algorithm>

namespace velmora::capture::desktopsender {

namespace {

DroppedVideoUnit Describe(const EncodedVideoUnit& u) {
  return {u.profile, u.keyframe, u.payload.size(), u.timestampNs};
}

}  // namespace

PendingVideoQueue::PendingVideoQueue(size_t limit)
    : queue_(limit, base::DropPolicy::kEvictChosen, [](std::deque<EncodedVideoUnit>& items) {
        return std::find_if(items.begin(), items.end(), [](const EncodedVideoUnit& u) { return !u.keyframe; });
      }) {}

bool PendingVideoQueue::NoteDropped(const EncodedVideoUnit& unit) {
  if (unit.keyframe || broken_) return false;
  broken_ = true;
  return true;
}

VideoPushResult PendingVideoQueue::Push(EncodedVideoUnit unit) {
  VideoPushResult result;
  if (unit.keyframe) {
    broken_ = false;
  } else if (broken_) {
    result.dropped.push_back(Describe(unit));
    return result;
  }
  // Where the oldest delta sits: a full queue evicts it.
  auto oldestDelta = std::find_if(queue_.begin(), queue_.end(), [](const EncodedVideoUnit& u) { return !u.keyframe; });
  const size_t evictAt = size_t(oldestDelta - queue_.begin());
  auto pushed = queue_.Push(std::move(unit));
  result.queued = true;
  if (!pushed.evicted) return result;
  result.dropped.push_back(Describe(*pushed.evicted));
  if (pushed.evicted->keyframe) return result;  // nothing after a key frame refers to the one before
  // The deltas that followed the evicted one, up to the next key frame,
  // referred to it and go too.
  enum { kBefore, kBrokenRun, kSound } state = kBefore;
  size_t pos = 0;
  queue_.RemoveIf([&](const EncodedVideoUnit& u) {
    if (pos++ == evictAt) state = u.keyframe ? kSound : kBrokenRun;
    if (state == kBrokenRun && u.keyframe) state = kSound;
    if (state != kBrokenRun) return false;
    result.dropped.push_back(Describe(u));
    return true;
  });
  if (state == kBrokenRun) {
    // No key frame followed: the pushed unit went too, and deltas wait for one.
    result.queued = false;
    broken_ = true;
    result.requestKeyFrame = true;
  }
  return result;
}

void PendingVideoQueue::Clear() {
  queue_.Clear();
  broken_ = false;
}

}  // namespace velmora::capture::desktopsender
