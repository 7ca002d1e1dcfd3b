/*
 * Keeps audio hand-over state by handle in separate maps with a mutex for each, so numbering,
 * timing and first-chunk checks do not wait for one another. Reset takes those locks one after the
 * other and never holds two.
 */
#include "internal/capture/pipeline/desktopsender/audio_dispatch.h"

#include "internal/base/strings.h"

namespace velmora::capture::desktopsender {

void AudioDispatchState::Reset(const std::string& handle) {
  if (base::TrimSpace(handle).empty()) return;
  {
    std::lock_guard lock(startMu_);
    started_.erase(handle);
  }
  {
    std::lock_guard lock(timingMu_);
    timing_.erase(handle);
  }
  std::lock_guard lock(seqMu_);
  seq_.erase(handle);
}

uint64_t AudioDispatchState::NextSeq(const std::string& handle) {
  std::lock_guard lock(seqMu_);
  return ++seq_[handle];
}

AudioDispatchTimestamp AudioDispatchState::Normalize(const std::string& handle, int64_t captureNs, int64_t durationNs) {
  // Unusable input passes its capture time through and leaves the stored timing untouched.
  if (base::TrimSpace(handle).empty() || captureNs <= 0 || durationNs <= 0) return {captureNs, 0, 0};
  std::lock_guard lock(timingMu_);
  Timing& t = timing_[handle];
  int64_t dispatch = captureNs, jitter = 0;
  if (t.lastDispatchNs > 0) {
    int64_t expected = t.lastDispatchNs + durationNs;
    jitter = captureNs - expected;
    int64_t quarter = durationNs / 4;
    dispatch = expected;
    // With 20 ms packets and the last dispatch at 100 ms, 120 is expected. A capture at 124 stays
    // at 120 with jitter 4; one at 125 reaches the 5 ms quarter and moves dispatch to 125. A
    // capture at or before 100 still gets 120, so the grid keeps rising.
    if (captureNs > t.lastDispatchNs && (jitter >= quarter || jitter <= -quarter)) dispatch = captureNs;
  }
  int64_t delta = t.lastCaptureNs > 0 ? captureNs - t.lastCaptureNs : 0;
  t.lastCaptureNs = captureNs;
  t.lastDispatchNs = dispatch;
  return {dispatch, delta, jitter};
}

bool AudioDispatchState::MarkFirstChunk(const std::string& handle) {
  std::lock_guard lock(startMu_);
  return started_.insert(handle).second;
}

}  // namespace velmora::capture::desktopsender
