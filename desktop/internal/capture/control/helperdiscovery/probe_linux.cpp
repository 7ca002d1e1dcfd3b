// The handshake probe: the helper runs with its output collected, under a
// time limit after which it is killed.
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/base/file.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"
#include "internal/capture/control/helperdiscovery/discovery.h"
#include "internal/capture/control/helperdiscovery/run_collected.h"
#include "internal/capture/helper/protocol/protocol.h"

namespace velmora::capture::helperdiscovery {
namespace {

// Output beyond this is not kept: a handshake is one short line.
constexpr size_t kMaxProbeOutput = 1 << 20;

}  // namespace

// Runs the helper in its own folder and judges the outcome in a fixed order: time limit, run
// error, payload, readiness. Later steps rely on earlier ones, as output is decoded only after a
// clean exit. A default Error means success.
base::Error ProbeWindowsCaptureHelper(const std::string& helper, const std::string& logPath,
                                      const ProbeOptions& o) {
  const base::Env& env = o.env ? *o.env : base::ProcessEnv();
  std::string cwd = base::DirName(helper);
  std::vector<std::string> extra = {std::string(kHelperTransportEnv) + "=" + kHelperTransportNativePublisher};
  // Without a log path nothing is added, so a value already in env reaches the helper unchanged.
  if (!logPath.empty()) extra.push_back(std::string(kHelperLogEnv) + "=" + logPath);
  base::SpawnOptions so;
  so.argv = {helper, kHelperSwitch, "handshake"};
  so.env = HelperEnvironment(env, extra);
  so.workingDir = cwd;
  so.stdinMode = base::Stdio::kNull;
  so.stdoutMode = base::Stdio::kPipe;
  so.stderrMode = base::Stdio::kPipe;
  RunOutcome run = RunCollected(so, o.timeout, kMaxProbeOutput);
  std::string where = "exe=" + helper + " cwd=" + cwd + " log=" + logPath;
  if (run.timedOut) {
    auto ms = o.timeout.count();
    // Whole seconds are shortened: 5000 gives "5s", while 1500 stays "1500ms".
    std::string limit = ms % 1000 == 0 ? std::to_string(ms / 1000) + "s" : std::to_string(ms) + "ms";
    return base::Error::New("capture helper handshake timed out after " + limit + ": " + where);
  }
  std::string output = base::TrimSpace(run.output);
  if (!run.runError.ok()) {
    return base::Error::New("capture helper handshake failed: " + where + " err=" + run.runError.message() +
                            " output=" + (output.empty() ? "<empty>" : output));
  }
  auto hs = capturehelperprotocol::DecodeLine<capturehelperprotocol::Handshake>(output);
  // Standard error is collected into the same text, so a warning printed ahead of the JSON line
  // makes the payload invalid even after a clean exit.
  if (!hs.ok() || output.empty() || output.front() != '{') {
    return base::Error::New("capture helper handshake returned invalid payload: " + where + " output=" + output);
  }
  // Being ready is not enough: a helper that is ready for another transport is turned down too.
  if (!hs->ready || hs->transport != kHelperTransportNativePublisher) {
    return base::Error::New("capture helper handshake is not ready: " + where + " mode=" + hs->mode +
                            " transport=" + hs->transport + " ready=" + (hs->ready ? "true" : "false") +
                            " error=" + hs->error);
  }
  return base::Error();
}

}  // namespace velmora::capture::helperdiscovery
