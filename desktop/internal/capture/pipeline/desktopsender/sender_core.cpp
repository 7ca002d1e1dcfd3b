/*
 * Takes encoded units from the capture side and hands them to a transport, keeping the state,
 * counters and last error that the statistics report. Video goes through a queue that one worker
 * thread per run drains, while audio goes straight to the transport on the caller's thread. One
 * mutex guards the shared state; it is released around sends and the key frame callback, but held
 * while the transport starts, changes profile or gives its statistics. So a transport must not
 * call back into the core from those three.
 */
#include "internal/capture/pipeline/desktopsender/sender_core.h"

#include <algorithm>

#include "internal/base/strings.h"
#include "internal/capture/pipeline/desktopsender/bootstrap.h"
#include "internal/room/room.h"

namespace velmora::capture::desktopsender {

namespace st = desktop_sender_state;

const base::Error& ErrDesktopSenderNativeNotImplemented() {
  static const base::Error e = base::Error::New("desktop native sender transport is not implemented");
  return e;
}

DesktopTransportStats DesktopSenderNativeTransport::Stats() {
  DesktopTransportStats s;
  s.state = "not-implemented";
  s.lastError = ErrDesktopSenderNativeNotImplemented().message();
  return s;
}

DesktopSenderCore::DesktopSenderCore(std::shared_ptr<DesktopSenderTransport> transport, const capturelog::Writer& log,
                                     std::function<void()> requestKeyFrame)
    : log_(log), requestKeyFrame_(std::move(requestKeyFrame)), transport_(std::move(transport)) {}

// A std::thread destroyed while still joinable ends the process, so the worker is joined here
// through Stop. The error is discarded because a destructor has no caller to give it to.
DesktopSenderCore::~DesktopSenderCore() { (void)Stop(); }

base::Error DesktopSenderCore::Start(const base::Context& ctx, const DesktopSenderConfig& config) {
  if (!transport_) return base::Error::New("desktop sender transport is nil");
  // Checked before any member changes, so a rejected configuration leaves the state and statistics
  // of the previous run as they were.
  if (auto err = ValidateVideoSenderConfig(config.video, config.publishPolicy)) return err;
  std::lock_guard lock(mu_);
  if (running_) return base::Error::New("desktop sender is already running");
  if (worker_.joinable()) worker_.join();  // the send task of an earlier run has ended
  cfg_ = config;
  activeProfile_ = config.video.activeProfile;
  state_ = st::kStarting;
  // A child of the caller's context: either the caller or Stop can end the run, and Stop does so
  // without cancelling anything else the caller runs.
  auto [runCtx, cancel] = base::WithCancel(ctx);
  cancel_ = cancel;
  running_ = true;
  stopRequested_ = false;
  // The transport starts under the core's lock (core lock, then the transport's).
  if (auto err = transport_->Start(runCtx, cfg_.transportConfig)) {
    lastError_ = err.message();
    state_ = st::kFailed;
    running_ = false;
    cancel();
    return err;
  }
  state_ = st::kConnected;
  worker_ = std::thread([this, runCtx = runCtx] { VideoSendLoop(runCtx); });
  return {};
}

// False means that no run is accepting units. A unit dropped for lack of room still returns true
// and shows up in the counters. Example: of five units one is turned away at the queue and one is
// pushed out by a later unit, which gives produced 5, queued 4, dropped 2, and sent 3 if the
// transport takes the rest.
bool DesktopSenderCore::PushVideo(EncodedVideoUnit unit) {
  bool keyFrameNeeded = false;
  {
    std::lock_guard lock(mu_);
    if (!running_ || stopRequested_) return false;
    videoProduced_++;
    if (unit.profile != activeProfile_) {
      log_.Logf("DESKTOP-SENDER-MARKER profile-transition-accept handle=core activeProfile={} sampleProfile={} bytes={}",
                activeProfile_, unit.profile, unit.payload.size());
    }
    if (!pendingVideo_.empty() && !ShouldReplaceQueuedEncodedVideo(&pendingVideo_.back(), unit)) {
      videoDropped_++;
      keyFrameNeeded = pendingVideo_.NoteDropped(unit);
    } else {
      auto pushed = pendingVideo_.Push(std::move(unit));
      videoDropped_ += pushed.dropped.size();
      keyFrameNeeded = pushed.requestKeyFrame;
      if (pushed.queued) {
        videoQueued_++;
        cond_.notify_all();
      }
    }
  }
  // Runs after the lock is released, so the callback may call into this class without deadlocking.
  if (keyFrameNeeded) {
    log_.Logf("DESKTOP-SENDER-MARKER keyframe-request handle=core reason=video-dropped");
    if (requestKeyFrame_) requestKeyFrame_();
  }
  return true;  // the sender has taken responsibility for the unit
}

void DesktopSenderCore::VideoSendLoop(base::Context ctx) {
  std::stop_token stop = ctx.StopToken();
  std::unique_lock lock(mu_);
  for (;;) {
    // The stop token also ends the wait, possibly with an empty queue and stopRequested_ still
    // false; hence the two checks before Pop.
    cond_.wait(lock, stop, [&] { return stopRequested_ || !pendingVideo_.empty(); });
    if (stopRequested_ || ctx.Done()) break;
    if (pendingVideo_.empty()) continue;
    EncodedVideoUnit unit = std::move(*pendingVideo_.Pop());
    auto transport = transport_;
    // Unlocked for the send, so a slow transport blocks neither PushVideo nor Stop, which needs
    // the lock to cancel this very send.
    lock.unlock();
    log_.Logf("DESKTOP-SENDER-MARKER transport-sendvideo-called profile={} bytes={} keyframe={} codec={}", unit.profile,
              unit.payload.size(), unit.keyframe, unit.codec);
    base::Error err = transport->SendVideo(ctx, std::move(unit));
    lock.lock();
    if (err.Is(room::ErrTrackRefused())) {
      // The room refused the video line: the unit is not sent, and the
      // statistics name the refusal; the sender is not degraded by it.
      videoDropped_++;
    } else if (err) {
      lastError_ = err.message();
      state_ = st::kDegraded;
      videoDropped_++;
    } else {
      // Counts hand-overs that the transport accepted, not writes to the room. This is also the
      // one place that brings a degraded sender back to streaming, including after an audio
      // failure.
      videoSent_++;
      state_ = st::kStreaming;
    }
  }
}

bool DesktopSenderCore::PushAudio(EncodedAudioUnit unit) {
  bool running, stopping;
  std::shared_ptr<DesktopSenderTransport> transport;
  {
    std::lock_guard lock(mu_);
    running = running_;
    stopping = stopRequested_;
    transport = transport_;
  }
  if (running && !stopping && transport) {
    // Read before the move below, because the failure log needs these values after the unit is
    // gone.
    size_t bytes = unit.payload.size();
    int64_t rate = unit.sampleRate, channels = unit.channels;
    base::Error err = transport->SendAudio(base::Context::Background(), std::move(unit));
    if (!err) return true;
    // A refused audio line: the chunk is dropped there (the statistics count
    // it and name the refusal) and taken here, as a refused video unit is, so
    // that a share without its sound does not fail every chunk for its length.
    if (err.Is(room::ErrTrackRefused())) return true;
    {
      std::lock_guard lock(mu_);
      lastError_ = err.message();
      state_ = st::kDegraded;
    }
    log_.Logf("DESKTOP-SENDER-MARKER audio-transport-send-failed bytes={} sampleRate={} channels={} err={}", bytes, rate,
              channels, base::Quote(err.message()));
    return false;
  }
  log_.Logf("DESKTOP-SENDER-MARKER audio-push-skipped running={} stopRequested={} transportReady={} bytes={}",
            running ? 1 : 0, stopping ? 1 : 0, transport ? 1 : 0, unit.payload.size());
  return false;
}

base::Error DesktopSenderCore::UpdateProfile(const DesktopVideoProfile& profile) {
  std::lock_guard lock(mu_);
  const auto& allowed = cfg_.publishPolicy.allowedProfiles;
  if (std::find(allowed.begin(), allowed.end(), profile) == allowed.end())
    return base::Error::New("profile " + base::Quote(profile) + " is not allowed by publish policy");
  // Validated on a copy, so a rejected profile leaves the configuration in use untouched.
  VideoSenderConfig video = cfg_.video;
  video.activeProfile = profile;
  if (auto err = ValidateVideoSenderConfig(video, cfg_.publishPolicy)) return err;
  activeProfile_ = profile;
  cfg_.video.activeProfile = profile;
  if (running_ && transport_) {
    if (auto err = transport_->UpdateProfile(base::Context::Background(), profile)) {
      lastError_ = err.message();
      return err;
    }
  }
  return {};
}

DesktopSenderStats DesktopSenderCore::Stats() {
  std::lock_guard lock(mu_);
  DesktopTransportStats t;
  if (transport_) t = transport_->Stats();
  // The transport writes after the hand-over (a lost room fails there, not in
  // SendVideo): its failure degrades the sender until a hand-over succeeds again.
  if (running_ && !stopRequested_ && t.state == kTransportDegraded &&
      (state_ == st::kConnected || state_ == st::kStreaming)) {
    state_ = st::kDegraded;
    lastError_ = t.lastError;
  }
  // The sender's error names the room's refusals, after an error of its own.
  std::string lastError = lastError_;
  for (const std::string* refused : {&t.videoRefused, &t.audioRefused}) {
    if (refused->empty() || lastError.find(*refused) != std::string::npos) continue;
    lastError += (lastError.empty() ? "" : "; ") + *refused;
  }
  return DesktopSenderStats{state_,       activeProfile_, videoProduced_, videoQueued_,   videoSent_,
                            videoDropped_, t.audioSent,    t.audioDropped,  lastError,     t.videoRefused,
                            t.audioRefused};
}

base::Error DesktopSenderCore::Stop() {
  std::thread worker;
  std::shared_ptr<DesktopSenderTransport> transport;
  {
    std::lock_guard lock(mu_);
    // Stopping an idle sender succeeds and keeps its state, so a failed start still reads as
    // failed.
    if (!running_) return {};
    state_ = st::kStopping;
    stopRequested_ = true;
    if (cancel_) cancel_();
    cond_.notify_all();
    worker = std::move(worker_);
    transport = transport_;
  }
  // Joined without the lock, which the worker must take again after its send. The transport is
  // stopped afterwards, so the worker never sends video to a stopped transport.
  if (worker.joinable()) worker.join();
  base::Error err = transport ? transport->Stop() : base::Error();
  std::lock_guard lock(mu_);
  // Units left over from this run must not reach the next one. None can be added meanwhile, as
  // stopRequested_ stays true until the next Start.
  pendingVideo_.Clear();
  running_ = false;
  if (err) {
    lastError_ = err.message();
    state_ = st::kFailed;
    return err;
  }
  state_ = st::kStopped;
  return {};
}

bool DesktopSenderCore::IncludeAudio() {
  std::lock_guard lock(mu_);
  return cfg_.transportConfig.includeAudio;
}

DesktopVideoProfile DesktopSenderCore::ActiveProfile() {
  std::lock_guard lock(mu_);
  return activeProfile_;
}

}  // namespace velmora::capture::desktopsender
