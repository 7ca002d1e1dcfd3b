#include "internal/capture/helper/runner/runner.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "internal/base/env.h"
#include "internal/base/file.h"
#include "internal/base/strings.h"
#include "internal/base/time.h"
#include "internal/capture/pipeline/capturelog/capturelog.h"
#include "internal/capture/helper/protocol/linereader.h"
#include "internal/capture/helper/protocol/protocol.h"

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

void LogExecutable(const capture::capturelog::Writer& log) {
  auto exe = base::ExecutablePath();
  struct stat st{};
  if (!exe.ok() || ::stat(exe->c_str(), &st) != 0) {
    std::string err = exe.ok() ? base::ErrnoError("stat", *exe, errno).message() : exe.error().message();
    log.Logf("WINDOWS-ENCODE-PATH-MARKER-1 helper-command-loop path={} statErr={}", exe.ok() ? *exe : "", err);
    return;
  }
  base::Time mod{std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)};
  log.Logf("WINDOWS-ENCODE-PATH-MARKER-1 helper-command-loop path={} size={} mod={}", *exe,
           static_cast<int64_t>(st.st_size), base::FormatRfc3339NanoLocal(mod));
}

// One item of the command input, in the order it came.
struct CommandInput {
  enum class Kind { kCommand, kEof, kUnreadable };
  Kind kind = Kind::kEof;
  capturehelperprotocol::NativePublisherCommand command;
  base::Error error;  // for kUnreadable

  // The input that ends what the helper publishes: a stop, a shutdown, the
  // end of input or input that cannot be read.
  bool Stops() const {
    return kind != Kind::kCommand || command.type == capturehelperprotocol::kCommandStop ||
           command.type == capturehelperprotocol::kCommandShutdown;
  }
};

// Reads the commands on a task of its own, so that a stop is heard while a
// command runs: a prepare can wait a long time on the room (a join, an offer
// the server never answers), and the stop queued behind it must not wait
// with it. The running command is interrupted at once; the stop itself runs
// in its turn.
class CommandReader {
 public:
  CommandReader(int fd, capture::helper::NativePublisherHelperController& controller)
      : controller_(controller), read_(NewStoppableRead(fd)) {
    thread_ = std::thread([this] { Run(); });
  }
  ~CommandReader() {
    {
      std::lock_guard lock(mu_);
      closing_ = true;
    }
    read_.stop();
    thread_.join();
  }
  CommandReader(const CommandReader&) = delete;
  CommandReader& operator=(const CommandReader&) = delete;

  // The next input, waiting for it. A command with a stop already queued
  // behind it is interrupted before it runs.
  CommandInput Next() {
    std::unique_lock lock(mu_);
    cond_.wait(lock, [this] { return !queue_.empty(); });
    CommandInput next = std::move(queue_.front());
    queue_.pop_front();
    if (std::any_of(queue_.begin(), queue_.end(), [](const CommandInput& in) { return in.Stops(); })) {
      controller_.Interrupt();
    }
    return next;
  }

 private:
  void Run() {
    namespace proto = capturehelperprotocol;
    proto::LineReader reader(read_.read, kMaxCommandLineBytes);
    while (true) {
      proto::LineResult line = reader.Next();
      if (line.isLine() && base::TrimSpace(line.line).empty()) continue;  // white space between commands
      CommandInput in;
      if (line.isEof()) {
        in.kind = CommandInput::Kind::kEof;
      } else {
        auto decoded = line.isError() ? base::Result<proto::NativePublisherCommand>(line.error)
                                      : proto::DecodeLine<proto::NativePublisherCommand>(line.line);
        if (decoded.ok()) {
          in.kind = CommandInput::Kind::kCommand;
          in.command = std::move(*decoded);
        } else {
          in.kind = CommandInput::Kind::kUnreadable;
          in.error = decoded.error();
        }
      }
      // Nothing is read past the input that ends the loop.
      const bool last = in.kind != CommandInput::Kind::kCommand || in.command.type == proto::kCommandShutdown;
      {
        std::lock_guard lock(mu_);
        if (closing_) return;
        // Interrupted before the stop is queued: the reset the stop runs
        // then comes after the interruption and ends it.
        if (in.Stops()) controller_.Interrupt();
        queue_.push_back(std::move(in));
      }
      cond_.notify_all();
      if (last) return;
    }
  }

  capture::helper::NativePublisherHelperController& controller_;
  StoppableRead read_;
  std::mutex mu_;
  std::condition_variable cond_;
  std::deque<CommandInput> queue_;
  bool closing_ = false;
  std::thread thread_;
};

}  // namespace

base::Error RunNativePublisher(capture::CaptureRuntime& runtime, const Streams& io, const HelperOptions& options) {
  namespace proto = capturehelperprotocol;
  const capture::capturelog::Writer& log = capture::capturelog::LogOf(runtime);
  LogExecutable(log);
  log.Logf("native-publisher command loop start");
  // A desktop program that went away must end the loop through the end of
  // input, not kill the helper on its next event write.
  IgnoreBrokenPipes();

  capture::helper::SynchronizedWriter out(io.out);
  capture::helper::NativePublisherHelperController controller(
      runtime, options.newTransport(runtime), [&out](std::string_view line) { out.Write(line); }, options.controller);
  log.Logf("WINDOWS-ENCODE-PATH-MARKER-2 helper-controller-created state={}", controller.String());
  // Every way out closes the controller, so the transport is reset first.
  struct Closer {
    capture::helper::NativePublisherHelperController& c;
    ~Closer() { (void)c.Close(); }
  } closer{controller};

  controller.WriteInitialState();
  CommandReader commands(io.in, controller);
  while (true) {
    CommandInput next = commands.Next();
    if (next.kind == CommandInput::Kind::kEof) {
      (void)controller.Stop();
      log.Logf("native-publisher command loop eof");
      return base::Error();
    }
    if (next.kind == CommandInput::Kind::kUnreadable) {
      log.Logf("native-publisher decode failed: {}", next.error.message());
      (void)controller.Stop();
      return next.error;
    }
    const proto::NativePublisherCommand& cmd = next.command;
    if (cmd.type == proto::kCommandStop) {
      log.Logf("native-publisher command loop stop state={}", controller.String());
      (void)controller.Stop();
      continue;
    }
    if (cmd.type == proto::kCommandPrepare || cmd.type.empty()) {
      if (!cmd.request) return base::Error::New("native-publisher prepare command requires request payload");
      const auto& r = *cmd.request;
      log.Logf("native-publisher decode ok session={} source={} kind={} includeAudio={} room={}", r.session.id,
               r.source.id, r.source.kind, r.session.includeAudio ? "true" : "false", r.context.roomName);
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
  ConfigureHelperDPIAwareness();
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

void PrintFatal(int fd, const std::string& message) {
  std::string line = base::FormatLogLineStamp(base::SystemClock().Now()) + " " + message + "\n";
  (void)!::write(fd, line.data(), line.size());
}

}  // namespace velmora::capturehelper
