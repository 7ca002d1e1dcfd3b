// The producer factory (which native producers feed a capture) and the
// producer runtime, which turns that into a running engine session under the
// capture's runtime handle, merges statistics, passes profile changes on and
// tears a handle down with every per-handle table entry it owns.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "internal/base/env.h"
#include "internal/capture/model/publisher_state.h"
#include "internal/capture/model/records.h"
#include "internal/capture/pipeline/capturelog/capturelog.h"
#include "internal/capture/pipeline/desktopsender/registry.h"
#include "internal/capture/pipeline/mediabridge/media_bridge.h"
#include "internal/capture/pipeline/nativebackend/native_backend.h"
#include "internal/capture/model/producers.h"
#include "internal/capture/pipeline/opus/audio_encoder.h"
#include "internal/capture/pipeline/producers/display_probe.h"

namespace velmora::capture::producers {

base::Result<NativeProducerAllocation> AllocateNativeProducers(const NativeProducerRequest& request);

base::Result<int64_t> ParseDisplayRuntimeIndex(const std::string& sourceId);
base::Result<uintptr_t> ParseWindowRuntimeHandle(const std::string& sourceId);

class WindowsProducerRuntime {
 public:
  struct Deps {
    const capturelog::Writer& log;
    const base::Env& env;
    std::shared_ptr<mediabridge::NativeMediaBridge> bridge;
    nativebackend::NativeMediaBackend& backend;
    desktopsender::DesktopSenderRegistry& senders;
    opus::WindowsAudioEncoderTable& encoders;
    DisplayProbe& displays;
  };
  explicit WindowsProducerRuntime(Deps deps);
  // Owners that hold its backend derive from it and are deleted through it.
  virtual ~WindowsProducerRuntime() = default;

  base::Result<NativeProducerAllocation> Bootstrap(const NativeProducerRequest& request,
                                                   NativeProducerAllocation allocation);
  [[nodiscard]] base::Error UpdateProfile(const NativeProducerRequest& request, const NativePublisherState& state);
  NativeProducerRuntimeStats Stats(const NativePublisherState& state);
  void Shutdown(const NativePublisherState& state);

  // The applied motion rule, for tests: changes the binding in place.
  void NormalizeDisplayMotionTarget(WindowsProducerRuntimeBinding& binding);
  bool HasBinding(const std::string& handle);

 private:
  struct Entry {
    WindowsProducerRuntimeBinding binding;
    std::shared_ptr<nativebackend::NativeMediaSession> session;
  };

  const capturelog::Writer& log_;
  const base::Env& env_;
  std::shared_ptr<mediabridge::NativeMediaBridge> bridge_;
  nativebackend::NativeMediaBackend& backend_;
  desktopsender::DesktopSenderRegistry& senders_;
  opus::WindowsAudioEncoderTable& encoders_;
  DisplayProbe& displays_;
  std::mutex mu_;
  std::map<std::string, Entry> registry_;
};

// A runtime over the capture runtime's tables and engine, feeding bridge; logs
// the backend decision first.
std::unique_ptr<WindowsProducerRuntime> NewNativeProducerRuntime(CaptureRuntime& runtime,
                                                                 std::shared_ptr<mediabridge::NativeMediaBridge> bridge,
                                                                 DisplayProbe& displays);

}  // namespace velmora::capture::producers
