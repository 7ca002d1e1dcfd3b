/*
 * Runs screen capture publishing in a child process and mirrors what that process reports in one
 * state value. A prepare finds or launches the helper, writes a command line to its input and
 * sleeps on a condition variable until progress, an exit or a deadline. Two reader threads per
 * helper merge events and diagnostic lines into the shared state under the same mutex and wake the
 * sleepers. The output reader also notices the end of the process and moves the helper to a
 * finished list. Threads on that list are joined with the mutex released, because they need it to
 * end. Methods whose names end in Locked expect the mutex to be held.
 */
#include "internal/capture/control/helperprocess/helper_transport.h"

#include <thread>

#include "build_values.h"
#include "internal/base/file.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"
#include "internal/capture/control/helperdiscovery/devbuild.h"
#include "internal/capture/control/helperprocess/child_io.h"
#include "internal/capture/pipeline/capturelog/capturelog.h"
#include "internal/capture/helper/protocol/linereader.h"

namespace velmora::capture::helperprocess {

namespace proto = capturehelperprotocol;
namespace discovery = helperdiscovery;

namespace {

// 512 << 10 is 524288 bytes. ReadHelperStderr skips a longer line and goes on with the next one.
constexpr size_t kMaxStderrLine = 512 << 10;
constexpr size_t kInitialStderrBuffer = 16 << 10;
// After a kill the output ends at once; this only bounds a wait that should not happen.
constexpr auto kAfterKillWait = std::chrono::seconds(2);
// A helper's standard error ends with it unless something it started holds it open.
constexpr auto kStderrAfterExitWait = std::chrono::seconds(1);

const char* Bool(bool b) { return b ? "true" : "false"; }

// Both state fields must read "idle": Progress counts that as waiting, and Prepare does not take
// its shortcut from it. The log path is passed in so that it survives a Reset.
NativePublisherState IdleState(const std::string& logPath) {
  NativePublisherState s;
  s.state = s.transportState = "idle";
  s.adapter = kAdapter;
  s.helperLogPath = logPath;
  return s;
}

// The size, frame rate, bitrate and content hint are left out on purpose, since a change in those
// alone can go to a running capture as a profile update. A new token or a changed bootstrap JSON
// makes this false and leads to a full prepare.
bool SameSessionAndContext(const NativePublisherPrepareRequest& a, const NativePublisherPrepareRequest& b) {
  return a.session.id == b.session.id && a.source.id == b.source.id && a.session.sourceId == b.session.sourceId &&
         a.session.includeAudio == b.session.includeAudio && a.context.liveKitUrl == b.context.liveKitUrl &&
         a.context.token == b.context.token && a.context.roomName == b.context.roomName &&
         a.context.desktopSenderBootstrapJson == b.context.desktopSenderBootstrapJson;
}

// Works by exclusion: a transport state that is not in the list counts as progress, so
// "native-producers-allocated" does and so does "helper-exited". A waiting state still counts once
// a flag is set or a frame was seen, for example "helper-awaiting-runtime" with 3 video frames.
bool Progress(const NativePublisherState& s) {
  static const char* const kWaiting[] = {"",
                                         "idle",
                                         "starting",
                                         "helper-runtime-entered",
                                         "helper-awaiting-runtime",
                                         "helper-prepare-received"};
  bool waiting = false;
  for (const char* w : kWaiting) waiting = waiting || s.transportState == w;
  return !waiting || s.transportAllocated || s.runtimeReady || s.observedVideoFrames > 0 || s.observedAudioFrames > 0;
}

// What a helper reported about the capture it ran: stale once a new capture
// is asked for or the helper is gone.
void ClearRuntimeFields(NativePublisherState& s) {
  // Starts from a default value and copies back what must survive, so a field not listed here is
  // reset, the frame counters and ready flags among them. A new field that has to outlive a
  // prepare must be added to the list.
  NativePublisherState fresh;
  fresh.sessionId = s.sessionId;
  fresh.state = s.state;
  fresh.adapter = s.adapter;
  fresh.transportState = s.transportState;
  fresh.roomName = s.roomName;
  fresh.liveKitUrl = s.liveKitUrl;
  fresh.sessionBound = s.sessionBound;
  fresh.roomBound = s.roomBound;
  fresh.contextBound = s.contextBound;
  fresh.lastVideoFormat = s.lastVideoFormat;
  fresh.lastAudioFormat = s.lastAudioFormat;
  fresh.helperLogPath = s.helperLogPath;
  fresh.backendLastError = s.backendLastError;
  fresh.lastError = s.lastError;
  fresh.requiresNativeFrames = s.requiresNativeFrames;
  s = std::move(fresh);
}

// With anyCase false the match is case-sensitive: "Not Ready" is then not found, while "not ready"
// is found either way.
bool MentionsNotReady(const std::string& text, bool anyCase) {
  return (anyCase ? base::ToLower(text) : text).find("not ready") != std::string::npos;
}

}  // namespace

// One helper process with its pipes and its two reader tasks.
struct WindowsHelperNativePublisherTransport::Helper {
  // The flags below are read and written with mu_ held. The object is shared by cmd_ or finished_
  // and by both reader threads, so it stays valid for a reader after the transport has moved on to
  // another helper.
  std::unique_ptr<base::Process> process;
  bool inputOpen = true;  // the command channel ("encoder") exists
  // Set in the same locked section that reaps the process. The system may reuse the process id
  // after that, so the kill paths check this flag first.
  bool reaped = false;
  bool stderrDone = false;
  // Raised once the helper has ended and its last lines had their time, so
  // the stderr reader ends even while a child of the helper keeps the pipe.
  childio::ReadStop stderrStop;
  // Both threads must be joined before the last reference goes away, because destroying a joinable
  // std::thread ends the program.
  std::thread outReader;
  std::thread errReader;
};

// Compares text, not a number: " 1\t" is accepted after trimming, "01" and "true" are not.
// EnsureHelperProcessLocked sets this variable to 1 for the child it starts.
bool NativePublisherHelperProcess(const base::Env& env) {
  return base::TrimSpace(env.Get(kCaptureHelperActiveEnv)) == "1";
}

// A bitrate going from 6000 to 9000 fails here but passes HelperProfileOnly, and Prepare then
// sends a profile update instead of a full prepare.
bool HelperRequestsMatch(const NativePublisherPrepareRequest& a, const NativePublisherPrepareRequest& b) {
  return SameSessionAndContext(a, b) && a.session.targetWidth == b.session.targetWidth &&
         a.session.targetHeight == b.session.targetHeight && a.session.targetFrameRate == b.session.targetFrameRate &&
         a.session.targetBitrateKbps == b.session.targetBitrateKbps && a.session.contentHint == b.session.contentHint;
}

// Also true for two identical requests, so Prepare tests the full match first.
bool HelperProfileOnly(const NativePublisherPrepareRequest& a, const NativePublisherPrepareRequest& b) {
  return SameSessionAndContext(a, b);
}

proto::NativePublisherRequest ToHelperRequest(const NativePublisherPrepareRequest& r) {
  return proto::NativePublisherRequest{r.session.payload(), r.source.payload(), r.roomBinding, r.context};
}

// Frames are printed as video/audio. A helper that has not answered gives, for example, "helper
// stage=timeout-waiting-for-runtime state=helper-command-sent transport=helper-awaiting-runtime
// runtimeReady=false videoReady=false audioReady=false frames=0/0".
std::string HelperStageMessage(const std::string& stage, const NativePublisherState& s) {
  return "helper stage=" + stage + " state=" + s.state + " transport=" + s.transportState +
         " runtimeReady=" + Bool(s.runtimeReady) + " videoReady=" + Bool(s.videoEncodedReady) +
         " audioReady=" + Bool(s.audioEncodedReady) + " frames=" + std::to_string(s.observedVideoFrames) + "/" +
         std::to_string(s.observedAudioFrames);
}

// Replaces the desktop state as a whole, session and room fields included, except for the adapter
// name and a backend error that the helper did not supply. The exception is an idle report while a
// command is unanswered, which may change the error texts alone.
void MergeHelperState(NativePublisherState& desktop, const NativePublisherState& helperState) {
  NativePublisherState h = helperState;
  h.adapter = kAdapter;
  // These are the two values Prepare sets right after a send. They stay until an event that is not
  // idle replaces them, so they mark a command the helper has not answered yet.
  bool outstanding = !desktop.sessionId.empty() &&
                     (desktop.state == "helper-command-sent" || desktop.transportState == "helper-awaiting-runtime");
  if (outstanding && h.state == "idle" && h.transportState == "idle") {
    // A tick from before the command: only its error texts count.
    if (!h.backendLastError.empty()) {
      desktop.backendLastError = h.backendLastError;
    } else if (!h.lastError.empty()) {
      desktop.backendLastError = h.lastError;
    }
    // An empty error in the tick leaves the earlier text in place.
    if (!h.lastError.empty()) desktop.lastError = h.lastError;
    return;
  }
  // The order is the helper's backend error, then its last error, then the text the desktop
  // already had. Diagnostics therefore survive an event without errors, although lastError itself
  // is cleared by such an event.
  if (h.backendLastError.empty()) h.backendLastError = !h.lastError.empty() ? h.lastError : desktop.backendLastError;
  desktop = std::move(h);
}

WindowsHelperNativePublisherTransport::WindowsHelperNativePublisherTransport(CaptureRuntime& runtime, Options options)
    : runtime_(runtime), env_(runtime.env()), options_(std::move(options)) {
  // Writing to a helper that has exited would otherwise raise a signal that ends this process by
  // default. SendLocked needs the failure as an error.
  childio::IgnoreBrokenPipes();
  // Replaces whatever environment the caller put into the search options. The pointer and env_
  // both refer to the runtime's environment, so the runtime must outlive this object.
  options_.search.env = &env_;
  stateValue_ = IdleState("");
}

WindowsHelperNativePublisherTransport::~WindowsHelperNativePublisherTransport() {
  std::vector<std::shared_ptr<Helper>> all;
  {
    std::unique_lock lock(mu_);
    // The local copy matters: EndHelperLocked waits for cmd_ to differ from its argument. With a
    // reference to cmd_ itself the two would stay equal even after the reader cleared it.
    if (std::shared_ptr<Helper> running = cmd_) EndHelperLocked(lock, running);
    // Still set only if the helper outlasted the kill wait. It is not on the finished list then,
    // so its threads are collected here.
    if (cmd_) all.push_back(cmd_);
    cmd_.reset();
    all.insert(all.end(), finished_.begin(), finished_.end());
    finished_.clear();
  }
  // The readers take mu_ on their way out, so joining them inside the block above would deadlock.
  // They also use this object, so it must not go away before they end.
  for (auto& h : all) {
    if (h->outReader.joinable()) h->outReader.join();
    if (h->errReader.joinable()) h->errReader.join();
  }
}

// Swaps the list out under the lock and joins without it. A helper is listed while its output
// reader is still finishing, so the join can wait for that thread to take mu_ once more.
void WindowsHelperNativePublisherTransport::JoinFinished() {
  std::vector<std::shared_ptr<Helper>> done;
  {
    std::lock_guard lock(mu_);
    done.swap(finished_);
  }
  for (auto& h : done) {
    // A replaced helper can be listed twice, by EnsureHelperProcessLocked and by its own output
    // reader. The joinable check makes the second visit harmless.
    if (h->outReader.joinable()) h->outReader.join();
    if (h->errReader.joinable()) h->errReader.join();
  }
}

NativePublisherState WindowsHelperNativePublisherTransport::BindSession(const Session& session) {
  std::lock_guard lock(mu_);
  stateValue_.sessionId = session.id;
  // An empty id counts as unbinding the session.
  stateValue_.sessionBound = !session.id.empty();
  return stateValue_;
}

NativePublisherState WindowsHelperNativePublisherTransport::BindRoom(const RoomBinding& binding) {
  std::lock_guard lock(mu_);
  stateValue_.roomName = binding.roomName;
  stateValue_.roomBound = !binding.roomName.empty();
  return stateValue_;
}

NativePublisherState WindowsHelperNativePublisherTransport::BindContext(const NativePublishContext& context) {
  std::lock_guard lock(mu_);
  stateValue_.liveKitUrl = context.liveKitUrl;
  stateValue_.roomName = context.roomName;
  // Needs both the URL and the token. The token is not copied into the state, so the flag is the
  // trace of it that callers can see.
  stateValue_.contextBound = !context.liveKitUrl.empty() && !context.token.empty();
  stateValue_.roomBound = !context.roomName.empty();
  return stateValue_;
}

NativePublisherCapabilities WindowsHelperNativePublisherTransport::Capabilities() {
  // Fixed answers that do not depend on a running helper, so no lock is taken.
  NativePublisherCapabilities c;
  c.adapter = kAdapter;
  c.ready = true;
  c.acceptsLiveKitTokens = true;
  c.requiresNativeFrameFeed = false;
  c.requiresAudioBridge = false;
  c.notes = {"Windows native screen share runs in a dedicated helper subprocess.",
             "WGC/D3D11 crashes should not terminate the main desktop app."};
  c.todo = {"Move the full Windows capture lifecycle and IPC command set into the helper.",
            "Replace one-shot helper launch with a long-lived command channel."};
  return c;
}

NativePublisherState WindowsHelperNativePublisherTransport::State() {
  std::lock_guard lock(mu_);
  return stateValue_;
}

// Unlike State, this reads the end of the helper's log file first, with mu_ held during the read.
NativePublisherState WindowsHelperNativePublisherTransport::Refresh() {
  std::lock_guard lock(mu_);
  MergeLogTailLocked();
  return stateValue_;
}

int WindowsHelperNativePublisherTransport::HelperPid() {
  std::lock_guard lock(mu_);
  return cmd_ ? cmd_->process->pid() : -1;
}

// A non-empty log tail replaces backendLastError, lines from standard error included. It replaces
// lastError only when that is empty or a "not ready" text, so "exit status 1" stays while "Helper
// Not Ready" gives way.
void WindowsHelperNativePublisherTransport::MergeLogTailLocked() {
  if (logPath_.empty()) return;
  std::string tail = discovery::ReadHelperLogTail(logPath_);
  if (tail.empty()) return;
  stateValue_.backendLastError = tail;
  if (stateValue_.lastError.empty() || MentionsNotReady(stateValue_.lastError, true)) stateValue_.lastError = tail;
}

// Brings the helper to the requested session: returns at once if nothing changed, otherwise
// launches a process if needed, sends one command and waits for progress. On a timeout the helper
// keeps running, and a late event still updates the state.
NativePublisherPrepareResult WindowsHelperNativePublisherTransport::Prepare(const NativePublisherPrepareRequest& req) {
  JoinFinished();
  const auto& log = capturelog::LogOf(runtime_);
  // A bootstrap of blanks counts as empty. The log receives the length and a 1 or 0, not the JSON.
  size_t bootstrapLen = base::TrimSpace(req.context.desktopSenderBootstrapJson).size();
  if (bootstrapLen > 0) {
    log.Logf("DESKTOP-SENDER-MARKER bootstrap-json-present session={} adapter=windows-helper-transport len={}",
             req.session.id, bootstrapLen);
  } else {
    log.Logf("DESKTOP-SENDER-MARKER bootstrap-json-empty session={} adapter=windows-helper-transport", req.session.id);
  }
  log.Logf("DESKTOP-SENDER-MARKER prepare-path session={} sender-bootstrap-detected={} adapter=windows-helper-transport",
           req.session.id, bootstrapLen > 0 ? 1 : 0);

  std::unique_lock lock(mu_);
  bool running = cmd_ != nullptr;
  if (running && stateValue_.state != "idle" && stateValue_.transportState != "stopped" && lastReq_ &&
      HelperRequestsMatch(*lastReq_, req)) {
    return {stateValue_, base::Error()};
  }
  // Decided before EnsureHelperProcessLocked, because a newly launched helper has no capture to
  // update and needs the full prepare. A closed input leads to a new launch, so it rules out the
  // update too.
  bool profileOnly = running && cmd_->inputOpen && lastReq_ && HelperProfileOnly(*lastReq_, req);

  // Recorded before the launch so that a failed launch still reports which session it was for.
  stateValue_.sessionId = req.session.id;
  stateValue_.sessionBound = !req.session.id.empty();
  stateValue_.liveKitUrl = req.context.liveKitUrl;
  stateValue_.contextBound = !req.context.liveKitUrl.empty() && !req.context.token.empty();
  // The room binding's name wins over the context's, also when empty.
  stateValue_.roomName = req.roomBinding.roomName;
  stateValue_.roomBound = !req.roomBinding.roomName.empty();

  if (auto err = EnsureHelperProcessLocked()) {
    stateValue_.lastError = err.message();
    stateValue_.state = stateValue_.transportState = "helper-launch-failed";
    return {stateValue_, err};
  }

  lastReq_ = req;
  proto::NativePublisherCommand command{profileOnly ? proto::kCommandUpdateProfile : proto::kCommandPrepare,
                                        ToHelperRequest(req)};
  if (auto err = SendLocked(command)) {
    stateValue_.lastError = err.message();
    stateValue_.state = stateValue_.transportState = "helper-request-failed";
    return {stateValue_, err};
  }
  // A new capture must not pass for ready on what the last one reported; a
  // profile update keeps the running capture's counters.
  if (!profileOnly) ClearRuntimeFields(stateValue_);
  // mu_ has been held since before the send, so an answer from the helper cannot be merged until
  // the wait below releases it. Otherwise these lines could overwrite that answer.
  stateValue_.state = "helper-command-sent";
  stateValue_.transportState = "helper-awaiting-runtime";
  stateValue_.lastError.clear();
  stateValue_.backendLastError =
      "helper stage: command-sent exe=" + helperCommandPath_ + " cwd=" + helperCommandDir_ + " log=" + logPath_;

  // Keeps the identity of the process that got the command. If cmd_ differs later, that process
  // has exited or was replaced.
  std::shared_ptr<Helper> sentTo = cmd_;
  // One deadline for the whole loop: with the default of 8 s, events that bring no progress wake
  // the wait but do not lengthen it.
  auto deadline = std::chrono::steady_clock::now() + options_.progressWait;
  while (true) {
    // An exit reads as progress by its words: it is looked at first.
    if (cmd_ != sentTo) {
      if (stateValue_.backendLastError.empty()) {
        stateValue_.backendLastError = HelperStageMessage("helper-exited-before-progress", stateValue_);
      }
      if (stateValue_.lastError.empty()) stateValue_.lastError = stateValue_.backendLastError;
      return {stateValue_, ErrNativePublisherNotReady()};
    }
    if (Progress(stateValue_)) return {stateValue_, base::Error()};
    // Progress and the helper are looked at again because an event may arrive just as the time
    // runs out. In that case the loop goes round once more and answers from its first two checks.
    if (stateCond_.wait_until(lock, deadline) == std::cv_status::timeout && !Progress(stateValue_) &&
        cmd_ == sentTo) {
      stateValue_.backendLastError = HelperStageMessage("timeout-waiting-for-runtime", stateValue_);
      return {stateValue_, ErrNativePublisherNotReady()};
    }
  }
}

// Leaves a helper with an open input alone and otherwise launches a new one. mu_ is held
// throughout, probe included, so other calls wait meanwhile. The log path, command and state texts
// are replaced only after the new process is fully set up.
base::Error WindowsHelperNativePublisherTransport::EnsureHelperProcessLocked() {
  if (cmd_ && cmd_->inputOpen) return base::Error();
  if (cmd_) {
    // A helper without a command channel cannot be used again: end it.
    if (!cmd_->reaped) (void)cmd_->process->Kill();
    // With cmd_ cleared, the old helper's output reader no longer writes its exit into the state.
    // Its threads are joined by a later JoinFinished or by the destructor.
    finished_.push_back(cmd_);
    cmd_.reset();
  }

  std::string exe = options_.desktopExe;
  if (exe.empty()) {
    auto self = base::ExecutablePath();
    if (!self.ok()) return self.error();
    exe = *self;
  }
  auto command = discovery::ResolveWindowsCaptureHelperCommand(exe, options_.search);
  if (!command.ok()) return command.error();
  auto logPath = discovery::ResolveHelperLogPath(env_);
  if (!logPath.ok()) return logPath.error();
  // The candidate must pass a handshake before it is launched for real, so a missing or unsuitable
  // program is reported without touching the current state texts.
  if (auto err = discovery::ProbeWindowsCaptureHelper(command->path, *logPath,
                                                      {.env = &env_, .timeout = options_.probeTimeout})) {
    return err;
  }

  // The first variable is the one NativePublisherHelperProcess checks, so the child recognises
  // itself as the helper.
  std::vector<std::string> extra = {std::string(kCaptureHelperActiveEnv) + "=1",
                                    std::string(discovery::kHelperTransportEnv) + "=" +
                                        discovery::kHelperTransportNativePublisher};
  if (!logPath->empty()) extra.push_back(std::string(discovery::kHelperLogEnv) + "=" + *logPath);
  base::SpawnOptions so;
  so.argv = {command->path};
  so.argv.insert(so.argv.end(), command->args.begin(), command->args.end());
  so.env = discovery::HelperEnvironment(env_, extra);
  so.workingDir = base::DirName(command->path);
  so.stdinMode = so.stdoutMode = so.stderrMode = base::Stdio::kPipe;
  auto spawned = base::Spawn(so);
  if (!spawned.ok()) return spawned.error();
  auto helper = std::make_shared<Helper>();
  helper->process = std::move(*spawned);
  // A blocking write to a helper that has stopped reading could hang with mu_ held. If the switch
  // fails, the process is killed and reaped right here, since no reader thread exists yet to do
  // it.
  if (auto err = childio::SetNonBlocking(helper->process->stdinFd())) {
    (void)helper->process->Kill();
    (void)helper->process->Wait();
    return err;
  }

  cmd_ = helper;
  logPath_ = *logPath;
  helperCommandPath_ = command->path;
  helperCommandDir_ = so.workingDir;
  // Lines of the previous helper must not appear among the diagnostics of this one.
  stderrTail_.Clear();
  stateValue_.helperLogPath = logPath_;
  stateValue_.backendLastError =
      "helper command=" + command->path + " args=" + base::Join(command->args, " ") + " log=" + logPath_;
  // The threads hold a reference to the helper but a plain pointer to the transport, so the
  // destructor has to join them.
  helper->outReader = std::thread([this, helper] { ReadHelperOutput(helper); });
  helper->errReader = std::thread([this, helper] { ReadHelperStderr(helper); });
  return base::Error();
}

// Writes one encoded line and waits at most writeLimit for room, with mu_ held. If nothing was
// written, the channel stays open and a later command may still get through.
base::Error WindowsHelperNativePublisherTransport::SendLocked(const proto::NativePublisherCommand& command) {
  if (!cmd_ || !cmd_->inputOpen) return base::Error::New("capture helper command channel is not ready");
  bool partial = false;
  base::Error err = childio::WriteAll(cmd_->process->stdinFd(), proto::EncodeLine(command), options_.writeLimit, partial);
  // A torn line would garble every later command: the channel is done.
  if (err && partial) CloseInputLocked(*cmd_);
  return err;
}

// The helper sees the end of its input. With inputOpen false, the next EnsureHelperProcessLocked
// replaces this process.
void WindowsHelperNativePublisherTransport::CloseInputLocked(Helper& helper) {
  helper.process->CloseStdin();
  helper.inputOpen = false;
}

// Thread body: merges events until the output ends, then waits for the exit, reaps the process and
// takes it out of cmd_. The waits in Prepare, Reset and EndHelperLocked rely on that last step.
void WindowsHelperNativePublisherTransport::ReadHelperOutput(std::shared_ptr<Helper> helper) {
  proto::LineReader reader(helper->process->stdoutFd(), proto::kMaxEventLineBytes, proto::kInitialLineBuffer);
  while (true) {
    proto::LineResult r = reader.Next();
    if (r.isEof()) break;
    if (r.isError()) {
      if (r.error.Is(proto::ErrLineTooLong())) continue;  // dropped whole; the next line is read
      break;
    }
    auto event = proto::DecodeLine<proto::NativePublisherEvent>(r.line);
    // A line that is not an event, such as stray printed text, is skipped without ending the
    // reader.
    if (!event.ok()) continue;
    std::lock_guard lock(mu_);
    if (event->state) {
      // Counted apart from the state because a later event may overwrite "stopped" before the
      // waiting Reset wakes up.
      if (event->state->state == "stopped") ++stoppedEvents_;
      MergeHelperState(stateValue_, *event->state);
    }
    // Runs after the merge, so the error text wins when one event carries both a state and an
    // error.
    if (event->type == proto::kEventError && !base::TrimSpace(event->error).empty()) {
      stateValue_.lastError = stateValue_.backendLastError = event->error;
    }
    stateCond_.notify_all();
  }

  // Waits without mu_, since a closed output does not mean the process is gone. The process is not
  // reaped here, so its id stays valid for a kill from another thread.
  std::string exitError = childio::AwaitExit(helper->process->pid());
  std::unique_lock lock(mu_);
  // The exit is reported with the helper's last standard-error lines, which
  // may still be on their way.
  stateCond_.wait_for(lock, kStderrAfterExitWait, [&] { return helper->stderrDone; });
  helper->stderrStop.Raise();
  (void)helper->process->Wait();  // reaps: the exit is already known
  helper->reaped = true;
  // If this helper is still the current one, its exit becomes visible in the state. If it was
  // replaced, the state belongs to its successor and is left alone.
  if (cmd_ == helper) {
    cmd_.reset();
    finished_.push_back(helper);
    // An empty text is an exit without an error, which leaves the state fields as the last event
    // set them.
    if (!exitError.empty()) {
      stateValue_.state = stateValue_.transportState = "helper-exited";
      // A helper that is gone publishes nothing.
      stateValue_.readyToPublish = stateValue_.transportAllocated = stateValue_.runtimeReady = false;
      // A more specific error from an event or from standard error is kept in preference to a text
      // like "exit status 1".
      if (stateValue_.lastError.empty()) stateValue_.lastError = exitError;
      // Its last words, even when a later event replaced them.
      if (!stderrTail_.empty()) {
        stateValue_.backendLastError = base::Join(std::vector<std::string>(stderrTail_.begin(), stderrTail_.end()), " | ");
      }
    }
  } else {
    finished_.push_back(helper);
  }
  // Waiters look for the change of cmd_. The lock is still held, so they also see the log tail
  // merged on the next line.
  stateCond_.notify_all();
  MergeLogTailLocked();
}

void WindowsHelperNativePublisherTransport::ReadHelperStderr(std::shared_ptr<Helper> helper) {
  const int fd = helper->process->stderrFd();
  proto::LineReader reader(
      [fd, &helper](char* buf, size_t n) -> ssize_t {
        return childio::ReadUnlessStopped(fd, helper->stderrStop, buf, n);
      },
      kMaxStderrLine, kInitialStderrBuffer);
  while (true) {
    proto::LineResult r = reader.Next();
    if (r.isEof()) break;
    if (r.isError()) {
      if (r.error.Is(proto::ErrLineTooLong())) continue;
      break;
    }
    std::string line = base::TrimSpace(r.line);
    if (line.empty()) continue;
    std::lock_guard lock(mu_);
    // Lines of a helper that was replaced are not this helper's diagnostics.
    if (cmd_ != helper && cmd_ != nullptr) continue;
    (void)stderrTail_.Push(line);
    // The whole tail is joined again for each line, so the text holds the most recent lines in
    // order, separated by " | ".
    stateValue_.backendLastError = base::Join(std::vector<std::string>(stderrTail_.begin(), stderrTail_.end()), " | ");
    // Replaces an empty or "not ready" error only, so a concrete error stays while further lines
    // arrive.
    if (stateValue_.lastError.empty() || MentionsNotReady(stateValue_.lastError, false)) {
      stateValue_.lastError = stateValue_.backendLastError;
    }
    stateCond_.notify_all();
  }
  std::lock_guard lock(mu_);
  // Ends the short wait in ReadHelperOutput, which holds back the exit report until these lines
  // are in.
  helper->stderrDone = true;
  MergeLogTailLocked();
  stateCond_.notify_all();
}

// The helper passed in must be the current one, because SendLocked writes to cmd_. The waits
// release mu_, which lets the output reader clear cmd_. With the defaults they take at most 3 s
// for the grace and 2 s after the kill, besides the time for the write.
void WindowsHelperNativePublisherTransport::EndHelperLocked(std::unique_lock<std::mutex>& lock,
                                                            const std::shared_ptr<Helper>& helper) {
  if (helper->inputOpen) {
    (void)SendLocked(proto::NativePublisherCommand{proto::kCommandShutdown, std::nullopt});
    // The end of input is a second signal to quit, for a helper that missed the command.
    // SendLocked may already have closed the channel after a torn line, hence the new check.
    if (helper->inputOpen) CloseInputLocked(*helper);
  }
  if (stateCond_.wait_for(lock, options_.stopGrace, [&] { return cmd_ != helper; })) return;
  capturelog::HelperRuntimeLogf(runtime_, "DESKTOP-SENDER-MARKER runtime-teardown-force-kill adapter={}", kAdapter);
  if (!helper->reaped) (void)helper->process->Kill();
  stateCond_.wait_for(lock, kAfterKillWait, [&] { return cmd_ != helper; });
}

// Stops the capture but keeps the process if it answers "stopped" in time; otherwise the process
// is shut down or killed. Either way the state returned is idle.
NativePublisherState WindowsHelperNativePublisherTransport::Reset() {
  JoinFinished();
  std::unique_lock lock(mu_);
  capturelog::HelperRuntimeLogf(
      runtime_, "DESKTOP-SENDER-MARKER runtime-teardown-begin handle={} adapter={} state={} transport={}",
      stateValue_.videoProducerId, kAdapter, stateValue_.state, stateValue_.transportState);
  std::string handle = stateValue_.videoProducerId;
  // The next Prepare must not take its shortcut or send a profile update for a capture that has
  // been stopped.
  lastReq_.reset();
  std::shared_ptr<Helper> helper = cmd_;
  bool preserved = false;
  if (helper && helper->inputOpen) {
    // The baseline keeps an earlier "stopped" event from passing for the answer to this command.
    // mu_ is held from here to the wait, so the answer cannot slip in uncounted.
    uint64_t before = stoppedEvents_;
    if (SendLocked(proto::NativePublisherCommand{proto::kCommandStop, std::nullopt}).ok()) {
      // Sent is not yet delivered: a helper that does not answer within the
      // grace has stopped reading and is ended like one that cannot be reached.
      preserved = stateCond_.wait_for(lock, options_.stopGrace,
                                      [&] { return stoppedEvents_ > before || cmd_ != helper; }) &&
                  cmd_ == helper;
    }
  }
  // Skipped when the helper exited during the wait, as cmd_ no longer points to it.
  if (helper && cmd_ == helper && !preserved) EndHelperLocked(lock, helper);
  // Comes after the teardown because the output reader may have written "helper-exited" meanwhile,
  // which this replaces.
  stateValue_ = IdleState(logPath_);
  capturelog::HelperRuntimeLogf(
      runtime_, "DESKTOP-SENDER-MARKER runtime-teardown-done handle={} adapter={} helperPreserved={}",
      handle, kAdapter, preserved ? 1 : 0);
  return stateValue_;
}

std::unique_ptr<NativePublisherTransport> NewHelperProcessTransport(CaptureRuntime& runtime) {
  WindowsHelperNativePublisherTransport::Options options;
  // The helper search trusts the working directory in developer builds only, and the builder below
  // is installed under the same condition.
  options.search.trustWorkingDir = build::kDeveloperBuild;
  if (build::kDeveloperBuild) {
    discovery::DevHelperBuilder::Install(
        std::make_shared<discovery::DevHelperBuilder>(discovery::DevHelperBuilder::Options{.env = &runtime.env()}),
        options.search);
  }
  return std::make_unique<WindowsHelperNativePublisherTransport>(runtime, options);
}

}  // namespace velmora::capture::helperprocess
