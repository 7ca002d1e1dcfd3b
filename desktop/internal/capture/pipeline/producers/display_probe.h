// What the producer runtime asks the desktop about a capture source: whether
// display n (1-based) exists, its bounds, and whether a window id is still a
// window. The Linux layer answers from the X server.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "internal/base/error.h"

namespace velmora::capture::producers {

struct WindowsRect {
  int32_t left = 0, top = 0, right = 0, bottom = 0;
};

class DisplayProbe {
 public:
  virtual ~DisplayProbe() = default;
  virtual bool DisplayExists(int64_t index) = 0;
  virtual std::optional<WindowsRect> MonitorBounds(int64_t index) = 0;
  // False for an id that is not a window; an error when the check itself failed.
  virtual base::Result<bool> IsWindowHandleValid(uintptr_t hwnd) = 0;
};

// The X server of $DISPLAY (monitors from RandR, the root as display 1 when it
// reports none); a probe that finds nothing when no display can be opened.
std::unique_ptr<DisplayProbe> NewSystemDisplayProbe();

}  // namespace velmora::capture::producers
