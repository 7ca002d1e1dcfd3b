// Reading a desktop-sender bootstrap, checking its video layers against its
// publish policy, and the acceptance rule of the sender's video queue.
#pragma once

#include <optional>
#include <string_view>

#include "internal/base/error.h"
#include "internal/capture/pipeline/capturelog/capturelog.h"
#include "internal/capture/model/desktop_sender.h"

namespace velmora::capture::desktopsender {

// A blank text gives no bootstrap and no error (no sender path).
base::Result<std::optional<DesktopSenderBootstrap>> ParseDesktopSenderBootstrapJSON(std::string_view text,
                                                                                   const capturelog::Writer& log);

base::Result<VideoLayerConfig> FindActiveLayer(const DesktopVideoProfile& profile,
                                               const std::vector<VideoLayerConfig>& layers);

[[nodiscard]] base::Error ValidateVideoSenderConfig(const VideoSenderConfig& video, const DesktopPublishPolicy& policy);

base::Result<DesktopSenderConfig> DesktopSenderConfigFromBootstrap(const DesktopSenderBootstrap& bootstrap);

// True when next may be queued behind queued (the newest queued unit, or none).
bool ShouldReplaceQueuedEncodedVideo(const EncodedVideoUnit* queued, const EncodedVideoUnit& next);

}  // namespace velmora::capture::desktopsender
