// The sender's pending H.264 units with drop rules that keep the viewers'
// pictures decodable. A full queue evicts its oldest delta unit (its oldest
// unit when all are key frames). Delta units refer to the units before them,
// so once a delta is dropped, here or by a caller's own rule, the deltas that
// follow are dropped too until the next key frame, and one key frame request
// goes out for the break.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/bounded_queue.h"
#include "internal/capture/model/desktop_sender.h"

namespace velmora::capture::desktopsender {

// What a dropped unit was, for the log lines.
struct DroppedVideoUnit {
  DesktopVideoProfile profile;
  bool keyframe = false;
  size_t bytes = 0;
  int64_t timestampNs = 0;
};

struct VideoPushResult {
  bool queued = false;
  std::vector<DroppedVideoUnit> dropped;  // evicted units and the pushed one when it was dropped
  bool requestKeyFrame = false;           // the picture broke here: ask the encoder for a key frame
};

class PendingVideoQueue {
 public:
  explicit PendingVideoQueue(size_t limit);

  // Appends the unit unless it is a delta after a break; evicts when full.
  VideoPushResult Push(EncodedVideoUnit unit);
  // The caller dropped this unit by a rule of its own; true when that broke
  // the picture (a delta while it was sound), so a key frame is to be asked for.
  bool NoteDropped(const EncodedVideoUnit& unit);
  // True when a delta unit pushed now would be dropped.
  bool AwaitingKeyFrame() const { return broken_; }

  std::optional<EncodedVideoUnit> Pop() { return queue_.Pop(); }
  void Clear();
  bool empty() const { return queue_.empty(); }
  size_t size() const { return queue_.size(); }
  const EncodedVideoUnit& front() const { return queue_.front(); }
  const EncodedVideoUnit& back() const { return queue_.back(); }

 private:
  base::BoundedQueue<EncodedVideoUnit> queue_;
  bool broken_ = false;
};

}  // namespace velmora::capture::desktopsender
