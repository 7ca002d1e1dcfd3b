// The native media backend: decides which native backend serves a capture
// (one exists here, "windows-mf-h264-poc"), starts one engine session for a
// producer binding and wraps it in a session object through which the
// producer runtime reads names, readiness, errors and debug texts, changes
// the target profile and stops the session.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>

#include "internal/base/env.h"
#include "internal/base/error.h"
#include "internal/capture/model/keyframe_requests.h"
#include "internal/capture/pipeline/capturelog/capturelog.h"
#include "internal/capture/pipeline/mediabridge/media_bridge.h"
#include "internal/capture/pipeline/nativebackend/native_engine.h"
#include "internal/capture/model/producers.h"

namespace velmora::capture::nativebackend {

inline constexpr char kBackendEnv[] = "VL_DESKTOP_WINDOWS_CAPTURE_BACKEND";
inline constexpr char kMFH264Backend[] = "windows-mf-h264-poc";

const base::Error& ErrNativeProducerNotSupported();

struct BackendDecision {
  std::string requested;
  std::string resolved;
  std::string reason;
};
BackendDecision ResolveWindowsNativeBackendDecision(const base::Env& env);
// "windows-mf-h264-poc(force)".
std::string DescribeWindowsNativeBackend(const base::Env& env);

// The bridge that units no desktop sender takes go to: the one of the most
// recently started engine session. Never cleared.
class ActiveMediaBridge {
 public:
  ActiveMediaBridge() = default;
  explicit ActiveMediaBridge(CaptureRuntime&) {}
  void Set(std::shared_ptr<mediabridge::NativeMediaBridge> bridge);
  std::shared_ptr<mediabridge::NativeMediaBridge> Get() const;

 private:
  mutable std::shared_mutex mu_;
  std::shared_ptr<mediabridge::NativeMediaBridge> bridge_;
};

struct NativeMediaDebugInfo {
  std::string videoGeometry;
  std::string audioPath;
};

class NativeMediaSession {
 public:
  virtual ~NativeMediaSession() = default;
  virtual std::string BackendName() = 0;
  [[nodiscard]] virtual base::Error Close() = 0;
  virtual NativeMediaDebugInfo DebugInfo() = 0;
  virtual bool HasNativeAudioFeed() = 0;
  virtual bool HasNativeEncodedVideo() = 0;
  virtual std::string LastError() = 0;
  virtual bool SupportsAudio() = 0;
  [[nodiscard]] virtual base::Error UpdateProfile(int64_t width, int64_t height, int64_t frameRate,
                                                  int64_t bitrateKbps) = 0;
};

// The pipeline's hold on one engine session; it alone stops the session.
class MFH264Bootstrap {
 public:
  MFH264Bootstrap(NativeEngine& engine, EngineState* ptr, bool includeAudio);
  ~MFH264Bootstrap();
  MFH264Bootstrap(const MFH264Bootstrap&) = delete;
  MFH264Bootstrap& operator=(const MFH264Bootstrap&) = delete;

  bool BootstrapEnteredNow();
  bool EncoderReadyNow();
  bool NativeEncodedVideoNow();
  bool NativeAudioFeedNow();
  std::string LastError();
  std::string VideoGeometry();
  std::string AudioPath();
  std::string BackendName();
  [[nodiscard]] base::Error UpdateProfile(int64_t width, int64_t height, int64_t frameRate, int64_t bitrateKbps);
  // Key-frame requests for the handle reach this session until it closes.
  void ServeKeyFrames(KeyFrameRequests& table, const std::string& handle);
  void Close();
  bool includeAudio() const { return includeAudio_; }
  bool active() const { return ptr_ != nullptr; }
  // For the start sequence: the pointer while the session is held.
  EngineState* ptr() const { return ptr_; }

 private:
  NativeEngine& engine_;
  EngineState* ptr_;
  KeyFrameRequests* keyFrames_ = nullptr;
  std::string keyFrameHandle_;
  uint64_t keyFrameId_ = 0;
  bool bootstrapEntered_ = false, encoderReady_ = false, nativeEncodedVideo_ = false, nativeAudioFeed_ = false;
  bool includeAudio_;
};

class MFH264Session : public NativeMediaSession {
 public:
  explicit MFH264Session(std::unique_ptr<MFH264Bootstrap> bootstrap) : bootstrap_(std::move(bootstrap)) {}
  std::string BackendName() override;
  base::Error Close() override;
  NativeMediaDebugInfo DebugInfo() override;
  bool HasNativeAudioFeed() override { return bootstrap_->NativeAudioFeedNow(); }
  bool HasNativeEncodedVideo() override { return bootstrap_->NativeEncodedVideoNow(); }
  std::string LastError() override { return bootstrap_->LastError(); }
  bool SupportsAudio() override { return false; }
  base::Error UpdateProfile(int64_t width, int64_t height, int64_t frameRate, int64_t bitrateKbps) override {
    return bootstrap_->UpdateProfile(width, height, frameRate, bitrateKbps);
  }

 private:
  std::unique_ptr<MFH264Bootstrap> bootstrap_;
};

class NativeMediaBackend {
 public:
  virtual ~NativeMediaBackend() = default;
  virtual base::Result<std::shared_ptr<NativeMediaSession>> Start(
      const WindowsProducerRuntimeBinding& binding, std::shared_ptr<mediabridge::NativeMediaBridge> bridge) = 0;
};

// The one backend: resolves the decision again at each start, logs it and
// starts a Media Foundation H.264 engine session.
class SelectableMediaBackend : public NativeMediaBackend {
 public:
  // keyFrames (may be null) routes viewers' key-frame requests to sessions.
  SelectableMediaBackend(NativeEngine& engine, ActiveMediaBridge& active, const capturelog::Writer& log,
                         const base::Env& env, KeyFrameRequests* keyFrames = nullptr);
  base::Result<std::shared_ptr<NativeMediaSession>> Start(
      const WindowsProducerRuntimeBinding& binding, std::shared_ptr<mediabridge::NativeMediaBridge> bridge) override;
  const std::string& configured() const { return configured_; }

 private:
  base::Result<std::unique_ptr<MFH264Bootstrap>> StartMFH264Bootstrap(
      const WindowsProducerRuntimeBinding& binding, std::shared_ptr<mediabridge::NativeMediaBridge> bridge);

  NativeEngine& engine_;
  ActiveMediaBridge& active_;
  const capturelog::Writer& log_;
  const base::Env& env_;
  KeyFrameRequests* keyFrames_;
  std::string configured_;
};

}  // namespace velmora::capture::nativebackend
