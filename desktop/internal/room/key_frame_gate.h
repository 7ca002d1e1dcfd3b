// Holds a published video track's samples back until a key frame: the first
// unit a viewer or a recording gets must decode on its own (for H.264 an IDR
// picture with its SPS and PPS). While it waits it asks the encoder for a key
// frame, again every second in case a request or its answer got lost.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

namespace velmora::room {

// True when the sample decodes without earlier ones: an H.264 access unit
// (Annex B) holding an IDR slice, an SPS and a PPS; a VP8 key frame. Any
// other codec (audio) always is.
bool IsSelfContainedSample(const std::string& mimeType, std::span<const uint8_t> sample);

class KeyFrameGate {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit KeyFrameGate(std::string mimeType, Clock now = {});

  // The track was bound to a stream: from now on samples wait for a key frame.
  // True when one should be requested (video tracks).
  bool Arm();

  struct Verdict {
    bool pass = true;             // send the sample
    bool requestKeyFrame = false; // ask the encoder for a key frame now
  };
  Verdict Admit(std::span<const uint8_t> sample);

  bool Waiting() const { return waiting_; }
  int64_t Dropped() const { return dropped_; }

 private:
  static constexpr std::chrono::seconds kRepeat{1};
  const std::string mime_;
  const bool video_;
  Clock now_;
  bool waiting_ = false;
  int64_t dropped_ = 0;
  std::chrono::steady_clock::time_point lastRequest_{};
};

}  // namespace velmora::room
