// The records of the desktop sender: the bootstrap that the page passes on in
// the publish context, the configs built from it, the encoded units that the
// ingest path hands to a sender, and the sender's and transport's statistics.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json_record.h"

namespace velmora::capture {

// A profile name, compared byte for byte.
using DesktopVideoProfile = std::string;

struct DesktopReconnectPolicy {
  int64_t maxAttempts = 0;
  int64_t baseBackoffMs = 0;
  int64_t maxBackoffMs = 0;
  bool operator==(const DesktopReconnectPolicy&) const = default;
};
template <typename V>
void VisitFields(V& v, DesktopReconnectPolicy& r) {
  v("maxAttempts", r.maxAttempts);
  v("baseBackoffMs", r.baseBackoffMs);
  v("maxBackoffMs", r.maxBackoffMs);
}

struct DesktopPublishPolicy {
  std::vector<DesktopVideoProfile> allowedProfiles;
  DesktopVideoProfile defaultProfile;
  int64_t maxBitrateKbps = 0;
  int64_t maxWidth = 0;
  int64_t maxHeight = 0;
  int64_t maxFps = 0;
  bool videoRequired = false;
  bool audioAllowed = false;
  bool operator==(const DesktopPublishPolicy&) const = default;
};
template <typename V>
void VisitFields(V& v, DesktopPublishPolicy& r) {
  v("allowedProfiles", r.allowedProfiles);
  v("defaultProfile", r.defaultProfile);
  v("maxBitrateKbps", r.maxBitrateKbps);
  v("maxWidth", r.maxWidth);
  v("maxHeight", r.maxHeight);
  v("maxFps", r.maxFps);
  v("videoRequired", r.videoRequired);
  v("audioAllowed", r.audioAllowed);
}

struct DesktopViewerPolicy {
  DesktopVideoProfile preferredProfile;
  std::vector<DesktopVideoProfile> allowedProfiles;
  bool operator==(const DesktopViewerPolicy&) const = default;
};
template <typename V>
void VisitFields(V& v, DesktopViewerPolicy& r) {
  v("preferredProfile", r.preferredProfile);
  v("allowedProfiles", r.allowedProfiles);
}

struct VideoLayerConfig {
  DesktopVideoProfile profile;
  int64_t width = 0;
  int64_t height = 0;
  int64_t fps = 0;
  int64_t bitrateKbps = 0;
  std::string codec;
  bool enabled = false;
  bool operator==(const VideoLayerConfig&) const = default;
};
template <typename V>
void VisitFields(V& v, VideoLayerConfig& r) {
  v("profile", r.profile);
  v("width", r.width);
  v("height", r.height);
  v("fps", r.fps);
  v("bitrateKbps", r.bitrateKbps);
  v("codec", r.codec);
  v("enabled", r.enabled);
}

struct VideoSenderConfig {
  DesktopVideoProfile activeProfile;
  std::vector<VideoLayerConfig> layers;
  bool operator==(const VideoSenderConfig&) const = default;
};
template <typename V>
void VisitFields(V& v, VideoSenderConfig& r) {
  v("activeProfile", r.activeProfile);
  v("layers", r.layers);
}

struct DesktopSenderBootstrap {
  std::string sessionId;
  std::string transport;
  std::string ingestUrl;
  std::string authToken;
  DesktopReconnectPolicy reconnectPolicy;
  std::vector<std::string> allowedFallbacks;
  DesktopPublishPolicy publishPolicy;
  DesktopViewerPolicy viewerPolicy;
  bool includeVideo = false;
  bool includeAudio = false;
  VideoSenderConfig video;
  bool operator==(const DesktopSenderBootstrap&) const = default;
};
template <typename V>
void VisitFields(V& v, DesktopSenderBootstrap& r) {
  v("sessionId", r.sessionId);
  v("transport", r.transport);
  v("ingestUrl", r.ingestUrl);
  v("authToken", r.authToken);
  v("reconnectPolicy", r.reconnectPolicy);
  v("allowedFallbacks", r.allowedFallbacks);
  v("publishPolicy", r.publishPolicy);
  v("viewerPolicy", r.viewerPolicy);
  v("includeVideo", r.includeVideo);
  v("includeAudio", r.includeAudio);
  v("video", r.video);
}

struct DesktopTransportConfig {
  std::string transport;
  std::string ingestUrl;
  std::string authToken;
  bool includeAudio = false;
  DesktopReconnectPolicy reconnect;
  std::vector<std::string> allowedFallbacks;
  DesktopPublishPolicy publishPolicy;
  DesktopViewerPolicy viewerPolicy;
  VideoSenderConfig video;
};

struct DesktopSenderConfig {
  std::string sessionId;
  std::string transport;
  DesktopPublishPolicy publishPolicy;
  DesktopViewerPolicy viewerPolicy;
  VideoSenderConfig video;
  DesktopTransportConfig transportConfig;
};

// One H.264 access unit; the payload is never serialised.
struct EncodedVideoUnit {
  int64_t timestampNs = 0;
  int64_t durationNs = 0;  // 0: unknown
  int64_t width = 0;
  int64_t height = 0;
  bool keyframe = false;  // holds an IDR picture
  std::string codec;      // "h264" from the ingest path
  DesktopVideoProfile profile;
  std::vector<uint8_t> payload;
};

// One Opus packet; the payload is never serialised.
struct EncodedAudioUnit {
  uint64_t seq = 0;  // from 1 per handle
  int64_t timestampNs = 0;
  int64_t durationNs = 0;
  int64_t sampleRate = 0;
  int64_t channels = 0;
  std::string codec;  // "opus" from the ingest path
  std::vector<uint8_t> payload;
  // The level of the sound the packet was encoded from, in -dBov from 0 to
  // 127 (RFC 6464), and whether it holds voice; no level when not measured.
  std::optional<uint8_t> levelDbovDown;
  bool voice = false;
};

namespace desktop_sender_state {
inline constexpr char kIdle[] = "idle";
inline constexpr char kStarting[] = "starting";
inline constexpr char kConnected[] = "connected";
inline constexpr char kStreaming[] = "streaming";
inline constexpr char kDegraded[] = "degraded";
inline constexpr char kFailed[] = "failed";
inline constexpr char kStopping[] = "stopping";
inline constexpr char kStopped[] = "stopped";
}  // namespace desktop_sender_state

using DesktopSenderState = std::string;

struct DesktopSenderStats {
  DesktopSenderState state;
  DesktopVideoProfile activeProfile;
  uint64_t videoProduced = 0;
  uint64_t videoQueued = 0;
  uint64_t videoSent = 0;
  uint64_t videoDropped = 0;
  uint64_t audioSent = 0;
  uint64_t audioDropped = 0;
  std::string lastError;
  // Why the room refused the video or the audio track, as the room client
  // named it; empty while the line was not refused. The other line goes on.
  std::string videoRefused;
  std::string audioRefused;
  bool operator==(const DesktopSenderStats&) const = default;
};

struct DesktopTransportStats {
  std::string state;
  uint64_t videoSent = 0;
  uint64_t videoDropped = 0;
  uint64_t audioSent = 0;
  uint64_t audioDropped = 0;
  std::string lastError;
  std::string videoRefused;  // as in DesktopSenderStats
  std::string audioRefused;
  bool operator==(const DesktopTransportStats&) const = default;
};

// A sender of one capture session's encoded units. PushVideo and PushAudio
// take the unit (its payload is moved in); false means refused.
class DesktopSender {
 public:
  virtual ~DesktopSender() = default;
  virtual bool PushAudio(EncodedAudioUnit unit) = 0;
  virtual bool PushVideo(EncodedVideoUnit unit) = 0;
  [[nodiscard]] virtual base::Error Start(const base::Context& ctx, const DesktopSenderConfig& config) = 0;
  virtual DesktopSenderStats Stats() = 0;
  [[nodiscard]] virtual base::Error Stop() = 0;
  [[nodiscard]] virtual base::Error UpdateProfile(const DesktopVideoProfile& profile) = 0;
};

// Where a sender's units go (the room, or the placeholder "native").
class DesktopSenderTransport {
 public:
  virtual ~DesktopSenderTransport() = default;
  [[nodiscard]] virtual base::Error SendAudio(const base::Context& ctx, EncodedAudioUnit unit) = 0;
  [[nodiscard]] virtual base::Error SendVideo(const base::Context& ctx, EncodedVideoUnit unit) = 0;
  [[nodiscard]] virtual base::Error Start(const base::Context& ctx, const DesktopTransportConfig& config) = 0;
  virtual DesktopTransportStats Stats() = 0;
  [[nodiscard]] virtual base::Error Stop() = 0;
  [[nodiscard]] virtual base::Error UpdateProfile(const base::Context& ctx, const DesktopVideoProfile& profile) = 0;
};

}  // namespace velmora::capture
