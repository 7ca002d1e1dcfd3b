// The room transport of the desktop sender: joins the room as a participant
// of its own, publishes "desktop-sender:screen" (H.264) and, with audio,
// "desktop-sender:screen-audio" (Opus), and writes the sender's units from
// two bounded queues. Two write tasks pace the writes by the units' capture
// timestamps against one playout clock shared by video and audio, after a
// short priming of each queue; both run the same lane. A dropped delta unit drops the deltas after it
// until a key frame, which is asked for. While writes fail (or once the room
// is lost) the statistics say "degraded" with the error. A room that refuses
// one of the two lines gets the other alone; the statistics name the refusal.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/capture/model/pacing_clock.h"
#include "internal/capture/model/runtime.h"
#include "internal/capture/pipeline/capturelog/capturelog.h"
#include "internal/capture/model/desktop_sender.h"
#include "internal/base/bounded_queue.h"
#include "internal/capture/pipeline/desktopsender/signal_url.h"
#include "internal/capture/pipeline/desktopsender/video_queue.h"
#include "internal/room/room.h"

namespace velmora::capture::desktopsender {

inline constexpr char kVideoTrackName[] = "desktop-sender:screen";
inline constexpr char kAudioTrackName[] = "desktop-sender:screen-audio";
inline constexpr size_t kTransportVideoLimit = 16;
inline constexpr size_t kTransportAudioLimit = 128;

room::CodecCapability DesktopSenderVideoCodec();
room::CodecCapability DesktopSenderAudioCodec();

class DesktopSenderLiveKitRoomTransport : public DesktopSenderTransport {
 public:
  struct Options {
    std::shared_ptr<room::RoomClient> client;
    const capturelog::Writer* log = nullptr;  // no log when null
    // The room-token preflight; the HTTP request when empty.
    PreflightFn preflight;
    // How long Start waits for the preflight request to go out before it
    // connects (never for its answer).
    std::chrono::milliseconds preflightSendWait{500};
    // What the write tasks pace by; the steady clock when null.
    const PacingClock* clock = nullptr;
    // Asks the encoder feeding this sender for a key frame (a viewer lost its
    // picture); none when empty.
    std::function<void()> requestKeyFrame;
  };

  explicit DesktopSenderLiveKitRoomTransport(Options options);
  ~DesktopSenderLiveKitRoomTransport() override;

  base::Error SendAudio(const base::Context& ctx, EncodedAudioUnit unit) override;
  base::Error SendVideo(const base::Context& ctx, EncodedVideoUnit unit) override;
  base::Error Start(const base::Context& ctx, const DesktopTransportConfig& config) override;
  DesktopTransportStats Stats() override;
  base::Error Stop() override;
  base::Error UpdateProfile(const base::Context& ctx, const DesktopVideoProfile& profile) override;

  // Preflight tasks not yet joined: those still running, and at most the
  // ones that ended since the last start (tests).
  size_t KeptPreflightTasks();

 private:
  using SteadyTime = PacingClock::TimePoint;

  struct Lane;
  template <typename Queue, typename Take, typename Write, typename Written>
  void RunLane(const Lane& lane, Queue& queue, Take take, Write write, Written written);
  void VideoWriteLoop(uint64_t id);
  void AudioWriteLoop(uint64_t id);
  int64_t ResolveSharedPlayoutBaseTSLocked() const;
  // Waits until the deadline or a stop; the lock is released meanwhile.
  void SleepLocked(std::unique_lock<std::mutex>& lock, SteadyTime until);
  int64_t DefaultVideoDurationLocked() const;
  // logUrl: the websocket form with its access token redacted.
  void StartPreflight(const std::string& url, const std::string& token, const std::string& logUrl);
  void RequestKeyFrame(const char* reason);

  const capturelog::Writer& log_;
  const PacingClock& clock_;
  std::shared_ptr<room::RoomClient> client_;
  PreflightFn preflight_;
  std::chrono::milliseconds preflightSendWait_;
  std::function<void()> requestKeyFrame_;

  std::mutex mu_;
  std::condition_variable cond_;
  DesktopTransportConfig cfg_;
  std::shared_ptr<room::Room> room_;
  std::shared_ptr<room::LocalTrack> videoTrack_;
  std::shared_ptr<room::TrackPublication> videoPub_;
  std::shared_ptr<room::LocalTrack> audioTrack_;
  std::shared_ptr<room::TrackPublication> audioPub_;
  bool started_ = false;
  bool stopRequested_ = false;
  DesktopVideoProfile activeProfile_;
  uint64_t videoSent_ = 0, videoDropped_ = 0, audioSent_ = 0, audioDropped_ = 0;
  std::string lastError_;
  std::string writeError_;  // the last failed write (or the room's loss), until a write succeeds
  // The room refused the video (or the audio) track: the share runs with the
  // other one alone, and units of the refused one are refused with this.
  base::Error videoRefused_, audioRefused_;
  PendingVideoQueue pendingVideo_{kTransportVideoLimit};
  base::BoundedQueue<EncodedAudioUnit> pendingAudio_{kTransportAudioLimit, base::DropPolicy::kDropOldest};
  std::thread videoTask_, audioTask_;  // joined by Stop ("videoDone", "audioDone")
  uint64_t videoLoopSeq_ = 0, audioLoopSeq_ = 0;
  int activeVideo_ = 0, activeAudio_ = 0;
  int64_t lastAudioTS_ = 0;
  uint64_t lastAudioSeq_ = 0;
  int64_t lastVideoTS_ = 0;
  std::optional<SteadyTime> playoutStart_;
  int64_t playoutBaseTS_ = 0;
  bool videoPrimed_ = false, audioPrimed_ = false;

  struct PreflightTask {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  std::mutex preflightMu_;
  std::vector<PreflightTask> preflightTasks_;
};

// The room client that desktop senders of a runtime join rooms with: a
// recording room when VL_DESKTOP_ROOM_RECORD_DIR names a folder, else the
// networked client the program gives (Use), else one that fails to connect.
class DesktopSenderRoomClient {
 public:
  explicit DesktopSenderRoomClient(CaptureRuntime& runtime);
  std::shared_ptr<room::RoomClient> Get() const;
  // Chooses again with this networked client.
  void Use(std::shared_ptr<room::RoomClient> networked);
  // Takes this client whatever the configuration says (tests).
  void Set(std::shared_ptr<room::RoomClient> client);

 private:
  const base::Env& env_;
  mutable std::mutex mu_;
  std::shared_ptr<room::RoomClient> client_;
};

// An empty text, "whip" and "livekit-room" (trimmed, any case) give the room
// transport, "native" the placeholder; anything else fails.
// requestKeyFrame (may be empty) asks the sender's encoder for a key frame.
base::Result<std::shared_ptr<DesktopSenderTransport>> NewDesktopSenderTransport(
    const std::string& transport, std::shared_ptr<room::RoomClient> client, const capturelog::Writer& log,
    const PacingClock& clock = SteadyPacingClock(), std::function<void()> requestKeyFrame = {});

}  // namespace velmora::capture::desktopsender
