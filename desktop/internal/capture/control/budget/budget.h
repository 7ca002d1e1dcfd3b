// The capture budget: turns the targets the page asks for into targets the
// chosen video encoder can sustain. Defaults are filled in, then a hardware
// encoder gets per-resolution bitrate floors and caps, while the software
// encoder has its size, frame rate and bitrate scaled down hard.
#pragma once

#include <cstdint>

#include "internal/base/env.h"
#include "internal/capture/model/records.h"
#include "internal/capture/model/runtime.h"
#include "internal/capture/pipeline/capturelog/capturelog.h"

namespace velmora::capture::budget {

// What the budget reads besides the session.
struct BudgetInputs {
  bool hardwareAvailable = false;  // the video encoder selection found a hardware encoder
  const base::Env& env;            // for the encoder mode when the session names none
  const capturelog::Writer& log;
};

// The session with its four targets, video encoder mode and (on the hardware
// path) content hint replaced by the budgeted values; every other field as it came.
Session NormalizeCaptureSessionBudget(Session session, const BudgetInputs& inputs);
// The same over the runtime's encoder selection, environment and capture log.
Session NormalizeCaptureSessionBudget(CaptureRuntime& runtime, Session session);

// The hardware path's bitrate floor in kbit/s; motion selects the floors for
// moving content.
int64_t MinimumWindowsDesktopBitrateKbps(int64_t height, int64_t frameRate, bool motion);

}  // namespace velmora::capture::budget
