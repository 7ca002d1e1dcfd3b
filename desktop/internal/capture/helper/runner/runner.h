// The capture helper's command runner: decides from the command line whether
// this process serves as the capture helper, and runs it when it does. Both
// programs' entries call it first.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/capture/helper/controller/controller.h"
#include "internal/capture/model/publisher_transport.h"
#include "internal/capture/model/runtime.h"
#include "internal/capture/helper/protocol/linereader.h"

namespace velmora::capturehelper {

inline constexpr const char* kHelperSwitch = "--vl-capture-helper";

struct Streams {
  int in = 0;
  int out = 1;
  int err = 2;
};

// Builds the publisher transport the helper publishes with.
using TransportFactory = std::function<std::unique_ptr<capture::NativePublisherTransport>(capture::CaptureRuntime&)>;

struct HelperOptions {
  // The helper's publisher transport; without one "native-publisher" is
  // refused as not available in this build.
  TransportFactory newTransport;
  capture::helper::NativePublisherHelperController::Options controller;
};

// Commands longer than this end the command loop as unreadable.
inline constexpr size_t kMaxCommandLineBytes = 4 << 20;

// args are the arguments without the program name; runtime is the program's
// capture runtime (its environment and capture log). Returns true when the
// arguments were the helper's (the caller then exits), false when the caller
// should go on with its normal start.
base::Result<bool> RunIfHelperMode(capture::CaptureRuntime& runtime, const std::vector<std::string>& args,
                                   const Streams& io = {}, const HelperOptions& options = {});

// The "native-publisher" command loop: commands from io.in, events to io.out,
// until the end of input or "shutdown" (no error), or the first command that
// cannot be read or served (its error).
base::Error RunNativePublisher(capture::CaptureRuntime& runtime, const Streams& io, const HelperOptions& options);

// Makes the process aware of per-monitor scaling where the platform has it.
void ConfigureHelperDPIAwareness();
// Writes to a closed pipe fail instead of ending the process.
void IgnoreBrokenPipes();

// A read of fd (not owned) that a call of stop, from any thread, ends as the
// end of input, also while it waits: how the command reader is let go when
// the loop ends before its input does.
struct StoppableRead {
  capturehelperprotocol::LineReader::ReadFn read;
  std::function<void()> stop;
};
StoppableRead NewStoppableRead(int fd);

// Writes one line to fd, prefixed with the local date and time, as the
// programs' entries print fatal errors.
void PrintFatal(int fd, const std::string& message);

}  // namespace velmora::capturehelper
