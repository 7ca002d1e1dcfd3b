/*
 * Runs prepare, profile-update and stop commands against one transport and reports the results as
 * encoded event lines, while a second thread refreshes the same transport on a timer. A command
 * becomes a prepare request, is remembered in lastReq_ and goes through RunPrepare, which writes
 * one event before the transport works and one or two after it. mu_ keeps commands, ticks and
 * event writes apart; doneMu_ guards only the flag that ends the ticker. Stop interrupts the
 * transport before it takes mu_, and Close joins the ticker before it stops.
 */
#include "internal/capture/helper/controller/controller.h"

#include <unistd.h>

#include <cerrno>

#include "internal/base/strings.h"
#include "internal/capture/pipeline/capturelog/capturelog.h"

namespace velmora::capture::helper {

namespace proto = capturehelperprotocol;

namespace {

const char* Bool(bool b) { return b ? "true" : "false"; }

std::string StageText(const char* stage, const NativePublisherState& s) {
  return fmt::format("helper stage: {} state={} transport={} runtimeReady={} videoReady={} audioReady={}", stage,
                     s.state, s.transportState, Bool(s.runtimeReady), Bool(s.videoEncodedReady),
                     Bool(s.audioEncodedReady));
}

}  // namespace

void SynchronizedWriter::Write(std::string_view line) {
  // Held for the whole loop, since one line may need several write calls and another thread's
  // bytes must not land between them.
  std::lock_guard lock(mu_);
  size_t off = 0;
  while (off < line.size()) {
    ssize_t n = ::write(fd_, line.data() + off, line.size() - off);
    // A signal before any byte went out is no failure: the same remainder is tried again.
    if (n < 0 && errno == EINTR) continue;
    // Gives up on the rest of the line, so a reader may see a truncated one after a failure.
    if (n <= 0) return;
    // A short write moves on by what was taken: if 40 of 100 bytes went out, the next call sends
    // the 60 from offset 40.
    off += static_cast<size_t>(n);
  }
}

NativePublisherPrepareRequest HelperPrepareRequest(const proto::NativePublisherRequest& request) {
  NativePublisherPrepareRequest r;
  r.session.payload() = request.session;
  r.source.payload() = request.source;
  r.roomBinding = request.room;
  r.context = request.context;
  return r;
}

NativePublisherHelperController::NativePublisherHelperController(CaptureRuntime& runtime,
                                                                 std::unique_ptr<NativePublisherTransport> transport,
                                                                 LineWriter write, Options options)
    : runtime_(runtime), transport_(std::move(transport)), write_(std::move(write)), options_(options) {
  capturelog::HelperRuntimeLogf(runtime_, "WINDOWS-ENCODE-PATH-MARKER-3 controller-new adapter={}",
                                transport_->Capabilities().adapter);
  // Started last, because the new thread uses mu_, transport_ and write_ at once on its first
  // tick. That tick comes one full interval after construction.
  ticker_ = std::thread([this] { Loop(); });
}

// The owner closes the controller; going away only ends the ticker.
NativePublisherHelperController::~NativePublisherHelperController() { EndTicker(); }

void NativePublisherHelperController::Loop() {
  auto next = std::chrono::steady_clock::now() + options_.tick;
  std::unique_lock done(doneMu_);
  while (true) {
    // Returns true only once done_ is set; a timeout with done_ still false falls through to the
    // tick.
    if (doneCond_.wait_until(done, next, [this] { return done_; })) return;
    // Released during the refresh so that EndTicker can set done_ even while this thread waits for
    // mu_ or the transport.
    done.unlock();
    {
      std::lock_guard lock(mu_);
      WriteStateLocked(transport_->Refresh());
    }
    // Like a ticker: ticks missed while a command held the lock are dropped.
    auto now = std::chrono::steady_clock::now();
    // Steps along the original schedule instead of restarting from now. With a 500 ms tick due at
    // 1000 and finished at 2300, next moves through 1500 and 2000 to 2500, so one tick follows,
    // not three.
    next += options_.tick;
    while (next <= now) next += options_.tick;
    done.lock();
  }
}

// The caller holds mu_. write_ runs under that lock, so it must not call back into a method that
// takes mu_, which is not recursive.
void NativePublisherHelperController::WriteStateLocked(const NativePublisherState& state) {
  write_(proto::EncodeLine(proto::NativePublisherEvent{proto::kEventState, state, ""}));
}

void NativePublisherHelperController::WriteErrorLocked(const base::Error& err, const NativePublisherState& state) {
  write_(proto::EncodeLine(proto::NativePublisherEvent{proto::kEventError, state, err.message()}));
}

void NativePublisherHelperController::WriteInitialState() {
  std::lock_guard lock(mu_);
  // Built from scratch without asking the transport, so this event describes only the helper's own
  // start.
  NativePublisherState s;
  s.state = "helper-runtime-entered";
  s.adapter = "windows-helper-bootstrap";
  s.transportState = "starting";
  WriteStateLocked(s);
}

base::Error NativePublisherHelperController::Prepare(const proto::NativePublisherRequest& request) {
  NativePublisherPrepareRequest r = HelperPrepareRequest(request);
  std::lock_guard lock(mu_);
  // Stored before the outcome is known: a failed prepare still sets the session that later profile
  // updates are compared with.
  lastReq_ = r;
  return RunPrepare(false, r);
}

base::Error NativePublisherHelperController::UpdateProfile(const proto::NativePublisherRequest& request) {
  NativePublisherPrepareRequest r = HelperPrepareRequest(request);
  std::lock_guard lock(mu_);
  // A profile update with no session stored acts as a prepare.
  if (!lastReq_.session.id.empty() && lastReq_.session.id != r.session.id) {
    return base::Error::New("helper update-profile session mismatch: have " + lastReq_.session.id + " want " +
                            r.session.id);
  }
  lastReq_ = r;
  return RunPrepare(true, r);
}

base::Error NativePublisherHelperController::RunPrepare(bool profileOnly, const NativePublisherPrepareRequest& r) {
  const auto& log = capturelog::LogOf(runtime_);
  const std::string& sessionId = r.session.id;
  log.Logf("WINDOWS-ENCODE-PATH-MARKER-4 controller-prepare session={} source={} kind={} includeAudio={} profileOnly={}",
           sessionId, r.source.id, r.source.kind, Bool(r.session.includeAudio), Bool(profileOnly));
  size_t bootstrapLen = base::TrimSpace(r.context.desktopSenderBootstrapJson).size();
  if (bootstrapLen > 0) {
    log.Logf("DESKTOP-SENDER-MARKER bootstrap-json-present session={} adapter=helper-controller len={}", sessionId,
             bootstrapLen);
  } else {
    log.Logf("DESKTOP-SENDER-MARKER bootstrap-json-empty session={} adapter=helper-controller", sessionId);
  }
  log.Logf("DESKTOP-SENDER-MARKER prepare-path session={} sender-bootstrap-detected={} adapter=helper-controller",
           sessionId, bootstrapLen > 0 ? 1 : 0);

  // What the helper has taken on, before the transport works on it.
  NativePublisherState received = transport_->State();
  received.state = received.transportState = "helper-prepare-received";
  received.sessionId = sessionId;
  received.roomName = r.context.roomName;
  received.liveKitUrl = r.context.liveKitUrl;
  received.sessionBound = !sessionId.empty();
  // The context counts as bound only with both a URL and a token, while for the room a name from
  // either the context or the binding is enough.
  received.contextBound = !r.context.liveKitUrl.empty() && !r.context.token.empty();
  received.roomBound = !r.context.roomName.empty() || !r.roomBinding.roomName.empty();
  received.backendLastError = "helper stage: prepare-received";
  WriteStateLocked(received);

  auto [state, err] = transport_->Prepare(r);
  // Set before the stage text is built, so a successful update with no backend message reads
  // "helper stage: prepare-done state=profile-updated ...". A failed update keeps the transport's
  // state.
  if (profileOnly && err.ok()) state.state = "profile-updated";
  if (!err.ok()) {
    // A message from the transport wins; the stage text only fills an empty one.
    if (state.backendLastError.empty()) state.backendLastError = StageText("prepare-error", state);
    log.Logf("helper runtime write error={} state={} transport={}", err.message(), state.state, state.transportState);
    WriteErrorLocked(err, state);
  } else if (state.backendLastError.empty()) {
    state.backendLastError = StageText("prepare-done", state);
  }
  // Written on success and failure alike, so a failure gives an error event followed by a state
  // event with the same state.
  WriteStateLocked(state);
  // Not being ready yet is an expected stage: the error event has gone out, but the caller gets
  // success and the helper goes on. Is also finds these errors inside a wrapping one.
  if (err.Is(ErrNativePublisherAwaitingEncodedSamples()) || err.Is(ErrNativePublisherNotReady())) return base::Error();
  return err;
}

base::Error NativePublisherHelperController::Stop() {
  // A prepare or tick may hold the lock while the room keeps it waiting
  // (an unanswered offer): the stop must not wait behind it.
  transport_->Interrupt();
  std::lock_guard lock(mu_);
  return StopLocked();
}

base::Error NativePublisherHelperController::StopLocked() {
  // Logged before the reset, which would replace the state being stopped.
  capturelog::HelperRuntimeLogf(runtime_, "WINDOWS-ENCODE-PATH-MARKER-5 controller-stop state={}",
                                transport_->State().state);
  // Forgets the session, so after a stop an update-profile for another session is accepted and
  // acts as a prepare.
  lastReq_ = NativePublisherPrepareRequest{};
  NativePublisherState s = transport_->Reset();
  s.state = s.transportState = "stopped";
  s.readyToPublish = false;
  WriteStateLocked(s);
  return base::Error();
}

base::Error NativePublisherHelperController::Close() {
  // Joined first, so no tick can write a state event after the "stopped" one.
  EndTicker();
  return Stop();
}

void NativePublisherHelperController::EndTicker() {
  // Later calls, such as the destructor's after Close, do nothing; a concurrent one waits until
  // the first has finished.
  std::call_once(closeOnce_, [this] {
    capturelog::HelperRuntimeLogf(runtime_, "helper controller close requested");
    {
      // Setting the flag under doneMu_ keeps the wake-up from falling between the ticker's check
      // and its wait.
      std::lock_guard done(doneMu_);
      done_ = true;
    }
    doneCond_.notify_all();
    // Waits for a tick in progress, which needs mu_, so the caller must not hold mu_ here.
    if (ticker_.joinable()) ticker_.join();
  });
}

std::string NativePublisherHelperController::String() {
  // Waits behind a running command or tick, as commands do.
  std::lock_guard lock(mu_);
  NativePublisherState s = transport_->State();
  return s.state + "/" + s.transportState;
}

}  // namespace velmora::capture::helper
