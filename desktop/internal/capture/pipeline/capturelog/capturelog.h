// The opt-in diagnostic log shared by all capture code of both programs.
// Lines go to the file named by VL_DESKTOP_CAPTURE_HELPER_LOG (read at every
// call); nothing is written while it is empty. Each line is the local time in
// RFC 3339 form with up to nine fractional digits, a space and the message.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/env.h"
#include "internal/base/time.h"
#include "internal/capture/model/runtime.h"

namespace velmora::capture::capturelog {

inline constexpr char kLogPathEnv[] = "VL_DESKTOP_CAPTURE_HELPER_LOG";

// A capture log over an environment and a clock (tests inject both). The
// program's own writer is a table of its capture runtime (LogOf).
class Writer {
 public:
  Writer(const base::Env& env, const base::Clock& clock) : env_(env), clock_(clock) {}
  explicit Writer(CaptureRuntime& runtime) : Writer(runtime.env(), runtime.clock()) {}

  // The file the log writes to; empty while the log is off.
  std::string Path() const { return env_.Get(kLogPathEnv); }
  bool Enabled() const { return !Path().empty(); }

  // Appends one line. Never fails: a file that cannot be opened loses the line.
  void Write(std::string_view message) const;

  // Formats with {fmt} only when the log is on.
  template <typename... Args>
  void Logf(fmt::format_string<Args...> format, Args&&... args) const {
    std::string path = Path();
    if (path.empty()) return;
    WriteTo(path, fmt::format(format, std::forward<Args>(args)...));
  }

 private:
  friend class LineBatch;
  void WriteTo(const std::string& path, std::string_view message) const;

  const base::Env& env_;
  const base::Clock& clock_;
};

// Lines of one operation that runs under a lock: formatted while the lock is
// held, written by Flush once it is released, so no file is written under
// the lock. Whether the log is on is read once, when the batch is made.
// Declared before the lock it outlives, the batch flushes on destruction
// after the lock is gone.
class LineBatch {
 public:
  explicit LineBatch(const Writer& log) : log_(log), path_(log.Path()) {}
  ~LineBatch() { Flush(); }
  LineBatch(const LineBatch&) = delete;
  LineBatch& operator=(const LineBatch&) = delete;

  bool enabled() const { return !path_.empty(); }
  bool pending() const { return !lines_.empty(); }

  template <typename... Args>
  void Add(fmt::format_string<Args...> format, Args&&... args) {
    if (enabled()) lines_.push_back(fmt::format(format, std::forward<Args>(args)...));
  }
  // Writes and forgets the gathered lines; call with no lock held.
  void Flush();

 private:
  const Writer& log_;
  std::string path_;
  std::vector<std::string> lines_;
};

// The runtime's capture log, over its environment and clock.
inline const Writer& LogOf(CaptureRuntime& runtime) { return runtime.Table<Writer>(); }

// A writer that is always off (for pieces built without a log).
const Writer& DisabledWriter();

// Appends one line to the runtime's capture log.
template <typename... Args>
void HelperRuntimeLogf(CaptureRuntime& runtime, fmt::format_string<Args...> format, Args&&... args) {
  LogOf(runtime).Logf(format, std::forward<Args>(args)...);
}

// Thinning of per-unit lines: true for counts up to first and for every
// multiple of every (every <= 0: none). Callers pass the count their line is
// about, e.g. FirstOrEveryNth(published, 3, 30) for "at most 3 or every 30th".
bool FirstOrEveryNth(int64_t count, int64_t first, int64_t every);

}  // namespace velmora::capture::capturelog
