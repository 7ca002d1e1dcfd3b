// The target-profile ladder: the size, frame rate, bitrate floor and profile
// name a session applies for the targets it is asked for.
#pragma once

#include <cstdint>
#include <string>

namespace velmora::capture::engine {

struct AppliedProfile {
  int32_t width = 0;
  int32_t height = 0;
  int32_t frameRate = 0;
  int32_t bitrateKbps = 0;
  std::string name;

  bool operator==(const AppliedProfile&) const = default;
};

// Requested width, height, frame rate and kbps; 0 or less means "unset".
AppliedProfile ApplyTargetProfile(int32_t width, int32_t height, int32_t frameRate, int32_t bitrateKbps);

}  // namespace velmora::capture::engine
