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
#include "internal/capturehelperprotocol/protocol.h"

namespace velmora::capture::helperdiscovery {
namespace {

// Output beyond this is not kept: a handshake is one short line.
constexpr size_t kMaxProbeOutput = 1 << 20;

struct RunOutcome {
  bool timedOut = false;
  base::Error runError;  // start failure or a non-zero exit
  std::string output;    // standard output and error, in arrival order
};

RunOutcome RunCollected(const base::SpawnOptions& options, std::chrono::milliseconds timeout) {
  RunOutcome r;
  auto spawned = base::Spawn(options);
  if (!spawned.ok()) {
    r.runError = spawned.error();
    return r;
  }
  base::Process& p = **spawned;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  pollfd fds[2] = {{p.stdoutFd(), POLLIN, 0}, {p.stderrFd(), POLLIN, 0}};
  int open = 2;
  char buf[4096];
  while (open > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      r.timedOut = true;
      break;
    }
    int n = ::poll(fds, 2, static_cast<int>(left.count()) + 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      r.runError = base::Error::New(std::string("poll: ") + std::strerror(errno));
      break;
    }
    for (auto& f : fds) {
      if (f.fd < 0 || f.revents == 0) continue;
      ssize_t got = ::read(f.fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        f.fd = -1;  // poll skips negative descriptors
        --open;
        continue;
      }
      size_t keep = std::min(static_cast<size_t>(got), kMaxProbeOutput - std::min(kMaxProbeOutput, r.output.size()));
      r.output.append(buf, keep);
    }
  }
  if (r.timedOut) {
    (void)p.Kill();
    (void)p.Wait();
    return r;
  }
  // Both streams ended: the helper is exiting; a helper that closed them and
  // keeps running is still held to the limit.
  while (true) {
    if (auto st = p.TryWait()) {
      if (*st != 0) r.runError = base::Error::New("exit status " + std::to_string(*st));
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      r.timedOut = true;
      (void)p.Kill();
      (void)p.Wait();
      break;
    }
    ::usleep(2000);
  }
  return r;
}

}  // namespace

base::Error ProbeWindowsCaptureHelper(const std::string& helper, const std::string& logPath,
                                      const ProbeOptions& o) {
  const base::Env& env = o.env ? *o.env : base::ProcessEnv();
  std::string cwd = base::DirName(helper);
  std::vector<std::string> extra = {std::string(kHelperTransportEnv) + "=" + kHelperTransportNativePublisher};
  if (!logPath.empty()) extra.push_back(std::string(kHelperLogEnv) + "=" + logPath);
  base::SpawnOptions so;
  so.argv = {helper, kHelperSwitch, "handshake"};
  so.env = HelperEnvironment(env, extra);
  so.workingDir = cwd;
  so.stdinMode = base::Stdio::kNull;
  so.stdoutMode = base::Stdio::kPipe;
  so.stderrMode = base::Stdio::kPipe;
  RunOutcome run = RunCollected(so, o.timeout);
  std::string where = "exe=" + helper + " cwd=" + cwd + " log=" + logPath;
  if (run.timedOut) {
    auto ms = o.timeout.count();
    std::string limit = ms % 1000 == 0 ? std::to_string(ms / 1000) + "s" : std::to_string(ms) + "ms";
    return base::Error::New("capture helper handshake timed out after " + limit + ": " + where);
  }
  std::string output = base::TrimSpace(run.output);
  if (!run.runError.ok()) {
    return base::Error::New("capture helper handshake failed: " + where + " err=" + run.runError.message() +
                            " output=" + (output.empty() ? "<empty>" : output));
  }
  auto hs = capturehelperprotocol::DecodeLine<capturehelperprotocol::Handshake>(output);
  if (!hs.ok() || output.empty() || output.front() != '{') {
    return base::Error::New("capture helper handshake returned invalid payload: " + where + " output=" + output);
  }
  if (!hs->ready || hs->transport != kHelperTransportNativePublisher) {
    return base::Error::New("capture helper handshake is not ready: " + where + " mode=" + hs->mode +
                            " transport=" + hs->transport + " ready=" + (hs->ready ? "true" : "false") +
                            " error=" + hs->error);
  }
  return base::Error();
}

}  // namespace velmora::capture::helperdiscovery
