// The in-process meeting point between native capture and the publisher
// engine: a latest-value store per runtime handle and kind. Pushers hand over
// encoded video units and Opus packets; readers ask for the newest sample
// newer than the one they already have (or, for encoded video, the next one
// in turn), waiting when there is none, and never remove anything. Encoded
// H.264 video keeps its newest sixteen units, since every delta unit refers
// to the units before it and a reader that takes them in turn must not miss
// one when two come close together; raw video keeps only its newest frame,
// audio its newest four, any other kind its newest one. Per-handle statistics
// count the pushes.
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

#include "internal/base/bounded_queue.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/base/json_text.h"
#include "internal/base/time.h"
#include "internal/capture/model/media_sample.h"
#include "internal/capture/model/publisher_state.h"
#include "internal/capture/pipeline/capturelog/capturelog.h"

namespace velmora::capture::mediabridge {

// The sample and statistics records live in the capture model; these names
// keep the bridge's own spelling.
using capture::kKindAudio;
using capture::kKindVideo;
using capture::NativeMediaSample;
using capture::NativeProducerRuntimeStats;
using capture::Payload;
using capture::ToJson;

inline constexpr size_t kAudioQueueLimit = 4;
inline constexpr size_t kEncodedVideoQueueLimit = 16;

// Which sample a reader takes: the newest newer one, or the oldest newer one
// (every sample in turn). A reader that takes them in turn and finds that
// samples after its last one already left the queue is told so (skipped).
enum class TakeOrder { kNewest, kInTurn };

// Every field, in order.
inline base::Json ToJson(const NativeProducerRuntimeStats& stats) { return base::ToJson(stats); }

// The handle alone for an empty kind, else handle + "::" + kind.
std::string QueueKey(std::string_view handle, std::string_view kind);

class NativeMediaBridge : public MediaSampleSource {
 public:
  struct Options {
    const base::Clock* clock = nullptr;       // push times; the system clock when null
    const capturelog::Writer* log = nullptr;  // the runtime's capture log (LogOf); no log when null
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
  // The handle need not be registered: a push creates what it needs. An
  // audio packet may carry the level of its sound (-dBov, RFC 6464).
  void PushFrame(const std::string& handle, const std::string& kind, int64_t timestamp, int width, int height,
                 int stride, int sampleRate, int channels, const std::string& format, Payload payload,
                 std::optional<uint8_t> levelDbovDown = std::nullopt, bool voice = false);
  int QueueDepth(const std::string& handle, const std::string& kind) const;
  // Empties the queue; returns how many samples it held.
  int ClearQueue(const std::string& handle, const std::string& kind);
  NativeProducerRuntimeStats StatsSnapshot(const std::string& handle) const;
  std::optional<NativeMediaSample> LatestSample(const std::string& handle, const std::string& kind) const override;
  // The newest sample pushed after afterSequence (any newest one for 0), without waiting.
  std::optional<NativeMediaSample> NextSampleSnapshot(const std::string& handle, const std::string& kind,
                                                      uint64_t afterSequence) const;
  // Waits for such a sample; the context's error when it ends first. An empty
  // handle gives base::ErrCanceled() at once.
  base::Result<NativeMediaSample> NextSample(const base::Context& ctx, const std::string& handle,
                                             const std::string& kind, uint64_t afterSequence,
                                             TakeOrder order = TakeOrder::kNewest, bool* skipped = nullptr);

 private:
  const NativeMediaSample* SelectLocked(const std::string& key, uint64_t afterSequence,
                                        TakeOrder order = TakeOrder::kNewest, bool* skipped = nullptr) const;
  void BroadcastLocked();

  const base::Clock& clock_;
  const capturelog::Writer& log_;
  std::function<void(const std::string&, const std::string&)> onReaderWait_;

  mutable std::mutex mu_;
  std::condition_variable_any cond_;
  uint64_t generation_ = 0;  // bumped by every broadcast, so waiters tell a wake-up from a spurious one
  uint64_t lastSequence_ = 0;
  std::unordered_map<std::string, NativeProducerRuntimeStats> stats_;
  // Per handle and kind, dropping the oldest when full: audio keeps
  // kAudioQueueLimit samples, encoded video kEncodedVideoQueueLimit, raw video
  // and the handle's own queue only the latest.
  std::unordered_map<std::string, base::BoundedQueue<NativeMediaSample>> events_;
  // Per queue, the sequence of the newest sample that left it.
  std::unordered_map<std::string, uint64_t> evictedThrough_;
};

}  // namespace velmora::capture::mediabridge
