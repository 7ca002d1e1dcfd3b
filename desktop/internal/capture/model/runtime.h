// The capture runtime: the one object per program that owns the capture
// pipeline's process-wide tables (the per-handle Opus encoder states, the
// video encoder selection, the capture log writer, and every later table
// keyed by runtime handle) together with the facts they are built from.
// Each program's entry builds one and passes it down; tests build their own.
//
// How a module adds its table: give the table class a constructor taking
// `CaptureRuntime&` (it may read env(), clock(), the encoder factory or other
// tables there) and reach it with `runtime.Table<TheTable>()`. The first call
// builds it, concurrent first callers wait for that one construction, and it
// lives as long as the runtime; tables go in reverse order of creation.
// Nothing in this module needs to change for a new table. A lookup takes a
// lock: keep the reference instead of looking the table up per sample.
#pragma once

#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "internal/base/env.h"
#include "internal/base/time.h"
#include "internal/capture/model/pacing_clock.h"
#include "internal/capture/model/video_encoder.h"

namespace velmora::capture {

class CaptureRuntime {
 public:
  struct Options {
    const base::Env* env = nullptr;      // the process environment when null
    const base::Clock* clock = nullptr;  // the system clock when null
    // The software H.264 encoder this program carries; the unavailable
    // factory (the capture helper's) when null.
    std::shared_ptr<const SoftwareVideoEncoderFactory> softwareVideoEncoderFactory;
    // What media writes are paced by; the steady clock when null.
    const PacingClock* pacingClock = nullptr;
  };

  CaptureRuntime();
  explicit CaptureRuntime(Options options);
  ~CaptureRuntime();
  CaptureRuntime(const CaptureRuntime&) = delete;
  CaptureRuntime& operator=(const CaptureRuntime&) = delete;

  const base::Env& env() const { return env_; }
  const base::Clock& clock() const { return clock_; }
  const PacingClock& pacingClock() const { return pacingClock_; }
  const std::shared_ptr<const SoftwareVideoEncoderFactory>& softwareVideoEncoderFactory() const { return factory_; }

  // This runtime's table of type T, built with T(*this) on first use.
  template <typename T>
  T& Table() {
    return *static_cast<T*>(FindOrBuild(std::type_index(typeid(T)), [](CaptureRuntime& runtime) {
      return Entry{new T(runtime), [](void* table) { delete static_cast<T*>(table); }};
    }));
  }

 private:
  struct Entry {
    void* table = nullptr;
    void (*destroy)(void*) = nullptr;
  };
  using Builder = Entry (*)(CaptureRuntime&);
  void* FindOrBuild(std::type_index type, Builder build);

  const base::Env& env_;
  const base::Clock& clock_;
  const PacingClock& pacingClock_;
  std::shared_ptr<const SoftwareVideoEncoderFactory> factory_;

  // Recursive: a table's constructor may ask for the tables it uses.
  std::recursive_mutex mu_;
  std::unordered_map<std::type_index, size_t> index_;
  std::vector<Entry> tables_;  // in order of creation
};

}  // namespace velmora::capture
