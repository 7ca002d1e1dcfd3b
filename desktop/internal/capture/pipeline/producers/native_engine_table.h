// The native engine a runtime's producers start sessions on: by default the
// program's own capture engine, wired to the runtime's ingest callbacks and
// the system's capture layers; tests put a fake of the same shape in.
#pragma once

#include <memory>
#include <mutex>

#include "internal/capture/model/runtime.h"
#include "internal/capture/pipeline/nativebackend/native_engine.h"

namespace velmora::capture::producers {

class NativeEngineTable {
 public:
  explicit NativeEngineTable(CaptureRuntime& runtime);
  ~NativeEngineTable();
  nativebackend::NativeEngine& Get();
  // Replaces the engine; call before any session starts.
  void Set(std::shared_ptr<nativebackend::NativeEngine> engine);

 private:
  CaptureRuntime& runtime_;
  std::mutex mu_;
  std::shared_ptr<nativebackend::NativeEngine> engine_;
};

// The capture engine over a host whose callbacks go to the runtime's ingest.
std::shared_ptr<nativebackend::NativeEngine> NewSystemNativeEngine(CaptureRuntime& runtime);

}  // namespace velmora::capture::producers
