/*
 * Decides from the arguments whether the process acts as the capture helper, and runs it if so. A
 * handshake request is answered with one encoded line; the publisher mode reads commands line by
 * line, passes them to a controller and lets it write events back through a synchronized writer.
 * The caller gets true when a helper command ran to its end, false when it should start normally,
 * and an error otherwise. In publisher mode, the end of input and a shutdown command are the two
 * ways to finish without an error.
 */
#include "internal/capturehelper/runner.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/base/env.h"
#include "internal/base/file.h"
#include "internal/base/strings.h"
#include "internal/base/time.h"
#include "internal/capture/pipeline/capturelog/capturelog.h"
#include "internal/capturehelperprotocol/linereader.h"
#include "internal/capturehelperprotocol/protocol.h"

namespace velmora::capturehelper {

namespace {

base::Result<bool> WriteHandshake(const base::Env& env, int out) {
  std::string transport = env.Get("VL_DESKTOP_CAPTURE_HELPER_TRANSPORT");
  capturehelperprotocol::Handshake hs;
  hs.mode = "capture-helper";
  hs.platform = "windows";
  hs.version = "v0";
  // Ready only says that a transport is named in the environment; nothing is opened to find out.
  hs.ready = !transport.empty();
  hs.transport = transport;
  std::string line = capturehelperprotocol::EncodeLine(hs);
  size_t off = 0;
  // write may accept only part of the line, for instance on a pipe, so the rest is sent from the
  // offset reached. A signal just repeats the call; a return of 0 counts as failure, which keeps
  // the loop from spinning.
  while (off < line.size()) {
    ssize_t n = ::write(out, line.data() + off, line.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return base::Error::New(std::string("write handshake: ") + std::strerror(errno));
    off += static_cast<size_t>(n);
  }
  return true;
}

// Purely diagnostic: a failed lookup is logged and the helper carries on.
void LogExecutable(const capture::capturelog::Writer& log) {
  auto exe = base::ExecutablePath();
  struct stat st{};
  if (!exe.ok() || ::stat(exe->c_str(), &st) != 0) {
    // If the path lookup failed, stat was never called, so errno is used only in the case where
    // stat set it.
    std::string err = exe.ok() ? base::ErrnoError("stat", *exe, errno).message() : exe.error().message();
    log.Logf("WINDOWS-ENCODE-PATH-MARKER-1 helper-command-loop path={} statErr={}", exe.ok() ? *exe : "", err);
    return;
  }
  base::Time mod{std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)};
  log.Logf("WINDOWS-ENCODE-PATH-MARKER-1 helper-command-loop path={} size={} mod={}", *exe,
           static_cast<int64_t>(st.st_size), base::FormatRfc3339NanoLocal(mod));
}

}  // namespace

// Needs options.newTransport to be set, which RunIfHelperMode checks first. An empty error means a
// regular end; any failed command ends the loop rather than being skipped.
base::Error RunNativePublisher(capture::CaptureRuntime& runtime, const Streams& io, const HelperOptions& options) {
  namespace proto = capturehelperprotocol;
  const capture::capturelog::Writer& log = capture::capturelog::LogOf(runtime);
  LogExecutable(log);
  log.Logf("native-publisher command loop start");
  // A desktop program that went away must end the loop through the end of
  // input, not kill the helper on its next event write.
  IgnoreBrokenPipes();

  // Declared before the controller because the controller's callback holds a reference to it;
  // destruction runs in reverse, so the writer outlives its user.
  capture::helper::SynchronizedWriter out(io.out);
  capture::helper::NativePublisherHelperController controller(
      runtime, options.newTransport(runtime), [&out](std::string_view line) { out.Write(line); }, options.controller);
  log.Logf("WINDOWS-ENCODE-PATH-MARKER-2 helper-controller-created state={}", controller.String());
  // Every way out closes the controller, so the transport is reset first.
  struct Closer {
    // After a shutdown command Close has already run once, so it has to tolerate a second call.
    capture::helper::NativePublisherHelperController& c;
    ~Closer() { (void)c.Close(); }
  } closer{controller};

  controller.WriteInitialState();
  proto::LineReader reader(io.in, kMaxCommandLineBytes);
  while (true) {
    proto::LineResult next = reader.Next();
    if (next.isEof()) {
      (void)controller.Stop();
      log.Logf("native-publisher command loop eof");
      return base::Error();
    }
    // Only a real line is tested for blanks; a read error must reach the decoding step below.
    if (next.isLine() && base::TrimSpace(next.line).empty()) continue;  // white space between commands
    // Folds read errors and decoding errors into one result, so both stop the controller and end
    // the loop in the same way.
    base::Result<proto::NativePublisherCommand> decoded =
        next.isError() ? base::Result<proto::NativePublisherCommand>(next.error)
                       : proto::DecodeLine<proto::NativePublisherCommand>(next.line);
    if (!decoded.ok()) {
      log.Logf("native-publisher decode failed: {}", decoded.error().message());
      (void)controller.Stop();
      return decoded.error();
    }
    const proto::NativePublisherCommand& cmd = *decoded;
    // Stop ends the publishing but not the loop, so a later prepare can follow in the same
    // process.
    if (cmd.type == proto::kCommandStop) {
      log.Logf("native-publisher command loop stop state={}", controller.String());
      (void)controller.Stop();
      continue;
    }
    // A command without a type is taken as prepare.
    if (cmd.type == proto::kCommandPrepare || cmd.type.empty()) {
      if (!cmd.request) return base::Error::New("native-publisher prepare command requires request payload");
      const auto& r = *cmd.request;
      log.Logf("native-publisher decode ok session={} source={} kind={} includeAudio={} room={}", r.session.id,
               r.source.id, r.source.kind, r.session.includeAudio ? "true" : "false", r.context.roomName);
      // An error converts to true, so success falls through to the next command.
      if (auto err = controller.Prepare(r)) return err;
      continue;
    }
    if (cmd.type == proto::kCommandUpdateProfile) {
      if (!cmd.request) return base::Error::New("native-publisher update-profile command requires request payload");
      const auto& r = *cmd.request;
      log.Logf("native-publisher profile update session={} source={} {}x{}@{}fps {}kbps hint={}", r.session.id,
               r.source.id, r.session.targetWidth, r.session.targetHeight, r.session.targetFrameRate,
               r.session.targetBitrateKbps, r.session.contentHint);
      if (auto err = controller.UpdateProfile(r)) return err;
      continue;
    }
    // Unlike the end of input, this closes the controller before the final log line instead of
    // leaving that to the closer.
    if (cmd.type == proto::kCommandShutdown) {
      log.Logf("native-publisher command loop shutdown-request state={}", controller.String());
      (void)controller.Close();
      log.Logf("native-publisher command loop shutdown");
      return base::Error();
    }
    return base::Error::New("native-publisher unknown command: " + cmd.type);
  }
}

base::Result<bool> RunIfHelperMode(capture::CaptureRuntime& runtime, const std::vector<std::string>& args,
                                   const Streams& io, const HelperOptions& options) {
  // Runs ahead of the argument checks, so it also takes effect when the process goes on to start
  // normally.
  ConfigureHelperDPIAwareness();
  const capture::capturelog::Writer& log = capture::capturelog::LogOf(runtime);
  std::string logPath = log.Path();
  if (!logPath.empty()) log.Logf("WINDOWS-HELPER-FILE-LOG-READY path={}", logPath);
  log.Logf("run-if-helper-mode args=[{}] transport={}", base::Join(args, " "),
           runtime.env().Get("VL_DESKTOP_CAPTURE_HELPER_TRANSPORT"));
  if (args.empty()) return false;
  // The switch is optional: with it the subcommand is argument 1, without it argument 0. The
  // switch alone gives 1 >= 1 and is refused.
  size_t first = args[0] == kHelperSwitch ? 1 : 0;
  if (first >= args.size()) return base::Error::New("capture helper mode requires a subcommand");
  const std::string& sub = args[first];
  if (sub == "handshake") {
    log.Logf("helper handshake requested");
    return WriteHandshake(runtime.env(), io.out);
  }
  if (sub == "native-publisher") {
    log.Logf("helper native-publisher requested");
    if (!options.newTransport) {
      return base::Error::New("capture helper subcommand native-publisher is not available in this build");
    }
    if (auto err = RunNativePublisher(runtime, io, options)) return err;
    return true;
  }
  // Not the helper's arguments (a deep link, say): the caller starts normally.
  log.Logf("helper unknown subcommand={}", sub);
  return false;
}

// Sends the stamped line in a single write and drops the result, as there is nowhere left to
// report a failure.
void PrintFatal(int fd, const std::string& message) {
  std::string line = base::FormatLogLineStamp(base::SystemClock().Now()) + " " + message + "\n";
  (void)!::write(fd, line.data(), line.size());
}

}  // namespace velmora::capturehelper
