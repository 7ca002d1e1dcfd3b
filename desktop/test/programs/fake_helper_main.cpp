// A capture helper for the transport's tests: the real runner and controller
// over a fake publisher transport whose behaviour comes from the environment
// ("ready", "awaiting", "crash", or "crash-once:<marker file>", which crashes
// only while the marker file does not exist yet and creates it).
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "internal/capture/helper/controller/fake_transport_testing.h"
#include "internal/capture/helper/runner/runner.h"

#if defined(__SANITIZE_ADDRESS__)
// The runtime is left to the process's end on purpose (threads of a killed
// helper may still hold it), so the leak check would fail every handshake.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }
#endif

int main(int argc, char** argv) {
  using namespace velmora;
  using Behaviour = capture::helper::FakeTransport::Behaviour;
  std::vector<std::string> args(argv + 1, argv + argc);
  const char* mode = std::getenv("VL_TEST_FAKE_TRANSPORT");
  std::string m = mode ? mode : "ready";
  Behaviour behaviour = Behaviour::kReady;
  if (m == "awaiting") behaviour = Behaviour::kAwaitingSamples;
  if (m == "crash") behaviour = Behaviour::kCrash;
  bool commandLoop = !args.empty() && args.back() == "native-publisher";
  if (commandLoop && m.rfind("crash-once:", 0) == 0) {
    int fd = ::open(m.substr(11).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd >= 0) {
      ::close(fd);
      behaviour = Behaviour::kCrash;
    }
  }
  // Destroyed on the way out, as in the real helper: its tables join their threads then.
  auto runtime = std::make_unique<capture::CaptureRuntime>();
  capturehelper::HelperOptions options;
  options.newTransport = [behaviour](capture::CaptureRuntime&) {
    return std::make_unique<capture::helper::FakeTransport>(behaviour);
  };
  auto handled = capturehelper::RunIfHelperMode(*runtime, args, {}, options);
  if (!handled.ok()) {
    capturehelper::PrintFatal(2, handled.error().message());
    return 1;
  }
  if (!*handled) {
    capturehelper::PrintFatal(2, "capture helper requires a subcommand");
    return 1;
  }
  return 0;
}
