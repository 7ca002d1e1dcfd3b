// The engine's own log writer. Whether it writes at all is decided at its
// first call and kept for the life of the writer (one per process): on when
// VL_DESKTOP_CAPTURE_NATIVE_VERBOSE is set to anything but "" or "0", or when
// VL_DESKTOP_CAPTURE_HELPER_LOG names a file. Lines go to standard error as
// the bare message and, when the log file is named, are appended to it with
// the local time in milliseconds in front.
#pragma once

#include <atomic>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/env.h"
#include "internal/base/time.h"
#include "internal/capture/model/runtime.h"

namespace velmora::capture::engine {

inline constexpr char kNativeVerboseEnv[] = "VL_DESKTOP_CAPTURE_NATIVE_VERBOSE";
inline constexpr char kHelperLogEnv[] = "VL_DESKTOP_CAPTURE_HELPER_LOG";
// Longer messages are cut to one byte less than this.
inline constexpr size_t kLogMessageBuffer = 2048;

class EngineLog {
 public:
  // err receives the standard-error copy (null: none).
  EngineLog(const base::Env& env, const base::Clock& clock, std::FILE* err = stderr)
      : env_(env), clock_(clock), err_(err) {}
  // The process's writer, kept as a table of the capture runtime:
  // runtime.Table<EngineLog>().
  explicit EngineLog(CaptureRuntime& runtime) : EngineLog(runtime.env(), runtime.clock()) {}

  // printf-style; does nothing while the log is off.
  void Logf(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void Write(std::string_view message);

  // Takes the decision when it has not been taken yet.
  bool Enabled();

  // Sees every written message (tests).
  void SetObserver(std::function<void(std::string_view)> observer);

 private:
  void Decide();

  const base::Env& env_;
  const base::Clock& clock_;
  std::FILE* err_;
  std::once_flag decided_;
  std::atomic<bool> enabled_{false};
  std::string path_;
  std::mutex observerMu_;
  std::function<void(std::string_view)> observer_;
};

// "2006-01-02T15:04:05.000": local time with milliseconds, no zone.
std::string FormatEngineLogTime(base::Time t);

}  // namespace velmora::capture::engine
