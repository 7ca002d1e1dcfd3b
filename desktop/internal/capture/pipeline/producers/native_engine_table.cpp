/*
 * Adapts the vl_windows_mf_h264 functions to the NativeEngine interface and hands out one engine
 * per table. The first Get without an engine in place builds the adapter, whose constructor fills
 * a host with the ingest callbacks, platform and log; Start passes that host on, and the pointer
 * it returns is the session handle for the other calls. A mutex guards the table's engine pointer,
 * not the calls made on the engine.
 */
#include "internal/capture/pipeline/producers/native_engine_table.h"

#include "internal/capture/engine/engine.h"
#include "internal/capture/engine/engine_log.h"
#include "internal/capture/engine/platform.h"
#include "internal/capture/pipeline/ingest/native_ingest.h"

namespace velmora::capture::producers {
namespace {

using nativebackend::EngineState;

// EngineState is only an opaque label for the engine's own state pointer, so the cast is valid
// just for pointers that came from Start.
VLWindowsMFH264State* S(EngineState* s) { return reinterpret_cast<VLWindowsMFH264State*>(s); }

class SystemNativeEngine : public nativebackend::NativeEngine {
 public:
  explicit SystemNativeEngine(CaptureRuntime& runtime)
      : platform_(engine::NewSystemPlatform()), log_(runtime.env(), runtime.clock()) {
    auto& ingest = runtime.Table<ingest::NativeMediaIngest>();
    // The context is a raw pointer handed back to the static callbacks, so the runtime's ingest
    // must outlive the sessions that push into it.
    host_.callbacks.context = &ingest;
    host_.callbacks.pushVideo = &ingest::NativeMediaIngest::PushVideoCallback;
    host_.callbacks.recordVideo = &ingest::NativeMediaIngest::RecordVideoCallback;
    host_.callbacks.recordAudio = &ingest::NativeMediaIngest::RecordAudioCallback;
    host_.platform = platform_.get();
    host_.log = &log_;
  }

  EngineState* Start(const char* handle, bool includeAudio, uintptr_t hwnd, int32_t displayIndex, int32_t w,
                     int32_t h, int32_t fps, int32_t kbps, const char* mode) override {
    // Passes the address of the member host_, so this object has to stay in place and alive while
    // sessions use it.
    return reinterpret_cast<EngineState*>(
        vl_windows_mf_h264_start(&host_, handle, includeAudio, hwnd, displayIndex, w, h, fps, kbps, mode));
  }
  bool RunStep4(EngineState* s) override { return vl_windows_mf_h264_run_step4_poc(S(s)); }
  void UpdateProfile(EngineState* s, int32_t w, int32_t h, int32_t fps, int32_t kbps) override {
    vl_windows_mf_h264_update_profile(S(s), w, h, fps, kbps);
  }
  void RequestKeyFrame(EngineState* s) override { vl_windows_mf_h264_request_keyframe(S(s)); }
  void Stop(EngineState* s) override { vl_windows_mf_h264_stop(S(s)); }
  const char* LastError(EngineState* s) override { return vl_windows_mf_h264_last_error(S(s)); }
  const char* BackendName(EngineState* s) override { return vl_windows_mf_h264_backend_name(S(s)); }
  const char* VideoGeometry(EngineState* s) override { return vl_windows_mf_h264_video_geometry(S(s)); }
  const char* AudioPath(EngineState* s) override { return vl_windows_mf_h264_audio_path(S(s)); }
  bool BootstrapEntered(EngineState* s) override { return vl_windows_mf_h264_bootstrap_entered(S(s)); }
  bool EncoderReady(EngineState* s) override { return vl_windows_mf_h264_encoder_ready(S(s)); }
  bool HasNativeEncodedVideo(EngineState* s) override { return vl_windows_mf_h264_has_native_encoded_video(S(s)); }
  bool HasNativeAudioFeed(EngineState* s) override { return vl_windows_mf_h264_has_native_audio_feed(S(s)); }

 private:
  std::unique_ptr<engine::Platform> platform_;
  engine::EngineLog log_;
  // Declared after platform_ and log_ because it points at both: members are destroyed in reverse
  // order, so the host goes first.
  VLWindowsMFH264Host host_{};
};

}  // namespace

std::shared_ptr<nativebackend::NativeEngine> NewSystemNativeEngine(CaptureRuntime& runtime) {
  return std::make_shared<SystemNativeEngine>(runtime);
}

NativeEngineTable::NativeEngineTable(CaptureRuntime& runtime) : runtime_(runtime) {}
NativeEngineTable::~NativeEngineTable() = default;

nativebackend::NativeEngine& NativeEngineTable::Get() {
  std::lock_guard lock(mu_);
  // Construction runs with mu_ held, and std::mutex is not recursive, so nothing the constructor
  // reaches may call back into this table.
  if (!engine_) engine_ = NewSystemNativeEngine(runtime_);
  return *engine_;
}

void NativeEngineTable::Set(std::shared_ptr<nativebackend::NativeEngine> engine) {
  std::lock_guard lock(mu_);
  // Drops the table's share of the previous engine; a reference obtained earlier from Get dangles
  // unless someone else still owns that engine. Setting null makes the next Get build the system
  // engine.
  engine_ = std::move(engine);
}

}  // namespace velmora::capture::producers
