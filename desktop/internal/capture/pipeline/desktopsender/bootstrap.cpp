/*
 * Turns bootstrap JSON into a checked sender configuration, and decides whether an encoded unit
 * may join the video queue. Parsing makes sure that the text decodes and names a session and a
 * transport; the video layers are compared with the publish policy later, when the configuration
 * is built, so a bootstrap that parsed can still be refused there. The queue rule stands apart
 * from both and keeps no state.
 */
#include "internal/capture/pipeline/desktopsender/bootstrap.h"

#include <algorithm>

#include "internal/base/json_text.h"
#include "internal/base/strings.h"

namespace velmora::capture::desktopsender {
namespace {

bool Contains(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

std::string Q(const std::string& s) { return base::Quote(s); }

}  // namespace

base::Result<std::optional<DesktopSenderBootstrap>> ParseDesktopSenderBootstrapJSON(std::string_view text,
                                                                                   const capturelog::Writer& log) {
  std::string trimmed = base::TrimSpace(text);
  // Success without a value: callers have to test the optional as well as ok().
  if (trimmed.empty()) return std::optional<DesktopSenderBootstrap>();
  auto json = base::ParseJson(trimmed);
  if (!json.ok()) return base::Error::Wrap("decode desktop sender bootstrap: ", json.error());
  DesktopSenderBootstrap bootstrap;
  if (!json->is_object()) {
    return base::Error::New("decode desktop sender bootstrap: json: cannot unmarshal " +
                            std::string(base::json_record::Kind(*json)) + " into object");
  }
  if (auto err = base::FromJson(*json, bootstrap)) return base::Error::Wrap("decode desktop sender bootstrap: ", err);
  if (base::TrimSpace(bootstrap.sessionId).empty()) return base::Error::New("desktop sender bootstrap sessionId is empty");
  if (base::TrimSpace(bootstrap.transport).empty()) return base::Error::New("desktop sender bootstrap transport is empty");
  // The ingest URL can carry a token in its query, so it is masked before it reaches the log.
  log.Logf("DESKTOP-SENDER-MARKER bootstrap-decoded session={} transport={} ingestUrl={} source=bootstrap-json",
           bootstrap.sessionId, bootstrap.transport, base::RedactAccessTokens(bootstrap.ingestUrl));
  return std::optional<DesktopSenderBootstrap>(std::move(bootstrap));
}

// Names are compared exactly, without trimming or folding case. The first match wins, so a later
// layer with the same profile is ignored.
base::Result<VideoLayerConfig> FindActiveLayer(const DesktopVideoProfile& profile,
                                               const std::vector<VideoLayerConfig>& layers) {
  if (profile.empty()) return base::Error::New("video sender config activeProfile is empty");
  for (const auto& layer : layers) {
    if (layer.profile == profile) return layer;
  }
  return base::Error::New("active profile " + Q(profile) + " is missing from video layers");
}

// Stops at the first failure, so the order of the checks decides which message the caller sees.
// Only the active layer is examined; the other layers may hold values that would fail here.
base::Error ValidateVideoSenderConfig(const VideoSenderConfig& video, const DesktopPublishPolicy& policy) {
  const std::string& p = video.activeProfile;
  if (p.empty()) return base::Error::New("video sender config activeProfile is empty");
  if (video.layers.empty()) return base::Error::New("video sender config layers are empty");
  auto found = FindActiveLayer(p, video.layers);
  if (!found.ok()) return found.error();
  const VideoLayerConfig& layer = *found;
  if (!layer.enabled) return base::Error::New("active profile " + Q(p) + " is disabled");
  if (!Contains(policy.allowedProfiles, p))
    return base::Error::New("active profile " + Q(p) + " is not allowed by publish policy");
  // Has to come before the limits, which test upper bounds alone and would let a zero or negative
  // size through.
  if (layer.width <= 0 || layer.height <= 0 || layer.fps <= 0 || layer.bitrateKbps <= 0)
    return base::Error::New("active profile " + Q(p) + " has invalid dimensions, fps, or bitrate");
  struct Limit {
    const char* what;
    int64_t value;
    int64_t max;
    const char* policyName;
  } limits[] = {{"width", layer.width, policy.maxWidth, "maxWidth"},
                {"height", layer.height, policy.maxHeight, "maxHeight"},
                {"fps", layer.fps, policy.maxFps, "maxFps"},
                {"bitrate", layer.bitrateKbps, policy.maxBitrateKbps, "maxBitrateKbps"}};
  for (const auto& l : limits) {
    // A limit of 0 or less means no limit, and a value equal to the limit passes: height 1080 is
    // fine under maxHeight 1080 and fails under 720.
    if (l.max > 0 && l.value > l.max) {
      return base::Error::New("active profile " + Q(p) + " " + l.what + " " + std::to_string(l.value) +
                              " exceeds policy " + l.policyName + " " + std::to_string(l.max));
    }
  }
  if (layer.codec.empty()) return base::Error::New("active profile " + Q(p) + " codec is empty");
  // The default profile is optional; a blank one skips this check.
  if (!base::TrimSpace(policy.defaultProfile).empty() && !Contains(policy.allowedProfiles, policy.defaultProfile))
    return base::Error::New("default profile " + Q(policy.defaultProfile) + " is not listed in allowedProfiles");
  return {};
}

base::Result<DesktopSenderConfig> DesktopSenderConfigFromBootstrap(const DesktopSenderBootstrap& b) {
  if (auto err = ValidateVideoSenderConfig(b.video, b.publishPolicy)) return err;
  DesktopSenderConfig cfg;
  cfg.sessionId = b.sessionId;
  cfg.transport = b.transport;
  cfg.publishPolicy = b.publishPolicy;
  cfg.viewerPolicy = b.viewerPolicy;
  cfg.video = b.video;
  // Filled by position, so this list must follow the field order of DesktopTransportConfig. The
  // policies and the video settings are repeated here because a transport is started with this
  // part alone.
  cfg.transportConfig = DesktopTransportConfig{b.transport,         b.ingestUrl,      b.authToken,
                                               b.includeAudio,      b.reconnectPolicy, b.allowedFallbacks,
                                               b.publishPolicy,     b.viewerPolicy,   b.video};
  return cfg;
}

bool ShouldReplaceQueuedEncodedVideo(const EncodedVideoUnit* queued, const EncodedVideoUnit& next) {
  if (queued == nullptr) return true;
  // A waiting key frame is not followed by a delta, while a key frame is accepted behind a delta
  // whatever its time or size. Past these two lines both units are of the same kind.
  if (queued->keyframe && !next.keyframe) return false;
  if (!queued->keyframe && next.keyframe) return true;
  bool bothTimed = queued->timestampNs > 0 && next.timestampNs > 0;
  if (bothTimed && next.timestampNs < queued->timestampNs) return false;
  // Refuses a small delta soon after a large one. Behind 100000 queued bytes, 40000 bytes arriving
  // 100 ms later are refused, since 80000 is less than 100000; 50000 bytes pass, and so do 40000
  // arriving 300 ms later, beyond the 250 ms window. Without two usable timestamps the window
  // counts as met.
  if (queued->payload.size() >= 65536 && !next.keyframe &&
      (!bothTimed || next.timestampNs - queued->timestampNs <= 250000000) &&
      (next.payload.empty() || next.payload.size() * 2 < queued->payload.size())) {
    return false;
  }
  return true;
}

}  // namespace velmora::capture::desktopsender
