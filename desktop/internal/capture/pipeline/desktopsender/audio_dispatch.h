// Per-handle audio hand-over state of the ingest path: the steady 20 ms
// dispatch grid, the packet sequence and the first-chunk mark. The desktop
// sender registry resets a handle's entries when its sender stops.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "internal/capture/model/runtime.h"

namespace velmora::capture::desktopsender {

struct AudioDispatchTimestamp {
  int64_t dispatchNs = 0;
  int64_t captureDeltaNs = 0;
  int64_t jitterNs = 0;
};

class AudioDispatchState {
 public:
  AudioDispatchState() = default;
  // The runtime's table (runtime.Table<AudioDispatchState>()).
  explicit AudioDispatchState(CaptureRuntime&) {}

  // Forgets the handle's timing, sequence and first-chunk mark (blank: nothing).
  void Reset(const std::string& handle);
  // The handle's sequence + 1, stored (the first packet gets 1).
  uint64_t NextSeq(const std::string& handle);
  // Packets run on a steady grid of their duration that jumps to the capture
  // clock only forwards and only on a gap or drift of a quarter duration.
  AudioDispatchTimestamp Normalize(const std::string& handle, int64_t captureNs, int64_t durationNs);
  // True the first time a handle is marked (until its Reset).
  bool MarkFirstChunk(const std::string& handle);

 private:
  struct Timing {
    int64_t lastCaptureNs = 0;
    int64_t lastDispatchNs = 0;
  };
  std::mutex timingMu_;
  std::unordered_map<std::string, Timing> timing_;
  std::mutex seqMu_;
  std::unordered_map<std::string, uint64_t> seq_;
  std::mutex startMu_;
  std::unordered_set<std::string> started_;
};

}  // namespace velmora::capture::desktopsender
