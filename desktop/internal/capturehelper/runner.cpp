#include "internal/capturehelper/runner.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "internal/base/env.h"
#include "internal/base/strings.h"
#include "internal/capture/pipeline/capturelog/capturelog.h"
#include "internal/capturehelperprotocol/protocol.h"

namespace velmora::capturehelper {

namespace {

base::Result<bool> WriteHandshake(const base::Env& env, int out) {
  std::string transport = env.Get("VL_DESKTOP_CAPTURE_HELPER_TRANSPORT");
  capturehelperprotocol::Handshake hs;
  hs.mode = "capture-helper";
  hs.platform = "windows";
  hs.version = "v0";
  hs.ready = !transport.empty();
  hs.transport = transport;
  std::string line = capturehelperprotocol::EncodeLine(hs);
  size_t off = 0;
  while (off < line.size()) {
    ssize_t n = ::write(out, line.data() + off, line.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return base::Error::New(std::string("write handshake: ") + std::strerror(errno));
    off += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

base::Result<bool> RunIfHelperMode(capture::CaptureRuntime& runtime, const std::vector<std::string>& args,
                                   const Streams& io) {
  const capture::capturelog::Writer& log = capture::capturelog::LogOf(runtime);
  std::string logPath = log.Path();
  if (!logPath.empty()) log.Logf("WINDOWS-HELPER-FILE-LOG-READY path={}", logPath);
  log.Logf("run-if-helper-mode args=[{}] transport={}", base::Join(args, " "),
           runtime.env().Get("VL_DESKTOP_CAPTURE_HELPER_TRANSPORT"));
  if (args.empty()) return false;
  size_t first = args[0] == kHelperSwitch ? 1 : 0;
  if (first >= args.size()) return base::Error::New("capture helper mode requires a subcommand");
  const std::string& sub = args[first];
  if (sub == "handshake") {
    log.Logf("helper handshake requested");
    return WriteHandshake(runtime.env(), io.out);
  }
  if (sub == "native-publisher") {
    log.Logf("helper native-publisher requested");
    return base::Error::New("capture helper subcommand native-publisher is not available in this build");
  }
  // Not the helper's arguments (a deep link, say): the caller starts normally.
  log.Logf("helper unknown subcommand={}", sub);
  return false;
}

void PrintFatal(int fd, const std::string& message) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line = stamp + message + "\n";
  (void)!::write(fd, line.data(), line.size());
}

}  // namespace velmora::capturehelper
