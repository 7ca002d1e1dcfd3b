// The in-process meeting point between native capture and the publisher
// engine: a latest-value store per runtime handle and kind. Pushers hand over
// encoded video units and Opus packets; readers ask for the newest sample
// newer than the one they already have, waiting when there is none, and never
// remove anything. Video keeps only its newest sample, audio its newest four,
// any other kind its newest one. Per-handle statistics count the pushes.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/base/json_text.h"
#include "internal/base/time.h"
#include "internal/capture/pipeline/capturelog/capturelog.h"

namespace velmora::capture::mediabridge {

inline constexpr char kKindVideo[] = "video";
inline constexpr char kKindAudio[] = "audio";
inline constexpr size_t kAudioQueueLimit = 4;

// Payload bytes shared between the bridge and its readers; nobody changes
// them once pushed.
using Payload = std::shared_ptr<const std::vector<uint8_t>>;

struct NativeMediaSample {
  std::string kind;
  int64_t timestamp = 0;  // media time in ns, as the producer gave it
  int width = 0;
  int height = 0;
  int stride = 0;
  int sampleRate = 0;
  int channels = 0;
  std::string format;
  int64_t byteLength = 0;
  Payload payload;
  base::Time observedAt{};  // wall-clock time of the push (UTC)
  // Order of pushes across the bridge, from 1. Readers pass the sequence of
  // the sample they took last; unlike observedAt it never goes backwards.
  uint64_t sequence = 0;
};

// Every field but the payload and the sequence.
base::Json ToJson(const NativeMediaSample& sample);

struct NativeProducerRuntimeStats {
  bool runtimeReady = false;
  int64_t observedVideoFrames = 0;
  int64_t observedAudioFrames = 0;
  std::string videoProducerBackend;
  std::string audioProducerBackend;
  std::string videoProducerState;
  std::string audioProducerState;
  std::string lastVideoSampleAt;
  std::string lastAudioSampleAt;
  std::string lastVideoFormat;
  std::string lastAudioFormat;
  int64_t lastVideoWidth = 0;
  int64_t lastVideoHeight = 0;
  int64_t lastVideoStride = 0;
  std::string backendLastError;
  std::string debugVideoGeometry;
  std::string debugAudioPath;

  bool operator==(const NativeProducerRuntimeStats&) const = default;
};

template <typename V>
void VisitFields(V& v, NativeProducerRuntimeStats& r) {
  v("runtimeReady", r.runtimeReady);
  v("observedVideoFrames", r.observedVideoFrames);
  v("observedAudioFrames", r.observedAudioFrames);
  v("videoProducerBackend", r.videoProducerBackend);
  v("audioProducerBackend", r.audioProducerBackend);
  v("videoProducerState", r.videoProducerState);
  v("audioProducerState", r.audioProducerState);
  v("lastVideoSampleAt", r.lastVideoSampleAt);
  v("lastAudioSampleAt", r.lastAudioSampleAt);
  v("lastVideoFormat", r.lastVideoFormat);
  v("lastAudioFormat", r.lastAudioFormat);
  v("lastVideoWidth", r.lastVideoWidth);
  v("lastVideoHeight", r.lastVideoHeight);
  v("lastVideoStride", r.lastVideoStride);
  v("backendLastError", r.backendLastError);
  v("debugVideoGeometry", r.debugVideoGeometry);
  v("debugAudioPath", r.debugAudioPath);
}

// Every field, in order.
inline base::Json ToJson(const NativeProducerRuntimeStats& stats) { return base::ToJson(stats); }

// The handle alone for an empty kind, else handle + "::" + kind.
std::string QueueKey(std::string_view handle, std::string_view kind);

class NativeMediaBridge {
 public:
  struct Options {
    const base::Clock* clock = nullptr;         // push times; the system clock when null
    const capturelog::Writer* log = nullptr;    // the process's capture log when null
    // Called under the bridge's lock each time a reader is about to wait, so
    // tests can tell when a reader blocks. Must not call back into the bridge.
    std::function<void(const std::string& handle, const std::string& kind)> onReaderWait;
  };

  NativeMediaBridge();
  explicit NativeMediaBridge(Options options);
  NativeMediaBridge(const NativeMediaBridge&) = delete;
  NativeMediaBridge& operator=(const NativeMediaBridge&) = delete;

  // Statistics (kept when present) and the handle's own, video and audio queues.
  void Register(const std::string& handle);
  void Unregister(const std::string& handle);
  // The handle need not be registered: a push creates what it needs.
  void PushFrame(const std::string& handle, const std::string& kind, int64_t timestamp, int width, int height,
                 int stride, int sampleRate, int channels, const std::string& format, Payload payload);
  int QueueDepth(const std::string& handle, const std::string& kind) const;
  // Empties the queue; returns how many samples it held.
  int ClearQueue(const std::string& handle, const std::string& kind);
  NativeProducerRuntimeStats StatsSnapshot(const std::string& handle) const;
  std::optional<NativeMediaSample> LatestSample(const std::string& handle, const std::string& kind) const;
  // The newest sample pushed after afterSequence (any newest one for 0), without waiting.
  std::optional<NativeMediaSample> NextSampleSnapshot(const std::string& handle, const std::string& kind,
                                                      uint64_t afterSequence) const;
  // Waits for such a sample; the context's error when it ends first. An empty
  // handle gives base::ErrCanceled() at once.
  base::Result<NativeMediaSample> NextSample(const base::Context& ctx, const std::string& handle,
                                             const std::string& kind, uint64_t afterSequence);

 private:
  const NativeMediaSample* SelectLocked(const std::string& key, uint64_t afterSequence) const;
  void BroadcastLocked();

  const base::Clock& clock_;
  const capturelog::Writer& log_;
  std::function<void(const std::string&, const std::string&)> onReaderWait_;

  mutable std::mutex mu_;
  std::condition_variable_any cond_;
  uint64_t generation_ = 0;  // bumped by every broadcast, so waiters tell a wake-up from a spurious one
  uint64_t lastSequence_ = 0;
  std::unordered_map<std::string, NativeProducerRuntimeStats> stats_;
  std::unordered_map<std::string, std::deque<NativeMediaSample>> events_;
};

}  // namespace velmora::capture::mediabridge
