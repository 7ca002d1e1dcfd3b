// VelmoraCaptureHelper: the child process that captures, encodes and
// publishes for the desktop program.
#include <memory>
#include <string>
#include <vector>

#include "internal/capture/control/programcapture/program_capture.h"
#include "internal/capture/model/runtime.h"
#include "internal/capture/helper/runner/runner.h"

int main(int argc, char** argv) {
  using namespace velmora::capturehelper;
  std::vector<std::string> args(argv + 1, argv + argc);
  // The process's capture tables. The helper carries no software encoder.
  // Destroyed on the way out, after the command loop has stopped the capture:
  // each table joins its own threads then.
  auto runtime = std::make_unique<velmora::capture::CaptureRuntime>();
  velmora::capture::programcapture::UseNetworkRoomClient(*runtime);
  HelperOptions options;
  options.newTransport = velmora::capture::programcapture::NewInProcessTransport;
  auto handled = RunIfHelperMode(*runtime, args, {}, options);
  if (!handled.ok()) {
    PrintFatal(2, handled.error().message());
    return 1;
  }
  if (!*handled) {
    PrintFatal(2, "capture helper requires a subcommand");
    return 1;
  }
  return 0;
}
