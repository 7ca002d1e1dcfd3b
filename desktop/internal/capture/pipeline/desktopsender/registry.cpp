/*
 * Keeps a map from handle to sender and routes starts, pushes, queries and stops through it.
 * StartForHandle turns a bootstrap into a config, wraps a new transport in a DesktopSenderCore,
 * registers the core and then starts it. Later calls look the sender up with Find and work on the
 * shared pointer after the lock is gone. mu_ guards the map alone, so a slow start, push or stop
 * on one handle does not hold up the others.
 */
#include "internal/capture/pipeline/desktopsender/registry.h"

#include "internal/base/strings.h"
#include "internal/capture/model/keyframe_requests.h"
#include "internal/capture/pipeline/desktopsender/bootstrap.h"
#include "internal/capture/pipeline/desktopsender/room_transport.h"
#include "internal/capture/pipeline/desktopsender/sender_core.h"

namespace velmora::capture::desktopsender {

// log and audio are kept by reference and must outlive the registry.
DesktopSenderRegistry::DesktopSenderRegistry(const capturelog::Writer& log, DesktopSenderTransportFactory factory,
                                             AudioDispatchState& audio,
                                             std::function<void(const std::string&)> requestKeyFrame)
    : log_(log), factory_(std::move(factory)), audio_(audio), requestKeyFrame_(std::move(requestKeyFrame)) {}

// The lambdas hold the runtime by reference, so it must outlive the registry. The room client is
// fetched at each factory call, so a client swapped in later serves the senders started after the
// swap.
DesktopSenderRegistry::DesktopSenderRegistry(CaptureRuntime& runtime)
    : DesktopSenderRegistry(
          capturelog::LogOf(runtime),
          [&runtime](const std::string& transport, const std::string& handle) {
            auto& keyFrames = runtime.Table<KeyFrameRequests>();
            return NewDesktopSenderTransport(transport, runtime.Table<DesktopSenderRoomClient>().Get(),
                                             capturelog::LogOf(runtime), runtime.pacingClock(),
                                             [&keyFrames, handle] { (void)keyFrames.Request(handle); });
          },
          runtime.Table<AudioDispatchState>(),
          [&runtime](const std::string& handle) { (void)runtime.Table<KeyFrameRequests>().Request(handle); }) {}

base::Error DesktopSenderRegistry::StartForHandle(const base::Context& ctx, const std::string& handle,
                                                  const DesktopSenderBootstrap& bootstrap) {
  auto cfg = DesktopSenderConfigFromBootstrap(bootstrap);
  if (!cfg.ok()) return cfg.error();
  log_.Logf("DESKTOP-SENDER-MARKER sender-factory-enter handle={} transport={} activeProfile={}", handle,
            cfg->transport, cfg->video.activeProfile);
  // An empty factory becomes an error result here; calling it would throw std::bad_function_call.
  auto transport = factory_ ? factory_(cfg->transport, handle) : base::Result<std::shared_ptr<DesktopSenderTransport>>(
                                                             base::Error::New("desktop sender transport is nil"));
  if (!transport.ok()) {
    log_.Logf("DESKTOP-SENDER-MARKER sender-factory-exit handle={} ok=0 err={}", handle,
              base::Quote(transport.error().message()));
    return transport.error();
  }
  log_.Logf("DESKTOP-SENDER-MARKER sender-factory-exit handle={} ok=1 transport={}", handle, cfg->transport);
  std::function<void()> requestKeyFrame;
  // The callback owns copies of the function and the handle, so it does not depend on the
  // registry. Without requestKeyFrame_ the core gets an empty function.
  if (requestKeyFrame_) requestKeyFrame = [request = requestKeyFrame_, handle] { request(handle); };
  auto core = std::make_shared<DesktopSenderCore>(*transport, log_, std::move(requestKeyFrame));
  {
    std::unique_lock lock(mu_);
    log_.Logf("DESKTOP-SENDER-MARKER registry-register handle={} session={} transport={}", handle, cfg->sessionId,
              cfg->transport);
    // The check and the insert share one exclusive lock, so of two starts racing for a handle one
    // gets the error. The core enters the map before Start runs, which means Find can return a
    // sender that is still starting.
    if (senders_.count(handle) != 0)
      return base::Error::New("desktop sender for handle " + base::Quote(handle) + " is already registered");
    senders_[handle] = core;
    log_.Logf("DESKTOP-SENDER-MARKER registry-register-done handle={} ok=1 transport={}", handle, cfg->transport);
  }
  log_.Logf("DESKTOP-SENDER-MARKER sender-start-begin handle={} transport={}", handle, cfg->transport);
  log_.Logf("DESKTOP-SENDER-MARKER video-path-primary handle={} path=desktop-sender-livekit-room transport={} "
            "legacyVideoAllowed=0",
            handle, cfg->transport);
  if (auto err = core->Start(ctx, *cfg)) {
    {
      std::unique_lock lock(mu_);
      auto it = senders_.find(handle);
      // Start ran without the lock, so a StopForHandle and a newer start may have replaced the
      // entry meanwhile; comparing the pointers keeps the newer sender in the map.
      if (it != senders_.end() && it->second == core) senders_.erase(it);
    }
    log_.Logf("DESKTOP-SENDER-MARKER sender-start-failed handle={} err={}", handle, base::Quote(err.message()));
    log_.Logf("DESKTOP-SENDER-MARKER registry-unregister handle={} reason=start-failed", handle);
    return err;
  }
  return {};
}

std::shared_ptr<DesktopSender> DesktopSenderRegistry::Find(const std::string& handle) {
  // A shared lock lets lookups run side by side, and the returned pointer keeps the sender alive
  // if StopForHandle erases it during the call.
  std::shared_lock lock(mu_);
  auto it = senders_.find(handle);
  return it == senders_.end() ? nullptr : it->second;
}

bool DesktopSenderRegistry::Has(const std::string& handle) { return Find(handle) != nullptr; }

// The answer has three forms: {false, false} without a sender, {true, true} for a unit taken, and
// {true, false, error} for one refused. A blank lastError gives way to a fixed text, so a refusal
// never carries an empty message.
DesktopSenderPush DesktopSenderRegistry::PushVideoForHandle(const std::string& handle, EncodedVideoUnit unit) {
  auto sender = Find(handle);
  if (!sender) return {};
  if (sender->PushVideo(std::move(unit))) return {true, true, {}};
  std::string text = base::TrimSpace(sender->Stats().lastError);
  return {true, false, base::Error::New(text.empty() ? "desktop sender rejected video sample" : text)};
}

DesktopSenderPush DesktopSenderRegistry::PushAudioForHandle(const std::string& handle, EncodedAudioUnit unit) {
  auto sender = Find(handle);
  if (!sender) return {};
  // Read before the move, because the rejection log still needs these values once the unit is
  // given away.
  size_t bytes = unit.payload.size();
  int64_t rate = unit.sampleRate, channels = unit.channels;
  if (sender->PushAudio(std::move(unit))) return {true, true, {}};
  std::string text = base::TrimSpace(sender->Stats().lastError);
  if (text.empty()) text = "desktop sender rejected audio sample";
  log_.Logf("DESKTOP-SENDER-MARKER audio-push-rejected handle={} bytes={} sampleRate={} channels={} err={}", handle,
            bytes, rate, channels, base::Quote(text));
  return {true, false, base::Error::New(text)};
}

std::pair<DesktopSenderStats, bool> DesktopSenderRegistry::StatsForHandle(const std::string& handle) {
  auto sender = Find(handle);
  if (!sender) return {DesktopSenderStats{}, false};
  return {sender->Stats(), true};
}

bool DesktopSenderRegistry::AudioEnabledForHandle(const std::string& handle) {
  auto sender = Find(handle);
  if (!sender) return false;
  auto* core = dynamic_cast<DesktopSenderCore*>(sender.get());
  // A sender of another type has no such switch to ask and counts as having audio enabled.
  return core == nullptr || core->IncludeAudio();
}

DesktopVideoProfile DesktopSenderRegistry::ActiveProfileForHandle(const std::string& handle) {
  auto sender = Find(handle);
  if (!sender) return {};
  if (auto* core = dynamic_cast<DesktopSenderCore*>(sender.get())) return core->ActiveProfile();
  return sender->Stats().activeProfile;
}

base::Error DesktopSenderRegistry::StopForHandle(const std::string& handle) {
  std::shared_ptr<DesktopSender> sender;
  {
    // The entry is taken out under the lock but stopped after it, so pushes for other handles go
    // on meanwhile. A call for an unknown handle still resets its audio state and returns no
    // error.
    std::unique_lock lock(mu_);
    auto it = senders_.find(handle);
    if (it != senders_.end()) {
      sender = it->second;
      senders_.erase(it);
    }
  }
  audio_.Reset(handle);
  log_.Logf("DESKTOP-SENDER-MARKER registry-unregister handle={}", handle);
  return sender ? sender->Stop() : base::Error();
}

}  // namespace velmora::capture::desktopsender
