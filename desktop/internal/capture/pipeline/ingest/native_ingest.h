// The engine's way into the publishing pipeline: three callbacks. Push-video
// repairs each H.264 access unit (Annex-B form, cached parameter sets in front
// of an IDR that lacks them) and hands it to the handle's desktop sender.
// Record-audio encodes each 20 ms chunk to Opus and hands the packets, on a
// steady dispatch grid, to the sender; without a sender the chunk waits in a
// small queue for a worker that encodes it for the media bridge. Record-video
// queues units no sender took for a worker that pushes them to the bridge.
// The engine's threads only copy and enqueue; they never wait.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>

#include "internal/base/bounded_queue.h"
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/capture/model/runtime.h"
#include "internal/capture/pipeline/capturelog/capturelog.h"
#include "internal/capture/pipeline/desktopsender/audio_dispatch.h"
#include "internal/capture/pipeline/desktopsender/registry.h"
#include "internal/capture/pipeline/h264/parameter_cache.h"
#include "internal/capture/pipeline/nativebackend/native_backend.h"
#include "internal/capture/pipeline/opus/audio_encoder.h"

namespace velmora::capture::ingest {

// Encoded units wait here for the bridge; every delta unit refers to the ones
// before it, so the queue holds half a second of units rather than dropping
// one when the submit worker is a moment late.
inline constexpr size_t kVideoSubmitCapacity = 16;
inline constexpr size_t kAudioSubmitCapacity = 16;
inline constexpr int64_t kAudioPacketNs = 20000000;
// The form of the engine's encoded video: both of its encoders (the Media
// Foundation transform and OpenH264) write Annex-B access units.
inline constexpr h264::H264Form kEngineVideoForm = h264::H264Form::kAnnexB;

class NativeMediaIngest {
 public:
  struct Deps {
    const capturelog::Writer& log;
    desktopsender::DesktopSenderRegistry& senders;
    desktopsender::AudioDispatchState& audio;
    h264::H264ParameterSetCache& parameterSets;
    opus::WindowsAudioEncoderTable& encoders;
    nativebackend::ActiveMediaBridge& activeBridge;
  };
  explicit NativeMediaIngest(Deps deps);
  // The runtime's ingest over the runtime's tables.
  explicit NativeMediaIngest(CaptureRuntime& runtime);
  ~NativeMediaIngest();
  NativeMediaIngest(const NativeMediaIngest&) = delete;
  NativeMediaIngest& operator=(const NativeMediaIngest&) = delete;

  // 1 taken by the handle's sender, 0 no sender, -1 rejected.
  int32_t PushVideo(const char* handle, int64_t timestampNs, int64_t durationNs, int32_t width, int32_t height,
                    const char* profile, const uint8_t* payload, int32_t payloadLen);
  void RecordVideo(const char* handle, int64_t timestampNs, int32_t width, int32_t height, int32_t stride,
                   const char* format, const uint8_t* payload, int32_t payloadLen);
  void RecordAudio(const char* handle, int64_t timestampNs, int32_t sampleRate, int32_t channels, const char* format,
                   const uint8_t* payload, int32_t payloadLen);

  // The engine's callback shapes, with this ingest as the context.
  static int32_t PushVideoCallback(void* context, const char* handle, int64_t timestampNs, int64_t durationNs,
                                   int32_t width, int32_t height, const char* profile, const uint8_t* payload,
                                   int32_t payloadLen);
  static void RecordVideoCallback(void* context, const char* handle, int64_t timestampNs, int32_t width,
                                  int32_t height, int32_t stride, const char* format, const uint8_t* payload,
                                  int32_t payloadLen);
  static void RecordAudioCallback(void* context, const char* handle, int64_t timestampNs, int32_t sampleRate,
                                  int32_t channels, const char* format, const uint8_t* payload, int32_t payloadLen);

  // Forgets the handle's first-chunk mark, dispatch timing and sequence.
  void ResetAudioDispatchState(const std::string& handle) { audio_.Reset(handle); }

  // Waits until both submit queues are empty and no job is in progress (tests, benchmarks).
  void DrainForTesting();

 private:
  struct PendingVideoSubmit {
    std::string handleId;
    int64_t timestampNs = 0;
    int32_t width = 0, height = 0, stride = 0;
    std::string format;
    std::vector<uint8_t> payload;
  };
  struct PendingAudioSubmit {
    std::string handleId;
    int64_t timestampNs = 0;
    int32_t sampleRate = 0, channels = 0;
    std::string format;
    std::vector<uint8_t> payload;
  };

  void EnsureSubmitWorkers();
  void VideoSubmitWorker();
  void AudioSubmitWorker();
  // Empties the active bridge's audio queue of the handle, logging what it held.
  void ClearBridgeAudioLogged(const std::string& handle);

  const capturelog::Writer& log_;
  desktopsender::DesktopSenderRegistry& senders_;
  desktopsender::AudioDispatchState& audio_;
  h264::H264ParameterSetCache& parameterSets_;
  opus::WindowsAudioEncoderTable& encoders_;
  nativebackend::ActiveMediaBridge& activeBridge_;

  std::once_flag submitOnce_;
  std::mutex qmu_;
  std::condition_variable qcond_;
  bool stopping_ = false;
  int busy_ = 0;
  base::BoundedQueue<PendingVideoSubmit> videoQ_{kVideoSubmitCapacity, base::DropPolicy::kDropOldest};
  base::BoundedQueue<PendingAudioSubmit> audioQ_{kAudioSubmitCapacity, base::DropPolicy::kDropOldest};
  std::thread videoWorker_, audioWorker_;
};

}  // namespace velmora::capture::ingest
