// The engine's session record and the steps that work on it. Only the
// engine's own sources include this; callers see the opaque record.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/bounded_queue.h"
#include "internal/capture/engine/engine.h"
#include "internal/capture/engine/engine_log.h"
#include "internal/capture/engine/platform.h"

namespace velmora::capture::engine {

inline constexpr char kBackendBaseName[] = "windows-mf-h264-poc";
inline constexpr size_t kMaxPushQueueDepth = 12;
inline constexpr int kMaxConsecutiveFailures = 30;

// One queued encoded unit.
struct PendingPushFrame {
  int32_t frameIndex = 0;
  int64_t timestampNs = 0;
  int64_t durationNs = 0;
  int64_t enqueueMonotonicNs = 0;
  int64_t grabMonotonicNs = 0;
  int32_t width = 0;
  int32_t height = 0;
  bool isKeyframe = false;
  std::vector<uint8_t> payload;
};

// A fixed-capacity byte ring of interleaved stereo float frames.
class AudioRing {
 public:
  void Reset(size_t capacity);
  size_t size() const { return size_; }
  size_t capacity() const { return data_.size(); }
  void Append(const uint8_t* bytes, size_t n);  // n <= free space
  void DropFront(size_t n);
  void CopyFront(uint8_t* out, size_t n) const;
  void Clear() { head_ = size_ = 0; }
  void Release() {
    data_.clear();
    data_.shrink_to_fit();
    Clear();
  }

 private:
  std::vector<uint8_t> data_;
  size_t head_ = 0;
  size_t size_ = 0;
};

}  // namespace velmora::capture::engine

struct VLWindowsMFH264State {
  using PendingPushFrame = velmora::capture::engine::PendingPushFrame;
  using Subtype = velmora::capture::engine::Subtype;
  using MediaType = velmora::capture::engine::MediaType;

  const VLWindowsMFH264Host* host = nullptr;

  std::atomic<bool> closed{false};
  std::atomic<bool> bootstrapEntered{false};
  std::atomic<bool> encoderReady{false};
  std::atomic<bool> nativeEncodedVideo{false};
  std::atomic<bool> nativeAudioFeed{false};
  bool includeAudio = false;
  // No apartments or media platform to start here; kept so stop mirrors start.
  bool comInitialized = false;
  bool mfStarted = false;
  uintptr_t hwnd = 0;
  int32_t displayIndex = 0;
  int32_t targetWidth = 0;
  int32_t targetHeight = 0;
  int32_t targetFrameRate = 0;
  int32_t targetBitrateKbps = 0;
  std::string handle;
  std::string backendName = velmora::capture::engine::kBackendBaseName;
  std::string encoderKind = "none";
  std::string selectedEncoderName;
  std::string activeProfile = "medium";
  std::string requestedVideoEncoderMode = "auto";
  std::string inputMediaType = "unset";
  std::string outputMediaType = "unset";
  std::string lastError;
  std::string videoGeometry;
  std::string audioPath;
  Subtype configuredInputSubtype = Subtype::kNone;
  Subtype configuredOutputSubtype = Subtype::kNone;
  std::atomic<bool> step5StopRequested{false};
  std::atomic<bool> step5LoopRunning{false};
  std::atomic<uint64_t> encodedSamplesCount{0};
  std::atomic<uint64_t> producedSamplesCount{0};
  std::atomic<uint64_t> pushedSamplesCount{0};
  std::atomic<uint64_t> droppedFramesCount{0};
  std::atomic<uint64_t> backpressureCount{0};
  // Grab ticks that came 1 ms or more after their time, the ticks skipped
  // because a grab was a whole frame time late, and the latest a tick came.
  std::atomic<uint64_t> lateTicksCount{0};
  std::atomic<uint64_t> skippedTicksCount{0};
  std::atomic<int64_t> maxTickLagNs{0};
  std::atomic<uint64_t> totalPushElapsedMs{0};
  std::atomic<int64_t> startupRequestedNs{0};
  std::atomic<int64_t> firstEncodedSampleNs{0};
  std::atomic<int64_t> firstPublishedSampleNs{0};
  std::atomic<int64_t> lastPublishedSampleNs{0};
  std::atomic<uint64_t> audioChunkPushCount{0};
  std::atomic<uint64_t> audioDuplicateSuppressedCount{0};
  std::atomic<int64_t> audioLastChunkTimestampNs{0};
  std::atomic<bool> audioPublishThreadRunning{false};
  std::atomic<bool> audioStartupPrimed{false};
  std::atomic<bool> audioStartupReleased{false};
  std::atomic<uint64_t> audioUnderrunCount{0};
  std::atomic<uint64_t> audioOverrunCount{0};
  std::atomic<uint64_t> audioRingbufferSamplesSent{0};
  std::atomic<int32_t> step5NextFrameIndex{1};
  bool keyframeGopConfigured = false;
  int32_t keyframeIntervalFrames = 0;
  int32_t nextForcedKeyframeFrame = 0;
  int32_t keyframeForceUntilFrame = 0;
  // Set by a viewer's key-frame request, served before the next encode.
  std::atomic<bool> keyframeRequested{false};
  std::thread step5Thread;
  std::thread audioThread;
  std::thread audioPublishThread;
  std::atomic<bool> pushStopRequested{false};
  std::thread pushThread;
  std::atomic<bool> pushThreadRunning{false};
  std::mutex pushMutex;
  std::condition_variable pushCv;
  // Full at kMaxPushQueueDepth: a push evicts the oldest delta unit, else the oldest unit.
  velmora::base::BoundedQueue<PendingPushFrame> pushQueue{
      velmora::capture::engine::kMaxPushQueueDepth, velmora::base::DropPolicy::kEvictChosen,
      [](std::deque<velmora::capture::engine::PendingPushFrame>& units) {
        return std::find_if(units.begin(), units.end(),
                            [](const velmora::capture::engine::PendingPushFrame& f) { return !f.isKeyframe; });
      }};
  // Payload buffers of handed-over units, reused so steady capture allocates nothing.
  std::vector<std::vector<uint8_t>> pushPayloadPool;
  // A key frame was asked for after an evicted delta and has not been queued
  // yet (under pushMutex).
  bool keyframeAskedAfterEviction = false;
  std::mutex audioMutex;
  std::condition_variable audioCv;
  velmora::capture::engine::AudioRing audioRingbuffer;
  size_t audioTargetChunkBytes = 0;
  size_t audioTargetChunkFrames = 0;
  int32_t audioSampleRate = 48000;
  int32_t audioChannels = 2;
  int64_t audioTargetChunkNs = 20000000;
  int64_t audioBaseTimestampNs = 0;
  int64_t audioNextPublishDeadlineNs = 0;
  std::unique_ptr<velmora::capture::engine::EncoderTransform> transform;
  std::unique_ptr<MediaType> configuredOutputType;
  std::unique_ptr<MediaType> configuredInputType;
  std::mutex textMutex;

  // Not read or written by more than one thread at a time: the caller's
  // thread during start and the first sample, then the capture thread.
  std::vector<uint8_t> fittedFrame;
  std::vector<uint8_t> inputBuffer;
};

namespace velmora::capture::engine {

using State = VLWindowsMFH264State;

// Helpers shared by the engine's sources.
EngineLog* LogOf(const State* s);
int64_t MonotonicNs(const State* s);
unsigned long ThreadIdValue();
// Copies of texts under the text lock.
std::string HandleOf(State* s);
std::string TextOf(State* s, const std::string State::*field);
void SetText(State* s, std::string State::*field, std::string value);

// Records a failure: last-error "WINDOWS-MF-H264-POC-MARKER-4 fail reason=... hr=..."
// (the platform's detail appended) and its log line. Null state: log only.
void Step4Fail(State* s, const char* reason, const Hr& hr);

// Encoder selection of start (leaves the record encoder-ready or with last-error set).
void SelectAndConfigureEncoder(State* s);
bool TryConfigureEncoder(State* s, EncoderActivation& activation, const char* kind, const std::string& name);
// The gate reason of the first-sample call ("ready" when it may run).
const char* ShouldRunStep4(State* s);
bool RunStep4(State* s);
bool ProduceFirstH264Sample(State* s, int width, int height, int fps, const std::string& kind,
                            const std::string& name);

// Thread bodies.
void Step5Loop(State* s);
void PushLoop(State* s);
void AudioLoop(State* s);
void AudioPublishLoop(State* s);
void StartAudioLoop(State* s);

// Puts one encoded unit into the push queue (dropping by the overflow rule);
// grabNs is when its frame was grabbed (0: unknown), for the latency probe.
void EnqueueEncodedFrame(State* s, int32_t frameIndex, int64_t sampleTime, int64_t duration, int width, int height,
                         const uint8_t* data, size_t size, int64_t grabNs = 0);

// The frame size the encoder codes for an input of w x h: the configured
// output type's, which can be smaller (even) than the input.
void CodedFrameSize(const State* s, int* w, int* h);

// Hands one unit to push-video and, for an unclaimed one, to record-video.
int32_t HandOverVideo(State* s, int64_t timestampNs, int64_t durationNs, int width, int height,
                      const std::string& profile, const uint8_t* data, size_t size);

}  // namespace velmora::capture::engine
