// Feeds one local track of the publisher engine from one queue of the media
// bridge ("video" or "audio" of a runtime handle), in one of two modes: pulled
// by the room client's writer (NextSample waits for a newer sample, repairs
// H.264 or runs raw frames through the software encoder), or written by a
// realtime writer task of its own (encoded H.264 and Opus): the video writer
// writes each unit as soon as the bridge has it, the audio writer wakes on a
// fixed tick and writes the newest newer packet without waiting. The
// provider counts what it published.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/capture/model/media_sample.h"
#include "internal/capture/model/records.h"
#include "internal/capture/model/video_encoder.h"
#include "internal/capture/pipeline/capturelog/capturelog.h"
#include "internal/capture/pipeline/mediabridge/media_bridge.h"
#include "internal/room/room.h"

namespace velmora::capture::sampleprovider {

// The one spelling of a format for comparisons: every H.264 name ("avc",
// "h264", "annexb-h264") is "video/h264", "vp8" is "video/vp8", "opus" is
// "audio/opus"; anything else trimmed and lower-cased.
std::string CanonicalSampleFormat(std::string_view format);

// One second over the frame rate; 1/12 s when the rate is not positive.
std::chrono::nanoseconds VideoFallbackDuration(int64_t frameRate);

// How long a bridge sample plays: the timestamp difference to the last one
// when it is 5 ms to 2 s, else the observed-time difference when positive,
// else the fallback.
std::chrono::nanoseconds SampleDurationForBridgeSample(int64_t lastTimestampNs, std::optional<base::Time> lastObservedAt,
                                                       std::chrono::nanoseconds fallback,
                                                       const NativeMediaSample& sample);

// Whether a raw RGBA/BGRA frame looks black at nine probe points (a diagnostic).
bool RawVideoSampleLooksBlack(const NativeMediaSample& sample);

struct BridgeSampleProviderOptions {
  std::shared_ptr<mediabridge::NativeMediaBridge> bridge;
  std::string handle;
  std::string kind;            // "video" or "audio"
  std::string expectedFormat;  // empty when the provider encodes raw frames
  std::vector<std::string> rawVideoFormats;
  std::unique_ptr<SoftwareVideoEncoder> videoEncoder;  // owned; closed by Close
  std::chrono::nanoseconds fallbackDuration{0};
  Session session;
  const capturelog::Writer* log = nullptr;  // no log when null
  const base::Clock* clock = nullptr;       // the system clock when null
};

class BridgeSampleProvider : public room::SampleProvider {
 public:
  explicit BridgeSampleProvider(BridgeSampleProviderOptions options);
  ~BridgeSampleProvider() override;

  // The pull-mode entry the room client's writer calls.
  base::Result<room::ProvidedSample> NextSample(const base::Context& ctx) override;

  bool UseRealtimeVideoWriter() const;
  bool UseRealtimeAudioWriter() const;
  // Start the writer task unless the provider is closed or a writer runs.
  void StartRealtimeVideoWriter(std::shared_ptr<room::LocalTrack> track);
  void StartRealtimeAudioWriter(std::shared_ptr<room::LocalTrack> track);

  void RecordPublishedSample();
  int64_t PublishedSamplesSnapshot();
  std::string LastPublishedAtSnapshot();
  // A new copy of the session: the video fallback duration and the encoder follow it.
  void UpdateSession(const Session& session);
  // A viewer needs a key frame: the provider's software encoder makes the next
  // frame one. Does nothing without an encoder.
  void RequestKeyFrame();
  // Final: stops the writer task (waiting for it unless called on it) and
  // closes the encoder. A second call does nothing.
  [[nodiscard]] base::Error Close();

  const std::string& kind() const { return kind_; }
  std::chrono::nanoseconds FallbackDurationForTesting();

 private:
  enum class WriterKind { kVideo, kAudio };
  void StartWriter(WriterKind which, std::shared_ptr<room::LocalTrack> track);
  void VideoWriterLoop(room::LocalTrack& track, std::chrono::nanoseconds tick, const base::Context& ctx);
  void AudioWriterLoop(room::LocalTrack& track, std::chrono::nanoseconds tick);
  // Waits until the deadline or the writer's stop; false on stop.
  bool WaitTick(std::chrono::steady_clock::time_point until);
  void MarkTaken(const NativeMediaSample& sample);  // under mu_
  void RecordPublishedLocked();

  const std::shared_ptr<mediabridge::NativeMediaBridge> bridge_;
  const std::string handle_;
  const std::string kind_;
  const std::string expectedFormat_;
  const std::vector<std::string> rawVideoFormats_;
  const capturelog::Writer& log_;
  const base::Clock& clock_;
  const bool video_;

  std::mutex mu_;
  std::condition_variable cond_;
  std::unique_ptr<SoftwareVideoEncoder> videoEncoder_;
  std::chrono::nanoseconds fallbackDuration_;
  Session session_;
  uint64_t lastSequence_ = 0;
  std::optional<base::Time> lastObservedAt_;
  int64_t lastTimestampNs_ = 0;
  bool firstSampleSent_ = false;
  int64_t publishedSamples_ = 0;
  // Times the realtime video writer found units gone from the bridge before it took them.
  int64_t skippedSamples_ = 0;
  std::string lastPublishedAt_;
  bool closed_ = false;
  bool encoderClosed_ = false;
  bool writerRunning_ = false;
  bool writerStop_ = false;
  std::function<void()> writeCancel_;  // ends the video writer's wait on the bridge
  std::thread writer_;
};

}  // namespace velmora::capture::sampleprovider
