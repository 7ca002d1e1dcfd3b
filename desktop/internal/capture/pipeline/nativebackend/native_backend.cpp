/*
 * Runs Windows capture sessions on the Media Foundation H.264 engine.
 * SelectableMediaBackend::Start resolves the backend from the environment, checks the source kind,
 * publishes the media bridge and starts the engine, and gives out a session only once the encoder
 * reports ready. The engine record belongs to an MFH264Bootstrap, which stops it on Close or
 * destruction; MFH264Session forwards its calls there. Once closed, the bootstrap answers from
 * defaults instead of touching the freed record.
 */
#include "internal/capture/pipeline/nativebackend/native_backend.h"

#include <mutex>

#include "internal/base/strings.h"
#include "internal/capture/model/records.h"

namespace velmora::capture::nativebackend {

// Built on the first call and shared afterwards; Start appends the refused source kind to it.
const base::Error& ErrNativeProducerNotSupported() {
  static const base::Error e = base::Error::New("native producer is not supported for this platform or source");
  return e;
}

// The environment value changes only the reason, never the resolved backend. " AUTO " is trimmed
// and lowered to "auto" and gives default-auto-mf-h264, while an unknown name such as "foo" still
// resolves to kMFH264Backend, with the unsupported-override reason.
BackendDecision ResolveWindowsNativeBackendDecision(const base::Env& env) {
  BackendDecision d;
  d.requested = base::ToLower(base::TrimSpace(env.Get(kBackendEnv)));
  d.resolved = kMFH264Backend;
  if (d.requested.empty() || d.requested == "auto") {
    d.reason = "default-auto-mf-h264";
  } else if (d.requested == kMFH264Backend) {
    d.reason = "explicit-force-override";
  } else {
    d.reason = "unsupported-override-forced-mf-h264";
  }
  return d;
}

std::string DescribeWindowsNativeBackend(const base::Env& env) {
  return ResolveWindowsNativeBackendDecision(env).resolved + "(force)";
}

// The previous bridge is released while mu_ is held. If this was its last reference, its
// destructor runs under the lock and must not call back into Set or Get.
void ActiveMediaBridge::Set(std::shared_ptr<mediabridge::NativeMediaBridge> bridge) {
  std::unique_lock lock(mu_);
  bridge_ = std::move(bridge);
}

// Returns a shared_ptr copy, so the caller's bridge stays alive even if Set replaces it right
// after the lock is released.
std::shared_ptr<mediabridge::NativeMediaBridge> ActiveMediaBridge::Get() const {
  std::shared_lock lock(mu_);
  return bridge_;
}

MFH264Bootstrap::MFH264Bootstrap(NativeEngine& engine, EngineState* ptr, bool includeAudio)
    : engine_(engine), ptr_(ptr), includeAudio_(includeAudio) {}

// Dropping the object stops the engine, which covers early returns in the start sequence.
MFH264Bootstrap::~MFH264Bootstrap() { Close(); }

// Like the three readers below, asks the engine afresh while the record is held. Without a record
// it returns the stored flag, which is false from the start or reset by Close.
bool MFH264Bootstrap::BootstrapEnteredNow() {
  if (ptr_) bootstrapEntered_ = engine_.BootstrapEntered(ptr_);
  return bootstrapEntered_;
}
bool MFH264Bootstrap::EncoderReadyNow() {
  if (ptr_) encoderReady_ = engine_.EncoderReady(ptr_);
  return encoderReady_;
}
bool MFH264Bootstrap::NativeEncodedVideoNow() {
  if (ptr_) nativeEncodedVideo_ = engine_.HasNativeEncodedVideo(ptr_);
  return nativeEncodedVideo_;
}
bool MFH264Bootstrap::NativeAudioFeedNow() {
  if (ptr_) nativeAudioFeed_ = engine_.HasNativeAudioFeed(ptr_);
  return nativeAudioFeed_;
}

namespace {
// Copies at once because the engine's text is valid only until this thread reads another one. Null
// becomes an empty string.
std::string Copy(const char* text) { return text ? base::TrimSpace(text) : std::string(); }
}  // namespace

std::string MFH264Bootstrap::LastError() { return ptr_ ? Copy(engine_.LastError(ptr_)) : std::string(); }
std::string MFH264Bootstrap::VideoGeometry() { return ptr_ ? Copy(engine_.VideoGeometry(ptr_)) : std::string(); }
std::string MFH264Bootstrap::AudioPath() { return ptr_ ? Copy(engine_.AudioPath(ptr_)) : std::string(); }
std::string MFH264Bootstrap::BackendName() { return ptr_ ? Copy(engine_.BackendName(ptr_)) : kMFH264Backend; }

// The engine takes 32-bit values, so each argument has to fit int32_t. The engine call returns
// nothing, so an empty error means only that the profile was passed on.
base::Error MFH264Bootstrap::UpdateProfile(int64_t width, int64_t height, int64_t frameRate, int64_t bitrateKbps) {
  if (!ptr_) return base::Error::New("windows MF H264 bootstrap is not active");
  engine_.UpdateProfile(ptr_, int32_t(width), int32_t(height), int32_t(frameRate), int32_t(bitrateKbps));
  return {};
}

// The callback captures the raw record pointer, not this object, so it is valid only until Stop.
// Close removes just the handle and id stored last.
void MFH264Bootstrap::ServeKeyFrames(KeyFrameRequests& table, const std::string& handle) {
  if (!ptr_) return;
  keyFrames_ = &table;
  keyFrameHandle_ = handle;
  keyFrameId_ = table.Set(handle, [&engine = engine_, ptr = ptr_] { engine.RequestKeyFrame(ptr); });
}

// Repeated calls return at the null check, so an explicit Close followed by the destructor stops
// the engine once.
void MFH264Bootstrap::Close() {
  if (!ptr_) return;
  // No request may reach the record once it is freed.
  if (keyFrames_) keyFrames_->Clear(keyFrameHandle_, keyFrameId_);
  keyFrames_ = nullptr;
  engine_.Stop(ptr_);
  ptr_ = nullptr;
  bootstrapEntered_ = encoderReady_ = nativeEncodedVideo_ = nativeAudioFeed_ = false;
}

// Builds the name from live state, for example "windows-mf-h264-poc+bootstrap+encoder-ready".
// After Close both flags read false and the plain default name remains.
std::string MFH264Session::BackendName() {
  std::string name = bootstrap_->BackendName();
  if (name.empty()) name = kMFH264Backend;
  if (bootstrap_->BootstrapEnteredNow()) name += "+bootstrap";
  if (bootstrap_->EncoderReadyNow()) name += "+encoder-ready";
  return name;
}

// The bootstrap object itself stays, so the other methods remain callable after closing;
// UpdateProfile then returns an error.
base::Error MFH264Session::Close() {
  bootstrap_->Close();
  return {};
}

NativeMediaDebugInfo MFH264Session::DebugInfo() { return {bootstrap_->VideoGeometry(), bootstrap_->AudioPath()}; }

// configured_ is a snapshot taken at construction; Start reads the environment again and does not
// consult it.
SelectableMediaBackend::SelectableMediaBackend(NativeEngine& engine, ActiveMediaBridge& active,
                                               const capturelog::Writer& log, const base::Env& env,
                                               KeyFrameRequests* keyFrames)
    : engine_(engine), active_(active), log_(log), env_(env), keyFrames_(keyFrames) {
  BackendDecision d = ResolveWindowsNativeBackendDecision(env_);
  log_.Logf("windows native backend decision requested={} resolved={} reason={}", d.requested, d.resolved, d.reason);
  configured_ = d.resolved;
}

base::Result<std::shared_ptr<NativeMediaSession>> SelectableMediaBackend::Start(
    const WindowsProducerRuntimeBinding& binding, std::shared_ptr<mediabridge::NativeMediaBridge> bridge) {
  BackendDecision d = ResolveWindowsNativeBackendDecision(env_);
  log_.Logf("WINDOWS-D3D12-POC-MARKER-1 backend-selected requested={} resolved={} reason={} handle={} sourceKind={}",
            d.requested, d.resolved, d.reason, binding.handleId, binding.sourceKind);
  const std::string& kind = binding.sourceKind;
  // The match is exact and case-sensitive, so "Screen" is refused. Refusing here, before the
  // bridge is published, leaves the active bridge of an earlier session in place.
  if (kind != "screen" && kind != "window" && kind != "display" && kind != "application") {
    return base::Error::Append(ErrNativeProducerNotSupported(),
                               ": windows MF H264 backend does not support source kind " + base::Quote(kind));
  }
  auto bootstrap = StartMFH264Bootstrap(binding, std::move(bridge));
  if (!bootstrap.ok()) return bootstrap.error();
  return std::shared_ptr<NativeMediaSession>(std::make_shared<MFH264Session>(std::move(*bootstrap)));
}

base::Result<std::unique_ptr<MFH264Bootstrap>> SelectableMediaBackend::StartMFH264Bootstrap(
    const WindowsProducerRuntimeBinding& binding, std::shared_ptr<mediabridge::NativeMediaBridge> bridge) {
  std::string mode = ResolveWindowsVideoEncoderMode(binding.videoEncoderMode, env_);
  log_.Logf("WINDOWS-MF-H264-POC-MARKER-1 backend-selected backend=windows-mf-h264-poc handle={} sourceKind={} "
            "forceMode=1 target={}x{}@{}fps bitrate={}kbps encoderMode={}",
            binding.handleId, binding.sourceKind, binding.width, binding.height, binding.frameRate,
            binding.bitrateKbps, mode);
  log_.Logf("WINDOWS-MF-H264-POC-MARKER-1 bootstrap-enter handle={} hwnd={} displayIndex={} includeAudio={}",
            binding.handleId, binding.hwnd, binding.displayIndex, binding.includeAudio);
  // The engine's first unit can arrive during start or the first-sample step.
  active_.Set(std::move(bridge));
  EngineState* state = engine_.Start(binding.handleId.c_str(), binding.includeAudio, binding.hwnd,
                                     int32_t(binding.displayIndex), int32_t(binding.width), int32_t(binding.height),
                                     int32_t(binding.frameRate), int32_t(binding.bitrateKbps), mode.c_str());
  // Without this check a null would still fail below, but with the less exact encoder-ready
  // message.
  if (state == nullptr) return base::Error::New("windows MF H264 bootstrap returned nil state");
  // From here record owns the engine state, so every return path either hands it on or stops it.
  auto record = std::make_unique<MFH264Bootstrap>(engine_, state, binding.includeAudio);
  if (keyFrames_) record->ServeKeyFrames(*keyFrames_, binding.handleId);
  record->BootstrapEnteredNow();
  bool ready = record->EncoderReadyNow();
  bool encoded = record->NativeEncodedVideoNow();
  record->NativeAudioFeedNow();
  // The error text must be read before Close, since LastError returns an empty string once the
  // record is gone.
  if (!ready) {
    std::string err = record->LastError();
    record->Close();
    return base::Error::New(err.empty() ? "windows MF H264 bootstrap did not reach encoder-ready" : err);
  }
  log_.Logf("WINDOWS-MF-H264-POC-MARKER-4 gate-check handle={} shouldRun=1 reason={} backend={} "
            "nativeEncodedVideo={}",
            binding.handleId, "after-bootstrap-encoder-ready", record->BackendName(), encoded);
  log_.Logf("WINDOWS-MF-H264-POC-MARKER-4 call-site-reached handle={} encoderReady={} nativeEncodedVideo={}",
            binding.handleId, ready, encoded);
  // The result is only logged: a false return does not fail the start. The encoded flag is read
  // again because this step may have changed it.
  bool ran = engine_.RunStep4(record->ptr());
  encoded = record->NativeEncodedVideoNow();
  std::string lastError = record->LastError();
  log_.Logf("WINDOWS-MF-H264-POC-MARKER-4 call-site-returned handle={} step4Ran={} nativeEncodedVideo={} lastError={}",
            binding.handleId, ran, encoded, lastError);
  return record;
}

}  // namespace velmora::capture::nativebackend
