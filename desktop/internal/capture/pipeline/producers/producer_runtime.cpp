/*
 * Turns a capture request into a running engine session and keeps track of it until shutdown.
 * AllocateNativeProducers describes the producers without starting anything; Bootstrap then checks
 * the source, builds a binding, starts the backend and stores binding and session in registry_
 * under the runtime handle. That handle comes back as the video producer id, and UpdateProfile,
 * Stats and Shutdown use it to find the entry. registry_ is guarded by mu_, which is held only for
 * map access, while calls into a session run outside it. The desktop sender for the same handle is
 * started by the caller but stopped here.
 */
#include "internal/capture/pipeline/producers/producer_runtime.h"

#include <charconv>

#include "internal/base/strings.h"
#include "internal/capture/pipeline/producers/native_engine_table.h"

namespace velmora::capture::producers {

namespace ps = producer_state;
using nativebackend::ErrNativeProducerNotSupported;

namespace {

// Zero and negative values both mean "not set", so a request can leave a field out by leaving it
// at 0.
int64_t OrDefault(int64_t v, int64_t fallback) { return v > 0 ? v : fallback; }

// If either side exceeds the source, both are replaced by the source's size, so the result matches
// the source's shape. A 1280x720 target on a 1024x768 source becomes 1024x768, while 320x240 on
// 1920x1080 stays. A source size of 0 means unknown and turns the clamp off.
void ClampToSource(WindowsProducerRuntimeBinding& b) {
  if (b.sourceWidth > 0 && b.sourceHeight > 0 && (b.width > b.sourceWidth || b.height > b.sourceHeight)) {
    b.width = b.sourceWidth;
    b.height = b.sourceHeight;
  }
}

// The comparison is exact, so "Screen" is not a display kind and ends up in the unsupported
// branch.
bool IsDisplayKind(const std::string& k) { return k == "screen" || k == "display"; }
bool IsWindowKind(const std::string& k) { return k == "window" || k == "application"; }

// Strips the prefix and parses all of the rest as a decimal number. "display:2" gives 2.
// "display:" leaves nothing and a bare "2" equals the input, so both are refused as invalid ids.
template <typename T>
base::Result<T> ParsePrefixed(const std::string& sourceId, std::string_view prefix, const char* kind) {
  std::string trimmed = base::TrimSpace(sourceId);
  std::string rest = base::HasPrefix(trimmed, prefix) ? trimmed.substr(prefix.size()) : trimmed;
  if (rest.empty() || rest == sourceId)
    return base::Error::New(std::string("invalid ") + kind + " source id " + base::Quote(sourceId));
  T value{};
  auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
  // from_chars stops at the first character it can't use, so the end pointer has to be checked
  // too: "display:2x" reads 2 but stops at the x and is a syntax error. A number too large for T
  // reports out of range instead.
  if (ec != std::errc() || ptr != rest.data() + rest.size()) {
    const char* why = ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax";
    return base::Error::New(std::string("parse ") + kind + " source id " + base::Quote(sourceId) +
                            ": parsing " + base::Quote(rest) + ": " + why);
  }
  return value;
}

}  // namespace

// Display indexes start at 1, so "display:0" parses but is still refused.
base::Result<int64_t> ParseDisplayRuntimeIndex(const std::string& sourceId) {
  auto v = ParsePrefixed<int64_t>(sourceId, "display:", "display");
  if (!v.ok()) return v;
  if (*v < 1) return base::Error::New("display source index must be positive");
  return v;
}

// The handle is read as an unsigned decimal, so "window:-1" and "window:0x1F" are both syntax
// errors. Whether the window exists is left to the display probe in Bootstrap.
base::Result<uintptr_t> ParseWindowRuntimeHandle(const std::string& sourceId) {
  auto v = ParsePrefixed<uint64_t>(sourceId, "window:", "window");
  if (!v.ok()) return v.error();
  return uintptr_t(*v);
}

// Touches no shared state, so it can be called before anything runs. The fallbacks here, 960x540
// at 12 fps, end up only in the allocation; Bootstrap builds the binding for the engine from the
// request again, with its own fallbacks.
base::Result<NativeProducerAllocation> AllocateNativeProducers(const NativeProducerRequest& request) {
  const Session& s = request.session;
  const Source& src = request.source;
  NativeProducerAllocation a;
  // This id holds only until Bootstrap replaces it with the runtime handle.
  a.video.id = "windows-video:" + s.id;
  a.video.state = ps::kAllocated;
  a.video.sourceId = src.id;
  a.video.sourceKind = src.kind;
  a.video.pixelFormat = "bgra8";
  a.video.width = OrDefault(s.targetWidth, 960);
  a.video.height = OrDefault(s.targetHeight, 540);
  a.video.frameRate = OrDefault(s.targetFrameRate, 12);
  a.video.contentHint = s.contentHint;
  if (IsDisplayKind(src.kind)) {
    a.video.backend = "windows-native-desktop-display";
    a.video.notes = {"Display producer is routed through the Windows native desktop backend slice.",
                     "True WGC/D3D11 capture remains the target replacement path for Windows stability."};
  } else if (IsWindowKind(src.kind)) {
    a.video.backend = "windows-native-desktop-window";
    a.video.notes = {"Window producer is routed through the Windows native desktop backend slice for the selected HWND.",
                     "Frames should keep flowing into the native publisher transport without browser mediation."};
  } else {
    return base::Error::Append(ErrNativeProducerNotSupported(), ": windows source kind " + base::Quote(src.kind));
  }
  // Audio needs both the session's wish and a source that can deliver it. Otherwise a.audio stays
  // empty, which Bootstrap reads as a session without audio.
  if (s.includeAudio && src.supportsSystemAudio) {
    NativeAudioProducerBinding audio;
    audio.id = "windows-audio:" + s.id;
    audio.backend = "wasapi-loopback";
    audio.state = ps::kAllocated;
    audio.sourceId = src.id;
    audio.sourceKind = src.kind;
    audio.sampleRate = 48000;
    audio.channels = 2;
    audio.notes = {"System audio producer should use a WASAPI loopback feed for desktop-native publish."};
    a.audio = audio;
  }
  return a;
}

WindowsProducerRuntime::WindowsProducerRuntime(Deps deps)
    : log_(deps.log),
      env_(deps.env),
      bridge_(std::move(deps.bridge)),
      backend_(deps.backend),
      senders_(deps.senders),
      encoders_(deps.encoders),
      displays_(deps.displays) {}

// Caps motion capture on displays at least 1440 pixels high to 30 fps and raises the bitrate to at
// least 16000 kbps. On a 2560x1440 monitor a request for 1920x1080 at 60 fps and 8000 kbps becomes
// 30 fps and 16000 kbps at the same size. A 1280x720 request keeps its 60 fps, because its height
// is below 1000.
void WindowsProducerRuntime::NormalizeDisplayMotionTarget(WindowsProducerRuntimeBinding& b) {
  if (b.displayIndex < 1 || base::ToLower(base::TrimSpace(b.contentHint)) != "motion") return;
  auto rect = displays_.MonitorBounds(b.displayIndex);
  if (!rect) return;
  // Widened before subtracting, so that extreme monitor coordinates can't overflow a 32-bit
  // result.
  int64_t w = int64_t(rect->right) - rect->left, h = int64_t(rect->bottom) - rect->top;
  if (w <= 0 || h <= 0 || h < 1440) return;
  if (b.frameRate > 30 && b.height >= 1000) {
    // The requested values are kept for the log line, since the binding is overwritten next.
    int64_t fps = b.frameRate, kbps = b.bitrateKbps;
    b.frameRate = 30;
    // The bitrate is only ever raised: a request for 20000 kbps stays at 20000.
    if (b.bitrateKbps < 16000) b.bitrateKbps = 16000;
    log_.Logf("WINDOWS-VIDEO-SAFEGUARD-MARKER mode=motion-display-normalized source={}x{} requested={}x{}@{}fps/{}kbps "
              "applied={}x{}@{}fps/{}kbps",
              w, h, b.width, b.height, fps, kbps, b.width, b.height, b.frameRate, b.bitrateKbps);
  }
}

// All checks of the source come before the bridge and the backend are touched, so an early return
// leaves no entry in either the bridge or registry_. The handle is derived from the session id,
// which is how it matches the sender the caller started.
base::Result<NativeProducerAllocation> WindowsProducerRuntime::Bootstrap(const NativeProducerRequest& request,
                                                                         NativeProducerAllocation allocation) {
  const Session& s = request.session;
  const Source& src = request.source;
  std::string handle = RuntimeHandleFor(s.id);
  std::string mode = ResolveWindowsVideoEncoderMode(s.videoEncoderMode, env_);
  log_.Logf("DESKTOP-SENDER-MARKER runtime-handle-created handle={} session={} sourceKind={}", handle, s.id, src.kind);
  log_.Logf("WINDOWS-ENCODE-PATH-MARKER-3 producer-runtime bootstrap handle={} sourceKind={} videoBackend={} "
            "nativeBackend={} target={}x{}@{}fps bitrate={}kbps encoderMode={}",
            handle, src.kind, allocation.video.backend, nativebackend::DescribeWindowsNativeBackend(env_),
            s.targetWidth, s.targetHeight, s.targetFrameRate, s.targetBitrateKbps, mode);

  WindowsProducerRuntimeBinding b;
  b.handleId = handle;
  b.sourceId = src.id;
  b.sourceKind = src.kind;
  // A negative size is stored as 0, the value ClampToSource takes as unknown.
  b.sourceWidth = src.width > 0 ? src.width : 0;
  b.sourceHeight = src.height > 0 ? src.height : 0;
  b.contentHint = base::TrimSpace(s.contentHint);
  b.videoBackend = allocation.video.backend;
  b.includeAudio = s.includeAudio && allocation.audio.has_value();
  b.frameRate = OrDefault(s.targetFrameRate, 30);
  b.width = OrDefault(s.targetWidth, 1280);
  b.height = OrDefault(s.targetHeight, 720);
  b.bitrateKbps = OrDefault(s.targetBitrateKbps, 7000);
  b.videoEncoderMode = mode;
  // Has to run before the motion cap below, which decides by the clamped height and not the
  // requested one.
  ClampToSource(b);

  if (IsDisplayKind(src.kind)) {
    auto index = ParseDisplayRuntimeIndex(src.id);
    if (!index.ok()) return index.error();
    // The id can be well formed and yet name a display that was unplugged since it was picked.
    if (!displays_.DisplayExists(*index)) return base::Error::New("selected display source is no longer available");
    b.displayIndex = *index;
  } else if (IsWindowKind(src.kind)) {
    auto hwnd = ParseWindowRuntimeHandle(src.id);
    if (!hwnd.ok()) return hwnd.error();
    // Two different failures: the probe itself may fail, and its error is passed on, or it may
    // answer that the window is gone.
    auto valid = displays_.IsWindowHandleValid(*hwnd);
    if (!valid.ok()) return valid.error();
    if (!*valid) return base::Error::New("selected window source is no longer available");
    b.hwnd = *hwnd;
  } else {
    return base::Error::Append(ErrNativeProducerNotSupported(),
                               ": windows runtime bootstrap does not support source kind " + base::Quote(src.kind));
  }
  if (allocation.audio) b.audioBackend = allocation.audio->backend;
  if (IsDisplayKind(src.kind)) NormalizeDisplayMotionTarget(b);

  // Registered before Start, because the engine may deliver its first units while Start is still
  // running and they go to the bridge when no sender takes them.
  if (bridge_) bridge_->Register(handle);
  auto session = backend_.Start(b, bridge_);
  log_.Logf("WINDOWS-ENCODE-PATH-MARKER-3.1 backend.start returned err={} backend={} runtimeHandle={}",
            session.ok() ? std::string("<nil>") : session.error().message(), b.videoBackend, handle);
  // Undoes what exists by now: the caller's sender for this handle and the bridge entry. registry_
  // has not been written yet, so there is nothing to erase.
  if (!session.ok()) {
    log_.Logf("DESKTOP-SENDER-MARKER sender-stop-start handle={} reason=backend-start-failed", handle);
    (void)senders_.StopForHandle(handle);
    log_.Logf("DESKTOP-SENDER-MARKER sender-stop-done handle={} reason=backend-start-failed", handle);
    if (bridge_) bridge_->Unregister(handle);
    return session.error();
  }
  {
    // The lock covers just the insertion. Start runs without it, so a slow engine start does not
    // block calls for other handles.
    std::lock_guard lock(mu_);
    registry_[handle] = Entry{b, *session};
  }
  // From here on the video id is the handle; callers pass it back as videoProducerId to reach this
  // entry.
  allocation.video.id = handle;
  allocation.video.state = (*session)->HasNativeEncodedVideo() ? ps::kNativeEncodedFeed : ps::kRawFeed;
  if (allocation.audio) {
    allocation.audio->id = AudioProducerIdFor(handle);
    // The strongest state wins: audio already arriving as a feed, then a session that can do
    // audio, then waiting for a feed.
    allocation.audio->state = (*session)->HasNativeAudioFeed()   ? ps::kNativeAudioFeed
                              : (*session)->SupportsAudio()      ? ps::kNativeAudioSession
                                                                 : ps::kAwaitingLoopbackFeed;
  }
  return allocation;
}

// Changes a running session in place. An empty or unknown handle counts as success, so an update
// that arrives after Shutdown does nothing.
base::Error WindowsProducerRuntime::UpdateProfile(const NativeProducerRequest& request,
                                                  const NativePublisherState& state) {
  const std::string& handle = state.videoProducerId;
  if (handle.empty()) return {};
  std::shared_ptr<nativebackend::NativeMediaSession> session;
  WindowsProducerRuntimeBinding b;
  {
    std::lock_guard lock(mu_);
    auto it = registry_.find(handle);
    if (it == registry_.end()) return {};
    b = it->second.binding;
    const Session& s = request.session;
    // Fields left at 0 keep the binding's current value. With 1280x720 at 30 fps stored, a request
    // that sets only the rate to 15 gives 1280x720 at 15 fps.
    b.frameRate = OrDefault(s.targetFrameRate, b.frameRate);
    b.width = OrDefault(s.targetWidth, b.width);
    b.height = OrDefault(s.targetHeight, b.height);
    b.bitrateKbps = OrDefault(s.targetBitrateKbps, b.bitrateKbps);
    // Needed again, because the new size may exceed the source.
    ClampToSource(b);
    it->second.binding = b;
    // The shared pointer is copied under the lock, so the session stays alive for the call below
    // even if Shutdown erases the entry meanwhile.
    session = it->second.session;
  }
  if (!session) return {};
  return session->UpdateProfile(b.width, b.height, b.frameRate, b.bitrateKbps);
}

// Builds the result in layers: the bridge's snapshot, then the session's view, then the sender's.
// Later layers override earlier ones, so their order decides which value is reported.
NativeProducerRuntimeStats WindowsProducerRuntime::Stats(const NativePublisherState& state) {
  const std::string& handle = state.videoProducerId;
  if (handle.empty() || !bridge_) return {};
  NativeProducerRuntimeStats stats = bridge_->StatsSnapshot(handle);
  std::optional<Entry> entry;
  {
    std::lock_guard lock(mu_);
    auto it = registry_.find(handle);
    // Copied so that the session can be queried after the lock is released; the copy also keeps it
    // alive.
    if (it != registry_.end()) entry = it->second;
  }
  if (entry && entry->session) {
    auto& session = *entry->session;
    std::string backend = base::TrimSpace(session.BackendName());
    stats.videoProducerBackend = backend.empty() ? entry->binding.videoBackend : backend;
    stats.audioProducerBackend = entry->binding.audioBackend;
    stats.backendLastError = base::TrimSpace(session.LastError());
    auto debug = session.DebugInfo();
    stats.debugVideoGeometry = base::TrimSpace(debug.videoGeometry);
    stats.debugAudioPath = base::TrimSpace(debug.audioPath);
    // Either sign is enough. A session that started as a raw feed is reported as encoded once the
    // bridge has seen a "video/h264" sample.
    bool encoded = session.HasNativeEncodedVideo() || base::EqualFold(base::TrimSpace(stats.lastVideoFormat), "video/h264");
    stats.videoProducerState = encoded ? ps::kNativeEncodedFeed : ps::kRawFeed;
    // Without audio in the binding, the audio state stays as the bridge's snapshot gave it.
    if (entry->binding.includeAudio) {
      bool feed = session.HasNativeAudioFeed() || base::EqualFold(base::TrimSpace(stats.lastAudioFormat), "audio/opus");
      stats.audioProducerState = feed                     ? ps::kNativeAudioFeed
                                 : session.SupportsAudio() ? ps::kNativeAudioSession
                                                           : ps::kAwaitingLoopbackFeed;
    }
  }
  auto [sender, registered] = senders_.StatsForHandle(handle);
  if (registered) {
    stats.runtimeReady = true;
    // The larger count is used, because units taken by the sender need not show in the bridge's
    // count: 0 in the bridge and 60 produced by the sender gives 60.
    if (int64_t(sender.videoProduced) > stats.observedVideoFrames) stats.observedVideoFrames = int64_t(sender.videoProduced);
    std::string err = base::TrimSpace(sender.lastError);
    // A sender error replaces the session's error, but an empty one must not wipe it out.
    if (!err.empty()) stats.backendLastError = err;
  }
  return stats;
}

// Can be called repeatedly. The first call takes the entry out of registry_, so the session is
// closed once, while the other steps run again for a handle that is already gone.
void WindowsProducerRuntime::Shutdown(const NativePublisherState& state) {
  const std::string& handle = state.videoProducerId;
  if (handle.empty()) return;
  std::optional<Entry> entry;
  {
    std::lock_guard lock(mu_);
    auto it = registry_.find(handle);
    if (it != registry_.end()) {
      // Moved out and erased in one locked step, so two callers at once can't both get the
      // session; Close then runs without the lock.
      entry = std::move(it->second);
      registry_.erase(it);
    }
  }
  log_.Logf("DESKTOP-SENDER-MARKER runtime-teardown-begin handle={} sessionBound={} runtimeReady={}", handle,
            state.sessionId.empty() ? 0 : 1, state.runtimeReady ? 1 : 0);
  log_.Logf("DESKTOP-SENDER-MARKER sender-stop-start handle={} reason=runtime-shutdown", handle);
  (void)senders_.StopForHandle(handle);
  log_.Logf("DESKTOP-SENDER-MARKER sender-stop-done handle={} reason=runtime-shutdown", handle);
  // Closed after its sender is stopped and before the queues are cleared, so that units delivered
  // up to this point are cleared as well.
  if (entry && entry->session) (void)entry->session->Close();
  if (bridge_) {
    bridge_->ClearQueue(handle, kKindVideo);
    bridge_->ClearQueue(handle, kKindAudio);
    bridge_->Unregister(handle);
  }
  // Encoder and audio state are kept per handle, and the same session id gives the same handle
  // again. Clearing both lets a later session start fresh.
  encoders_.Clear(handle);
  senders_.audio().Reset(handle);
  log_.Logf("DESKTOP-SENDER-MARKER runtime-teardown-done handle={} ok=1", handle);
}

namespace {
// Owns the backend it hands the runtime.
class OwningProducerRuntime : public WindowsProducerRuntime {
 public:
  // The base class is built first and uses the backend through deps, while this member holds
  // ownership. On destruction this member goes before the base part, so the base's destructor must
  // not call the backend.
  OwningProducerRuntime(std::unique_ptr<nativebackend::SelectableMediaBackend> backend, Deps deps)
      : WindowsProducerRuntime(deps), backend_(std::move(backend)) {}

 private:
  std::unique_ptr<nativebackend::SelectableMediaBackend> backend_;
};
}  // namespace

// Wires the runtime from the tables in CaptureRuntime. The engine is looked up here, once, so it
// has to be set in NativeEngineTable beforehand.
std::unique_ptr<WindowsProducerRuntime> NewNativeProducerRuntime(CaptureRuntime& runtime,
                                                                 std::shared_ptr<mediabridge::NativeMediaBridge> bridge,
                                                                 DisplayProbe& displays) {
  const auto& log = capturelog::LogOf(runtime);
  auto d = nativebackend::ResolveWindowsNativeBackendDecision(runtime.env());
  log.Logf("WINDOWS-D3D12-POC-MARKER-1 backend-selected requested={} resolved={} reason={} forceMode=0", d.requested,
           d.resolved, d.reason);
  auto backend = std::make_unique<nativebackend::SelectableMediaBackend>(
      runtime.Table<NativeEngineTable>().Get(), runtime.Table<nativebackend::ActiveMediaBridge>(), log, runtime.env(),
      &runtime.Table<KeyFrameRequests>());
  // Taken before the move below, because the order in which function arguments are evaluated is
  // not fixed. Moving the unique_ptr does not move the backend itself, so the reference stays
  // valid.
  auto& backendRef = *backend;
  return std::make_unique<OwningProducerRuntime>(
      std::move(backend),
      WindowsProducerRuntime::Deps{log, runtime.env(), std::move(bridge), backendRef, runtime.Table<desktopsender::DesktopSenderRegistry>(),
           opus::WindowsAudioEncoders(runtime), displays});
}

// True from a successful Bootstrap until Shutdown; a failed start never gets an entry.
bool WindowsProducerRuntime::HasBinding(const std::string& handle) {
  std::lock_guard lock(mu_);
  return registry_.count(handle) != 0;
}

}  // namespace velmora::capture::producers
