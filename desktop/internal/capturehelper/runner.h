// The capture helper's command runner: decides from the command line whether
// this process serves as the capture helper, and runs it when it does. Both
// programs' entries call it first.
#pragma once

#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/capture/model/runtime.h"

namespace velmora::capturehelper {

inline constexpr const char* kHelperSwitch = "--vl-capture-helper";

struct Streams {
  int in = 0;
  int out = 1;
  int err = 2;
};

// args are the arguments without the program name; runtime is the program's
// capture runtime (its environment and capture log). Returns true when the
// arguments were the helper's (the caller then exits), false when the caller
// should go on with its normal start.
base::Result<bool> RunIfHelperMode(capture::CaptureRuntime& runtime, const std::vector<std::string>& args,
                                   const Streams& io = {});

// Writes one line to fd, prefixed with the local date and time, as the
// programs' entries print fatal errors.
void PrintFatal(int fd, const std::string& message);

}  // namespace velmora::capturehelper
