// The records of the native producers: the runtime handle, what the producer
// factory describes for a capture, the producer states, and the binding the
// producer runtime keeps for each running handle.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/json_record.h"
#include "internal/capture/model/records.h"

namespace velmora::capture {

inline constexpr char kRuntimeHandlePrefix[] = "windows-runtime:";
// "windows-runtime:" + the capture session's id.
inline std::string RuntimeHandleFor(const std::string& sessionId) { return kRuntimeHandlePrefix + sessionId; }
// The audio producer's id: the handle + ":audio".
inline std::string AudioProducerIdFor(const std::string& handle) { return handle + ":audio"; }

namespace producer_state {
inline constexpr char kAllocated[] = "allocated";
inline constexpr char kNativeEncodedFeed[] = "bootstrapped-native-encoded-feed";
inline constexpr char kRawFeed[] = "bootstrapped-raw-feed";
inline constexpr char kNativeAudioFeed[] = "bootstrapped-native-audio-feed";
inline constexpr char kNativeAudioSession[] = "bootstrapped-native-audio-session";
inline constexpr char kAwaitingLoopbackFeed[] = "awaiting-loopback-feed";
}  // namespace producer_state

struct NativeProducerRequest {
  Session session;
  Source source;
};

struct NativeVideoProducerBinding {
  std::string id;
  std::string backend;
  std::string state;
  std::string sourceId;
  std::string sourceKind;
  std::string pixelFormat;
  int64_t width = 0;
  int64_t height = 0;
  int64_t frameRate = 0;
  std::string contentHint;
  std::vector<std::string> notes;
  bool operator==(const NativeVideoProducerBinding&) const = default;
};
template <typename V>
void VisitFields(V& v, NativeVideoProducerBinding& r) {
  v("id", r.id);
  v("backend", r.backend);
  v("state", r.state);
  v("sourceId", r.sourceId);
  v("sourceKind", r.sourceKind);
  v("pixelFormat", r.pixelFormat);
  v("width", r.width);
  v("height", r.height);
  v("frameRate", r.frameRate);
  v("contentHint", r.contentHint);
  v("notes", r.notes);
}

struct NativeAudioProducerBinding {
  std::string id;
  std::string backend;
  std::string state;
  std::string sourceId;
  std::string sourceKind;
  int64_t sampleRate = 0;
  int64_t channels = 0;
  std::vector<std::string> notes;
  bool operator==(const NativeAudioProducerBinding&) const = default;
};
template <typename V>
void VisitFields(V& v, NativeAudioProducerBinding& r) {
  v("id", r.id);
  v("backend", r.backend);
  v("state", r.state);
  v("sourceId", r.sourceId);
  v("sourceKind", r.sourceKind);
  v("sampleRate", r.sampleRate);
  v("channels", r.channels);
  v("notes", r.notes);
}

struct NativeProducerAllocation {
  NativeVideoProducerBinding video;
  std::optional<NativeAudioProducerBinding> audio;  // left out when absent
  bool operator==(const NativeProducerAllocation&) const = default;
};
template <typename V>
void VisitFields(V& v, NativeProducerAllocation& r) {
  v("video", r.video);
  v("audio", r.audio);
}

// One running handle of the producer runtime; the targets are the current ones.
struct WindowsProducerRuntimeBinding {
  std::string handleId;
  std::string sourceId;
  std::string sourceKind;
  int64_t sourceWidth = 0;
  int64_t sourceHeight = 0;
  std::string contentHint;
  std::string videoBackend;
  std::string audioBackend;
  uintptr_t hwnd = 0;        // 0 for a display
  int64_t displayIndex = 0;  // 1-based; 0 for a window
  bool includeAudio = false;
  int64_t frameRate = 0;
  int64_t width = 0;
  int64_t height = 0;
  int64_t bitrateKbps = 0;
  std::string videoEncoderMode;  // "auto", "nvenc" or "software"
};

}  // namespace velmora::capture
