/*
 * Maps requested targets to applied ones: size and frame rate are clamped, while the tier, chosen
 * from the unclamped request, sets the name and lowest bitrate.
 */
#include "internal/capture/engine/profile.h"

#include <algorithm>

namespace velmora::capture::engine {
namespace {

struct Tier {
  const char* name;
  int32_t floorKbps;
};

Tier MediumTier(int32_t fps) {
  if (fps >= 30) return {"medium-live", 6500};
  if (fps < 15) return {"medium", 5000};
  return {"medium", 4200};
}

}  // namespace

AppliedProfile ApplyTargetProfile(int32_t w, int32_t h, int32_t f, int32_t k) {
  AppliedProfile out;
  if (w <= 0 && h <= 0) {
    out.width = 1280;
    out.height = 720;
  } else {
    // Each side is handled alone, so the aspect ratio can change: 3840x1080 becomes 2560x1080.
    out.width = w <= 0 ? 1280 : std::min(w, 2560);
    out.height = h <= 0 ? 720 : std::min(h, 1440);
  }
  out.frameRate = f <= 0 ? 30 : std::clamp(f, 5, 30);

  // The tier follows the requested values, not the applied ones.
  const int32_t fps = f <= 0 ? 30 : f;
  Tier tier;
  if (w <= 0 && h <= 0) {
    tier = MediumTier(fps);
  } else if (h >= 1440 || w >= 2560) {
    tier = {"high-2k", (f <= 0 || f >= 30) ? 16000 : 15000};
  } else {
    const int32_t rw = w <= 0 ? 1280 : w, rh = h <= 0 ? 720 : h;
    if (rw >= 1920 || rh >= 1080) {
      tier = {"high", 10000};
    } else if (rw >= 1280 || rh >= 720) {
      tier = MediumTier(fps);
    } else {
      tier = {"low", fps < 24 ? 2200 : 3000};
    }
  }
  out.name = tier.name;
  // A request can only raise the bitrate: at 1280x720 and 30 fps, 4000 becomes 6500 and 8000
  // stays.
  out.bitrateKbps = (k > 0 && k > tier.floorKbps) ? k : tier.floorKbps;
  return out;
}

}  // namespace velmora::capture::engine
