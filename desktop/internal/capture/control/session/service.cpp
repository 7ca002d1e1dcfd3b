/*
 * Runs one desktop capture session at a time and keeps its publish bridge, room binding and
 * publisher state in step with a NativePublisherTransport. A start resolves a source, lets the
 * platform adapter open the session, fits it to the budget, then binds it to the transport; a
 * prepare later hands the transport a snapshot of session, source, room and context. Start,
 * prepare, profile update and stop take turns through Lifecycle, while mu_ guards the stored
 * state. A stop that cannot get its turn in time marks the session stopped and leaves the
 * transport reset to the call holding it.
 */
#include "internal/capture/control/session/service.h"

#include <chrono>
#include <string>

#include "internal/base/strings.h"
#include "internal/capture/control/budget/budget.h"
#include "internal/capture/pipeline/nativebackend/native_backend.h"

namespace velmora::capture::session {

namespace {

std::string Trim(std::string_view s) { return base::TrimSpace(s); }
bool Blank(std::string_view s) { return Trim(s).empty(); }

// Returns the raw tick count, so the result is in nanoseconds only as long as base::Time counts in
// them.
int64_t UnixNanos(base::Time t) { return t.time_since_epoch().count(); }

Source FromCatalog(const ScreenShareSource& c) {
  Source s;
  s.id = c.ID;
  s.label = c.Label;
  s.kind = c.Kind;
  s.width = c.Width;
  s.height = c.Height;
  s.thumbnailDataUrl = c.ThumbnailDataURL;
  s.appName = c.AppName;
  s.displayName = c.DisplayName;
  s.supportsSystemAudio = c.SupportsSystemAudio;
  s.requiresSystemPicker = c.RequiresSystemPicker;
  s.available = c.Available;
  s.unavailableReason = c.UnavailableReason;
  return s;
}

// A source made from an id the catalog does not list: "window:<id>" or "display:<n>".
bool DeriveNativeSourceFromID(const std::string& id, Source& out) {
  // Only the prefix is checked. "display:1" becomes a source of kind "screen" whose id and label
  // are both "display:1"; an id with neither prefix leaves `out` untouched.
  std::string trimmed = Trim(id);
  std::string kind;
  if (base::HasPrefix(trimmed, "window:")) {
    kind = "application";
  } else if (base::HasPrefix(trimmed, "display:")) {
    kind = "screen";
  } else {
    return false;
  }
  out = Source{};
  out.id = trimmed;
  out.label = trimmed;
  out.kind = kind;
  // Assumed, since no catalog entry says otherwise: for a derived source the request alone decides
  // whether audio is captured.
  out.supportsSystemAudio = true;
  out.available = true;
  return true;
}

}  // namespace

// Each of these errors is a function-local static: built on the first call, thread-safe by the
// language, and free of initialization-order problems between translation units.
const base::Error& ErrNoActiveSession() {
  static const base::Error err = base::Error::New("no active native desktop capture session");
  return err;
}

const base::Error& ErrPublishBridgeNotReady() {
  static const base::Error err = base::Error::New("desktop native publish bridge is not ready");
  return err;
}

const base::Error& ErrSessionAlreadyActive() {
  static const base::Error err = base::Error::New("native desktop capture session is already active");
  return err;
}

// The flags are fixed; the environment only changes the note that describes the chosen backend.
// Source catalog fields stay unset here and are filled in by Service::GetCapabilities.
Capabilities WindowsAdapterCapabilities(const base::Env& env) {
  Capabilities c;
  c.adapter = kWindowsAdapterName;
  c.ownPickerRecommended = true;
  c.nativeTransportReady = true;
  c.supportsSystemAudio = true;
  c.supportsWindowCapture = true;
  c.supportsDisplayCapture = true;
  c.supportsSourceThumbnails = true;
  c.supportsSourceSelectionWithoutPicker = true;
  c.requiresScreenRecordingPermission = false;
  c.notes = {
      "Список источников можно собирать через нативное перечисление окон и дисплеев Windows.",
      "Основной desktop flow идёт через нативный capture transport Windows.",
      "Выбранный Windows capture backend: " + nativebackend::DescribeWindowsNativeBackend(env),
      "Windows publish runtime работает через отдельный helper subprocess.",
  };
  c.todo = {
      "Довести helper IPC до полного command channel с настоящим runtime update-profile без локального media restart.",
      "Улучшить восстановление транспорта, если выбранный источник исчезает или сворачивается.",
      "Подтянуть source-specific тюнинг качества для длинных screen share сессий.",
  };
  return c;
}

WithError<Session> WindowsAdapter::startCapture(const StartRequest& request, const Source& source) {
  Session s;
  s.sourceId = request.sourceId;
  s.sourceLabel = source.label;
  // A refused kind returns a session without id or state. StartCapture copies the stage and
  // publisher state set here into the failed session it records, so they tell which step refused.
  if (!SupportsWindowsSourceKind(source.kind)) {
    s.sourceKind = source.kind;
    s.bootstrapStage = "windows-source-validation";
    s.publisherState = "not-started";
    return {s, base::Error::New("windows native capture does not support source kind " + base::Quote(source.kind))};
  }
  base::Time now = clock_.Now();
  // The id keeps the clock's full resolution so that sessions started within one second still
  // differ, while startedAt below is cut to whole seconds: 12:00:05.7 is recorded as 12:00:05.
  s.id = "windows-native-capture:" + std::to_string(UnixNanos(now));
  s.sourceKind = NormalizeWindowsSourceKind(source.kind);
  s.state = "bootstrapped";
  s.mode = "native-desktop-capture";
  s.adapter = kWindowsAdapterName;
  // Audio needs both the request and a source that can deliver it; a request for audio from a
  // source without it still starts, silently video-only.
  s.includeAudio = request.includeAudio && source.supportsSystemAudio;
  s.startedAt = base::FormatRfc3339NanoUtc(std::chrono::floor<std::chrono::seconds>(now));
  s.videoEncoderMode = ResolveWindowsVideoEncoderMode(request.videoEncoderMode, env_);
  s.bootstrapStage = "windows-session-bootstrapped";
  s.publisherState = "pending-native-publish-bridge";
  s.nativeTransportReady = true;
  return {s, {}};
}

// Options must carry a runtime and a transport, because both are dereferenced here. Logger, source
// catalog and platform may be null: warnings are then dropped, the source list is empty, and a
// WindowsAdapter is created.
Service::Service(Options o)
    : logger_(std::move(o.logger)),
      sourceCatalog_(std::move(o.sourceCatalog)),
      platform_(std::move(o.platform)),
      runtime_(*o.runtime),
      stopWait_(o.stopWait),
      publisherTransport_(std::move(o.transport)) {
  if (!platform_) platform_ = std::make_unique<WindowsAdapter>(runtime_.env(), runtime_.clock());
  Capabilities caps = platform_->capabilities();
  // Name and readiness are read once and reused for every later idle, failed or stopped state, so
  // a platform whose capabilities change afterwards is not noticed there.
  adapterName_ = caps.adapter;
  adapterNativeTransportReady_ = caps.nativeTransportReady;

  session_.state = "idle";
  session_.mode = "browser-system-picker";
  session_.adapter = adapterName_;
  session_.nativeTransportReady = false;

  publishBridgeState_.state = "idle";
  publishBridgeState_.transport = adapterName_;
  publishBridgeState_.roomBinding = "none";
  publishBridgeState_.requiresWebFlow = !adapterNativeTransportReady_;

  publisherState_.state = "idle";
  publisherState_.adapter = publisherTransport_->Capabilities().adapter;
  publisherState_.transportState = "idle";
  publisherState_.requiresNativeFrames = true;
}

std::string Service::now() const {
  return base::FormatRfc3339NanoUtc(std::chrono::floor<std::chrono::seconds>(runtime_.clock().Now()));
}

void Service::warn(std::string_view message, std::initializer_list<logging::Value> fields) {
  if (logger_) logger_->Warn(message, fields);
}

// The turn that start, stop, prepare and profile update take. It is a flag with a condition
// variable, not a mutex held for the whole call, so that a stop can give up waiting and the holder
// can finish that stop on release. It is not reentrant: a holder that constructs a second one
// waits for itself.
class Service::Lifecycle {
 public:
  explicit Lifecycle(Service& service) : service_(service) {
    std::unique_lock lock(service_.lifecycleMu_);
    service_.lifecycleFree_.wait(lock, [&] { return !service_.lifecycleBusy_; });
    service_.lifecycleBusy_ = owned_ = true;
  }
  // For a stop: waits at most `wait`.
  Lifecycle(Service& service, std::chrono::milliseconds wait) : service_(service) {
    // On timeout owned_ stays false and the destructor releases nothing, so the caller has to
    // check owned() before it acts as the holder.
    std::unique_lock lock(service_.lifecycleMu_);
    if (service_.lifecycleFree_.wait_for(lock, wait, [&] { return !service_.lifecycleBusy_; })) {
      service_.lifecycleBusy_ = owned_ = true;
    }
  }
  Lifecycle(const Lifecycle&) = delete;
  Lifecycle& operator=(const Lifecycle&) = delete;
  ~Lifecycle() {
    if (owned_) Release();
  }

  bool owned() const { return owned_; }
  // Takes the lock when it is free right now; the caller holds the pending-stop lock.
  bool TryAdopt() {
    std::lock_guard lock(service_.lifecycleMu_);
    if (!service_.lifecycleBusy_) service_.lifecycleBusy_ = owned_ = true;
    return owned_;
  }

 private:
  // Ends every stop that gave up waiting meanwhile, then lets the lock go. The
  // lock is let go under the pending-stop lock, so a stop either finds it free
  // or is seen here.
  void Release() {
    // Goes round again after each deferred stop, because the flag may be cleared only in a pass
    // that finds no pending stop while holding pendingStopMu_.
    for (;;) {
      std::optional<Session> old;
      {
        std::lock_guard pending(service_.pendingStopMu_);
        if (!service_.pendingStop_) {
          {
            // Lock order is pendingStopMu_ before lifecycleMu_, the same as in StopCapture with
            // TryAdopt; the reverse order in either place could deadlock.
            std::lock_guard lock(service_.lifecycleMu_);
            service_.lifecycleBusy_ = false;
          }
          service_.lifecycleFree_.notify_all();
          return;
        }
        // Takes the session out so that the slow reset below runs without pendingStopMu_. The flag
        // is still set meanwhile, so no new start can slip in before the old transport is reset.
        old.swap(service_.pendingStop_);
      }
      NativePublisherState reset;
      {
        // Outside the constructor, each transport call in this class is made under transportMu_,
        // since state polls and binds do not take a Lifecycle and would otherwise overlap with it.
        std::lock_guard transport(service_.transportMu_);
        reset = service_.publisherTransport_->Reset();
      }
      service_.setPublisherState(reset);
      // The StopCapture that deferred this has already returned success, so a failure can only be
      // logged.
      if (base::Error err = service_.platform_->stopCapture(*old)) {
        service_.warn("desktop native capture stop failed", {"sessionId", old->id, "error", err});
      }
    }
  }

  Service& service_;
  bool owned_ = false;
};

// True from the moment a stop gives up waiting until the lifecycle holder picks it up in Release.
// The running call uses it to avoid writing over the stopped state.
bool Service::stopPending() {
  std::lock_guard pending(pendingStopMu_);
  return pendingStop_.has_value();
}

void Service::setSession(const Session& s) {
  std::unique_lock lock(mu_);
  session_ = s;
}

void Service::setPublishBridgeState(const PublishBridgeState& s) {
  std::unique_lock lock(mu_);
  publishBridgeState_ = s;
}

void Service::setPublisherState(const NativePublisherState& s) {
  std::unique_lock lock(mu_);
  publisherState_ = s;
}

Session Service::GetSession() const {
  std::shared_lock lock(mu_);
  return session_;
}

RoomBinding Service::GetRoomBinding() const {
  std::shared_lock lock(mu_);
  return roomBinding_;
}

Source Service::GetActiveSource() const {
  std::shared_lock lock(mu_);
  return activeSource_;
}

std::vector<Source> Service::ListSources() {
  std::vector<Source> out;
  if (!sourceCatalog_) return out;
  for (const auto& s : sourceCatalog_->ListSources()) out.push_back(FromCatalog(s));
  return out;
}

Capabilities Service::GetCapabilities() {
  Capabilities caps = platform_->capabilities();
  // Without a catalog the platform's own catalog fields stand as they are.
  if (sourceCatalog_) {
    ScreenShareCatalogStatus status = sourceCatalog_->Status();
    caps.sourceCatalogState = status.State;
    caps.sourceCatalogError = status.LastError;
    caps.sourceCatalogCount = status.SourceCount;
  }
  return caps;
}

// The catalog has the last word on ids it lists: a listed but unavailable source is an error and
// is not derived from its id. Derivation serves only unlisted ids, such as "window:<id>" when
// there is no catalog at all.
WithError<Source> Service::findNativeSource(const std::string& id) {
  for (const auto& source : ListSources()) {
    if (source.id != id) continue;
    // These ids are placeholders for a picker and are refused even when marked available, since
    // native capture cannot open them.
    if (base::HasPrefix(source.id, "system-picker:") || base::HasPrefix(source.id, "browser-native:")) {
      return {{}, base::Error::New("native desktop capture source is unavailable; current source list is still "
                                   "backed by fallback picker data")};
    }
    if (source.available) return {source, {}};
    if (!Blank(source.unavailableReason)) return {{}, base::Error::New(source.unavailableReason)};
    return {{}, base::Error::New("selected desktop capture source is unavailable")};
  }
  Source derived;
  if (DeriveNativeSourceFromID(id, derived)) return {derived, {}};
  return {{}, base::Error::New("desktop capture source was not found in native source catalog")};
}

WithError<Session> Service::StartCapture(const StartRequest& request) {
  Lifecycle lifecycle(*this);
  // Refused before anything is recorded: this error and the already-active one below return the
  // current session and leave the stored state alone, whereas later failures replace it.
  if (request.sourceId.empty()) return {GetSession(), base::Error::New("desktop capture source id is required")};
  {
    Session current = GetSession();
    // Only a "bootstrapped" session blocks a start. One in state "failed" or "idle" is simply
    // replaced, so a failed start can be retried without a stop.
    if (!current.id.empty() && current.state == "bootstrapped") return {current, ErrSessionAlreadyActive()};
  }

  // The fields every failed start records.
  auto failed = [&](const std::string& error) {
    Session f;
    f.state = "failed";
    f.mode = "native-desktop-capture";
    f.adapter = adapterName_;
    f.sourceId = request.sourceId;
    f.startedAt = now();
    f.targetWidth = request.width;
    f.targetHeight = request.height;
    f.targetFrameRate = request.frameRate;
    f.targetBitrateKbps = request.bitrateKbps;
    f.videoEncoderMode = ResolveWindowsVideoEncoderMode(request.videoEncoderMode, runtime_.env());
    f.contentHint = request.contentHint;
    f.bootstrapStage = "source-validation";
    f.publisherState = "not-started";
    f.lastError = error;
    f.nativeTransportReady = adapterNativeTransportReady_;
    return f;
  };

  auto lookup = findNativeSource(request.sourceId);
  if (lookup.error) {
    Session f = failed(lookup.error.message());
    setSession(f);
    return {f, lookup.error};
  }
  const Source& source = lookup.value;

  auto started = platform_->startCapture(request, source);
  if (started.error) {
    Session f = failed(started.error.message());
    f.id = started.value.id;
    f.sourceLabel = source.label;
    f.sourceKind = source.kind;
    f.includeAudio = request.includeAudio;
    f.bootstrapStage = started.value.bootstrapStage;
    f.publisherState = started.value.publisherState;
    setSession(f);
    warn("desktop native capture bootstrap failed", {"sourceId", request.sourceId, "error", started.error});
    return {f, started.error};
  }

  // What the adapter set wins, and only gaps are filled. WindowsAdapter sets no target values, so
  // a request for 640x360 at 30 fps and 1200 kbps passes those four numbers on from here to the
  // budget step.
  Session s = started.value;
  if (s.id.empty()) s.id = "desktop-capture:" + std::to_string(UnixNanos(runtime_.clock().Now()));
  if (s.startedAt.empty()) s.startedAt = now();
  if (s.targetWidth == 0) s.targetWidth = request.width;
  if (s.targetHeight == 0) s.targetHeight = request.height;
  if (s.targetFrameRate == 0) s.targetFrameRate = request.frameRate;
  if (s.targetBitrateKbps == 0) s.targetBitrateKbps = request.bitrateKbps;
  if (s.videoEncoderMode.empty()) {
    s.videoEncoderMode = ResolveWindowsVideoEncoderMode(request.videoEncoderMode, runtime_.env());
  }
  if (s.contentHint.empty()) s.contentHint = request.contentHint;
  if (s.adapter.empty()) s.adapter = adapterName_;
  if (s.mode.empty()) s.mode = "native-desktop-capture";
  if (s.sourceLabel.empty()) s.sourceLabel = source.label;
  if (s.sourceKind.empty()) s.sourceKind = source.kind;
  if (s.bootstrapStage.empty()) s.bootstrapStage = "native-session-started";
  if (s.publisherState.empty()) s.publisherState = "pending-bridge";

  // Runs after the gaps are filled and before anything is stored, so the stored, the bound and the
  // returned session carry the same limits.
  s = budget::NormalizeCaptureSessionBudget(runtime_, std::move(s));
  {
    // Session, source and bridge change under one lock because prepareNativePublisherLocked copies
    // them together and must not pair a new session with an old source.
    std::unique_lock lock(mu_);
    session_ = s;
    activeSource_ = source;
    PublishBridgeState bridge;
    bridge.sessionId = s.id;
    bridge.state = "capture-bootstrapped";
    bridge.transport = s.adapter;
    bridge.roomBinding = "pending-room-binding";
    // Assigns only the RoomBinding base part of the bridge; the similarly named roomBinding string
    // is a separate status. The binding may date from an earlier session, as a stop does not clear
    // it.
    static_cast<RoomBinding&>(bridge) = roomBinding_;
    bridge.requiresWebFlow = !s.nativeTransportReady;
    publishBridgeState_ = bridge;
  }
  NativePublisherState bound;
  {
    // mu_ has been released by now. SetNativePublishContext takes transportMu_ first and mu_
    // second, so waiting for the transport while holding mu_ could deadlock.
    std::lock_guard transport(transportMu_);
    bound = publisherTransport_->BindSession(s);
  }
  setPublisherState(bound);
  return {s, {}};
}

base::Error Service::StopCapture() {
  Lifecycle lifecycle(*this, stopWait_);
  if (!lifecycle.owned()) {
    // Held across the retry and the hand-over, so the holder cannot release between them and miss
    // the pending stop. If the retry succeeds, this guard ends with the block, before the
    // Lifecycle destructor locks the same mutex.
    std::lock_guard pending(pendingStopMu_);
    if (!lifecycle.TryAdopt()) {
      // A start, prepare or profile update still runs: the session ends now,
      // and the transport is reset as soon as that call returns.
      Session old = GetSession();
      // A repeated stop ends here, since the first one has already made the session idle;
      // pendingStop_ keeps the session that really has to be stopped.
      if (old.state == "idle" || old.id.empty()) return {};
      markStopped(old);
      {
        std::unique_lock lock(mu_);
        // No state poll waits for the running call to refresh a stopped publisher.
        publisherState_.transportAllocated = false;
        publisherState_.readyToPublish = false;
      }
      // Lifecycle::Release of the running call resets the transport and stops the platform with
      // this copy, as session_ no longer holds the old id.
      pendingStop_ = old;
      return {};
    }
  }
  Session old = GetSession();
  if (old.state == "idle" || old.id.empty()) return {};
  NativePublisherState reset;
  {
    // The transport is reset before the platform capture is stopped, the same order as in
    // Lifecycle::Release.
    std::lock_guard transport(transportMu_);
    reset = publisherTransport_->Reset();
  }
  setPublisherState(reset);
  // On failure the session is not marked stopped although the transport is already reset, so
  // calling StopCapture again repeats both steps.
  if (base::Error err = platform_->stopCapture(old)) return err;
  markStopped(old);
  return {};
}

// Builds the idle state afresh, so id, targets and errors vanish. Mode, adapter and room binding
// are carried over, and the publish context is not touched, which lets the next session publish to
// the same room.
void Service::markStopped(const Session& old) {
  std::unique_lock lock(mu_);
  Session idle;
  idle.state = "idle";
  idle.mode = old.mode;
  idle.adapter = old.adapter;
  idle.bootstrapStage = "stopped";
  idle.publisherState = "stopped";
  idle.nativeTransportReady = adapterNativeTransportReady_;
  session_ = idle;
  PublishBridgeState bridge;
  bridge.state = "idle";
  bridge.transport = old.adapter;
  bridge.roomBinding = "none";
  static_cast<RoomBinding&>(bridge) = roomBinding_;
  bridge.requiresWebFlow = !adapterNativeTransportReady_;
  publishBridgeState_ = bridge;
  // Must be cleared: prepareNativePublisherLocked prefers a stored active source to the one named
  // in the session.
  activeSource_ = Source{};
}

WithError<Session> Service::UpdateCaptureProfile(const StartRequest& request) {
  Lifecycle lifecycle(*this);
  Session s = GetSession();
  if (s.id.empty() || s.state == "idle") return {s, ErrNoActiveSession()};
  // Zero or negative numbers and blank strings mean "keep". A request with only bitrateKbps = 800
  // changes the bitrate and leaves size and frame rate, before the budget is applied again.
  if (request.width > 0) s.targetWidth = request.width;
  if (request.height > 0) s.targetHeight = request.height;
  if (request.frameRate > 0) s.targetFrameRate = request.frameRate;
  if (request.bitrateKbps > 0) s.targetBitrateKbps = request.bitrateKbps;
  if (!Blank(request.contentHint)) s.contentHint = Trim(request.contentHint);
  if (!Blank(request.videoEncoderMode)) {
    s.videoEncoderMode = ResolveWindowsVideoEncoderMode(request.videoEncoderMode, runtime_.env());
  }
  s = budget::NormalizeCaptureSessionBudget(runtime_, std::move(s));
  // Stored before the prepare below, which reads the session from session_ and not from this local
  // copy.
  setSession(s);

  bool usableContext;
  {
    std::shared_lock lock(mu_);
    // Without both URL and token there is nothing to publish to, so the new profile is only stored
    // and takes effect with a later prepare.
    usableContext = !Blank(publishContext_.liveKitUrl) && !Blank(publishContext_.token);
  }
  if (!usableContext) return {s, {}};
  // Calls the Locked variant because this method already holds the Lifecycle;
  // PrepareNativePublisher would wait for it forever.
  auto prepared = prepareNativePublisherLocked();
  // "Not ready" is expected while the publisher is still starting, so the profile update counts as
  // done; any other error is returned.
  if (prepared.error && !prepared.error.Is(ErrNativePublisherNotReady())) return {s, prepared.error};
  // A stop that came during the prepare has made session_ idle, and writing lastError into it
  // would put an old error on a stopped session.
  if (stopPending()) return {GetSession(), {}};
  std::unique_lock lock(mu_);
  if (!Blank(prepared.value.lastError)) session_.lastError = prepared.value.lastError;
  return {session_, {}};
}

PublishBridgeCapabilities Service::GetPublishBridgeCapabilities() {
  PublishBridgeCapabilities c;
  c.adapter = adapterName_ + "-publish-bridge";
  c.ready = adapterNativeTransportReady_;
  c.requiresRoomBridge = true;
  c.notes = {"Publish bridge connects native desktop capture sessions to the existing stream-room publishing flow.",
             "Desktop source selection and publishing stay in one native-first flow."};
  c.todo = {"Keep room binding and publisher lifecycle fast during start/stop/restart.",
            "Stabilize bridge contracts for long-running native screen share sessions."};
  return c;
}

WithError<PublishBridgeState> Service::PreparePublishBridge() {
  // Exclusive, because the session's stage and publisher state are changed together with the
  // bridge. Only stored state is touched; the transport is not called.
  std::unique_lock lock(mu_);
  Session& s = session_;
  PublishBridgeState bridge;
  if (s.id.empty() || s.state == "idle") {
    bridge.state = "idle";
    bridge.transport = "native-desktop-capture";
    bridge.roomBinding = "none";
    bridge.lastError = "no native desktop capture session is active";
    bridge.requiresWebFlow = true;
    publishBridgeState_ = bridge;
    return {bridge, ErrNoActiveSession()};
  }
  bridge.sessionId = s.id;
  bridge.transport = s.adapter;
  static_cast<RoomBinding&>(bridge) = roomBinding_;
  if (!s.nativeTransportReady) {
    s.publisherState = "bridge-prepared";
    s.bootstrapStage = "publish-bridge-prepared";
    s.lastError.clear();
    bridge.state = "bridge-prepared";
    bridge.roomBinding = "pending-native-publisher";
    bridge.requiresWebFlow = true;
    publishBridgeState_ = bridge;
    return {bridge, ErrPublishBridgeNotReady()};
  }
  s.publisherState = "bridge-ready";
  s.bootstrapStage = "publish-bridge-ready";
  bridge.state = "bridge-ready";
  // A room name that arrives later with the publish context turns this "ready" into
  // "room-binding-derived-from-context" and the bridge state into "room-bound-pending-publisher",
  // both in deriveRoomBindingLocked.
  bridge.roomBinding = "ready";
  bridge.requiresWebFlow = false;
  publishBridgeState_ = bridge;
  return {bridge, {}};
}

PublishBridgeState Service::GetPublishBridgeState() const {
  std::shared_lock lock(mu_);
  return publishBridgeState_;
}

// Needs an active session; without one the binding is dropped and not kept for later. With one it
// replaces an earlier binding, including one derived from a context.
WithError<PublishBridgeState> Service::BindPublishBridgeRoom(const RoomBinding& binding) {
  PublishBridgeState bridge;
  {
    std::unique_lock lock(mu_);
    Session& s = session_;
    if (s.id.empty() || s.state == "idle") {
      bridge.state = "idle";
      bridge.transport = s.adapter;
      bridge.roomBinding = "none";
      bridge.lastError = ErrNoActiveSession().message();
      bridge.requiresWebFlow = true;
      publishBridgeState_ = bridge;
      return {bridge, ErrNoActiveSession()};
    }
    roomBinding_ = binding;
    s.publisherState = "room-bound-pending-publisher";
    s.bootstrapStage = "room-binding-ready";
    bridge.sessionId = s.id;
    bridge.state = "room-bound-pending-publisher";
    bridge.transport = s.adapter;
    bridge.roomBinding = "room-binding-ready";
    static_cast<RoomBinding&>(bridge) = binding;
    bridge.requiresWebFlow = !s.nativeTransportReady;
    publishBridgeState_ = bridge;
  }
  NativePublisherState bound;
  {
    std::lock_guard transport(transportMu_);
    bound = publisherTransport_->BindRoom(binding);
  }
  setPublisherState(bound);
  return {bridge, {}};
}

NativePublisherCapabilities Service::GetNativePublisherCapabilities() {
  std::lock_guard transport(transportMu_);
  return publisherTransport_->Capabilities();
}

// The caller holds mu_ exclusively. A room already bound wins over the context's, and true means
// that a binding was newly made, which tells prepareNativePublisherLocked to pass it to the
// transport.
bool Service::deriveRoomBindingLocked(const NativePublishContext& context) {
  if (!Blank(roomBinding_.roomName) || Blank(context.roomName)) return false;
  roomBinding_ = {Trim(context.roomName), Trim(context.serverName), Trim(context.channelName), true};
  PublishBridgeState& bridge = publishBridgeState_;
  static_cast<RoomBinding&>(bridge) = roomBinding_;
  if (bridge.state.empty() || bridge.state == "bridge-ready") bridge.state = "room-bound-pending-publisher";
  if (bridge.roomBinding.empty() || bridge.roomBinding == "ready") bridge.roomBinding = "room-binding-derived-from-context";
  return true;
}

NativePublisherState Service::SetNativePublishContext(const NativePublishContext& context) {
  // One step under both locks: the context, the binding derived from it and
  // the publisher's answer change together. The transport lock comes first,
  // so that waiting behind a running prepare never holds the state lock,
  // which a stop and every state poll need.
  std::lock_guard transport(transportMu_);
  std::unique_lock lock(mu_);
  publishContext_ = context;
  deriveRoomBindingLocked(context);
  // Unlike the other transport calls, this one runs with mu_ held too, so a BindContext that
  // blocks would also block stops and state polls.
  NativePublisherState state = publisherTransport_->BindContext(context);
  // Session and room flags are overwritten from the service's own state, which is the authority on
  // what is bound.
  state.sessionId = session_.id;
  state.roomBound = !roomBinding_.roomName.empty() || !Blank(context.roomName);
  state.sessionBound = !session_.id.empty();
  // Until the next prepare says otherwise, so a state poll does not refresh in between.
  state.transportAllocated = false;
  publisherState_ = state;
  return state;
}

NativePublisherState Service::GetNativePublisherState() {
  NativePublisherState state;
  {
    std::shared_lock lock(mu_);
    state = publisherState_;
  }
  // The cached state is enough while nothing is allocated, so a poll then never touches
  // transportMu_. Otherwise it may wait behind a running prepare before it can refresh.
  if (!state.transportAllocated) return state;
  {
    std::lock_guard transport(transportMu_);
    state = publisherTransport_->Refresh();
  }
  setPublisherState(state);
  return state;
}

WithError<NativePublisherState> Service::PrepareNativePublisher() {
  Lifecycle lifecycle(*this);
  return prepareNativePublisherLocked();
}

// "Locked" here means that the caller holds the Lifecycle; no mutex may be held, as mu_ and
// transportMu_ are taken one after the other inside. In deriveRoomBindingLocked the same suffix
// refers to mu_.
WithError<NativePublisherState> Service::prepareNativePublisherLocked() {
  NativePublisherPrepareRequest req;
  Source active;
  {
    // One snapshot under a single lock, so the transport calls below can run long without blocking
    // readers of the state.
    std::shared_lock lock(mu_);
    req.session = session_;
    req.roomBinding = roomBinding_;
    req.publishBridge = publishBridgeState_;
    req.context = publishContext_;
    active = activeSource_;
  }
  if (Blank(req.roomBinding.roomName) && !Blank(req.context.roomName)) {
    RoomBinding derived;
    bool changed;
    {
      std::unique_lock lock(mu_);
      // Checked again under the exclusive lock, because BindPublishBridgeRoom does not take the
      // Lifecycle and may have bound a room since the snapshot. Then `changed` is false and that
      // newer binding is the one used.
      changed = deriveRoomBindingLocked(req.context);
      derived = roomBinding_;
    }
    req.roomBinding = derived;
    if (changed) {
      NativePublisherState bound;
      {
        std::lock_guard transport(transportMu_);
        bound = publisherTransport_->BindRoom(derived);
      }
      setPublisherState(bound);
    }
  }

  const Session& s = req.session;
  Source source;
  if (!active.id.empty()) {
    source = active;
  } else {
    source.id = s.sourceId;
    source.label = s.sourceLabel;
    source.kind = s.sourceKind;
    source.supportsSystemAudio = s.includeAudio;
    source.available = !s.sourceId.empty();
    // The session's own fields suffice when it has both source id and kind; the catalog is asked
    // only if one is missing. With no session the id is empty, so unless the catalog lists such an
    // id the lookup fails and the state becomes "waiting-source-rebind".
    if (s.sourceId.empty() || s.sourceKind.empty()) {
      auto lookup = findNativeSource(s.sourceId);
      if (lookup.error) {
        NativePublisherState state;
        {
          // Starts from the transport's current state so that fields not overwritten below stay
          // true to it; Prepare is not called without a source.
          std::lock_guard transport(transportMu_);
          state = publisherTransport_->State();
        }
        state.sessionId = s.id;
        state.state = "waiting-source-rebind";
        state.transportState = "waiting-source-rebind";
        state.lastError = lookup.error.message();
        state.readyToPublish = false;
        setPublisherState(state);
        return {state, lookup.error};
      }
      source = lookup.value;
    }
    std::unique_lock lock(mu_);
    // Kept so that the next prepare uses this source directly.
    activeSource_ = source;
  }
  req.source = source;

  NativePublisherPrepareResult prepared;
  {
    std::lock_guard transport(transportMu_);
    prepared = publisherTransport_->Prepare(req);
  }
  base::Error err = prepared.error;
  // Both mean "try again shortly", so callers have one error to test for, as UpdateCaptureProfile
  // does. The prepared state itself is passed on unchanged.
  if (err && err.Is(ErrNativePublisherAwaitingEncodedSamples())) err = ErrNativePublisherNotReady();
  // A stop that came meanwhile keeps its stopped state until the reset.
  if (!stopPending()) setPublisherState(prepared.state);
  return {prepared.state, err};
}

}  // namespace velmora::capture::session
