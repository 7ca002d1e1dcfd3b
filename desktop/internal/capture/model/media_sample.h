// One captured media sample as it travels from native capture through the
// media bridge to the publisher: an encoded video unit, an Opus packet or a
// raw frame, with the producer's timing and format.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/json_text.h"
#include "internal/base/time.h"

namespace velmora::capture {

inline constexpr char kKindVideo[] = "video";
inline constexpr char kKindAudio[] = "audio";

// Payload bytes shared between the bridge and its readers; nobody changes
// them once pushed.
using Payload = std::shared_ptr<const std::vector<uint8_t>>;

struct NativeMediaSample {
  std::string kind;
  int64_t timestamp = 0;  // media time in ns, as the producer gave it
  int width = 0;
  int height = 0;
  int stride = 0;
  int sampleRate = 0;
  int channels = 0;
  std::string format;
  int64_t byteLength = 0;
  Payload payload;
  // Audio: the level of the sound the packet was encoded from, in -dBov from
  // 0 to 127 (RFC 6464), and whether it holds voice; none when not measured.
  std::optional<uint8_t> levelDbovDown;
  bool voice = false;
  base::Time observedAt{};  // wall-clock time of the push (UTC)
  // Order of pushes across the bridge, from 1. Readers pass the sequence of
  // the sample they took last; unlike observedAt it never goes backwards.
  uint64_t sequence = 0;
};

// Every field but the payload and the sequence.
base::Json ToJson(const NativeMediaSample& sample);

// Where the newest sample of a runtime handle's queue can be looked up (the
// media bridge); lets the encoder inspection read formats without knowing the
// bridge.
class MediaSampleSource {
 public:
  virtual ~MediaSampleSource() = default;
  // The newest sample of the handle's queue of this kind, if any.
  virtual std::optional<NativeMediaSample> LatestSample(const std::string& handle, const std::string& kind) const = 0;
};

}  // namespace velmora::capture
