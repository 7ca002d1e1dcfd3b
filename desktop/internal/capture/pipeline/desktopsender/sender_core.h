// The desktop sender: a bounded queue of pending video units (at most four,
// thinned by the acceptance rule and by evicting deltas before keyframes; a
// dropped delta drops the deltas after it until a key frame, which is asked
// for), a send task that hands them to the transport one at a time, and
// audio passed straight through to the transport. Write errors the transport
// reports after a hand-over show as "degraded" with their text. Also the
// placeholder transport "native".
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "internal/capture/pipeline/capturelog/capturelog.h"
#include "internal/capture/model/desktop_sender.h"
#include "internal/capture/pipeline/desktopsender/video_queue.h"

namespace velmora::capture::desktopsender {

inline constexpr size_t kCorePendingVideoLimit = 4;
// A transport's statistics state while its writes after the hand-over fail.
inline constexpr char kTransportDegraded[] = "degraded";

class DesktopSenderCore : public DesktopSender {
 public:
  // requestKeyFrame (may be empty) asks the encoder feeding the sender for a key frame.
  DesktopSenderCore(std::shared_ptr<DesktopSenderTransport> transport, const capturelog::Writer& log,
                    std::function<void()> requestKeyFrame = {});
  ~DesktopSenderCore() override;

  bool PushAudio(EncodedAudioUnit unit) override;
  bool PushVideo(EncodedVideoUnit unit) override;
  base::Error Start(const base::Context& ctx, const DesktopSenderConfig& config) override;
  DesktopSenderStats Stats() override;
  base::Error Stop() override;
  base::Error UpdateProfile(const DesktopVideoProfile& profile) override;

  // The transport config's audio flag, read under the core's lock.
  bool IncludeAudio();
  DesktopVideoProfile ActiveProfile();

 private:
  void VideoSendLoop(base::Context ctx);

  const capturelog::Writer& log_;
  const std::function<void()> requestKeyFrame_;
  std::mutex mu_;
  std::condition_variable_any cond_;
  std::shared_ptr<DesktopSenderTransport> transport_;
  DesktopSenderConfig cfg_;
  DesktopSenderState state_ = desktop_sender_state::kIdle;
  DesktopVideoProfile activeProfile_;
  std::string lastError_;
  uint64_t videoProduced_ = 0;
  uint64_t videoQueued_ = 0;
  uint64_t videoSent_ = 0;
  uint64_t videoDropped_ = 0;
  PendingVideoQueue pendingVideo_{kCorePendingVideoLimit};
  bool running_ = false;
  bool stopRequested_ = false;
  std::function<void()> cancel_;
  std::thread worker_;  // the send task; joined by Stop ("workerDone")
};

const base::Error& ErrDesktopSenderNativeNotImplemented();

// Every operation but Stop fails with ErrDesktopSenderNativeNotImplemented().
class DesktopSenderNativeTransport : public DesktopSenderTransport {
 public:
  base::Error SendAudio(const base::Context&, EncodedAudioUnit) override { return ErrDesktopSenderNativeNotImplemented(); }
  base::Error SendVideo(const base::Context&, EncodedVideoUnit) override { return ErrDesktopSenderNativeNotImplemented(); }
  base::Error Start(const base::Context&, const DesktopTransportConfig&) override {
    return ErrDesktopSenderNativeNotImplemented();
  }
  DesktopTransportStats Stats() override;
  base::Error Stop() override { return {}; }
  base::Error UpdateProfile(const base::Context&, const DesktopVideoProfile&) override {
    return ErrDesktopSenderNativeNotImplemented();
  }
};

}  // namespace velmora::capture::desktopsender
