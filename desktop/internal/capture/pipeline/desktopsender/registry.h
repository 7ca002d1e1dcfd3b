// The desktop senders of this process, one at most per runtime handle, and
// the operations by handle through which the pipeline starts, feeds, queries
// and stops them.
#pragma once

#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "internal/capture/model/runtime.h"
#include "internal/capture/pipeline/capturelog/capturelog.h"
#include "internal/capture/pipeline/desktopsender/audio_dispatch.h"
#include "internal/capture/model/desktop_sender.h"

namespace velmora::capture::desktopsender {

// Makes the transport a bootstrap's "transport" text names for a handle.
using DesktopSenderTransportFactory = std::function<base::Result<std::shared_ptr<DesktopSenderTransport>>(
    const std::string& transport, const std::string& handle)>;

struct DesktopSenderPush {
  bool registered = false;
  bool accepted = false;
  base::Error error;
};

class DesktopSenderRegistry {
 public:
  // requestKeyFrame (may be empty) asks a handle's encoder for a key frame.
  DesktopSenderRegistry(const capturelog::Writer& log, DesktopSenderTransportFactory factory,
                        AudioDispatchState& audio, std::function<void(const std::string& handle)> requestKeyFrame = {});
  // The runtime's registry: its log, its audio dispatch state, and transports
  // over the runtime's room client (DesktopSenderRoomClient) whose viewers'
  // key-frame requests go to the handle's encoder (KeyFrameRequests).
  explicit DesktopSenderRegistry(CaptureRuntime& runtime);

  [[nodiscard]] base::Error StartForHandle(const base::Context& ctx, const std::string& handle,
                                           const DesktopSenderBootstrap& bootstrap);
  DesktopSenderPush PushVideoForHandle(const std::string& handle, EncodedVideoUnit unit);
  DesktopSenderPush PushAudioForHandle(const std::string& handle, EncodedAudioUnit unit);
  // Zero statistics and false without a sender.
  std::pair<DesktopSenderStats, bool> StatsForHandle(const std::string& handle);
  bool AudioEnabledForHandle(const std::string& handle);
  // The sender's active profile (empty without one); cheaper than its statistics.
  DesktopVideoProfile ActiveProfileForHandle(const std::string& handle);
  // Takes the sender out, resets the handle's audio dispatch state, stops it.
  [[nodiscard]] base::Error StopForHandle(const std::string& handle);

  bool Has(const std::string& handle);
  AudioDispatchState& audio() { return audio_; }

 private:
  std::shared_ptr<DesktopSender> Find(const std::string& handle);

  const capturelog::Writer& log_;
  DesktopSenderTransportFactory factory_;
  AudioDispatchState& audio_;
  std::function<void(const std::string&)> requestKeyFrame_;
  std::shared_mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<DesktopSender>> senders_;
};

}  // namespace velmora::capture::desktopsender
