/*
 * Turns engine messages into text and sends each one to as many as three places: the error stream,
 * a log file and an observer. Logf formats into a fixed buffer and passes the result to Write,
 * which does all the output. Both go through the one-time switch first, and that switch also fills
 * the file path, so the path is set before Write reads it.
 */
#include "internal/capture/engine/engine_log.h"

#include <cstdarg>
#include <ctime>

namespace velmora::capture::engine {

void EngineLog::Decide() {
  std::call_once(decided_, [this] {
    auto verbose = env_.Lookup(kNativeVerboseEnv);
    path_ = env_.Get(kHelperLogEnv);
    bool on = (verbose && !verbose->empty() && *verbose != "0") || !path_.empty();
    enabled_.store(on);
  });
}

bool EngineLog::Enabled() {
  Decide();
  return enabled_.load(std::memory_order_relaxed);
}

void EngineLog::Logf(const char* format, ...) {
  if (!Enabled()) return;
  char buffer[kLogMessageBuffer];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  if (n < 0) return;
  // vsnprintf returns the length the whole text would have had, so a 5000-byte message gives n =
  // 5000 and is cut to 2047 here.
  size_t len = std::min(size_t(n), sizeof buffer - 1);
  Write(std::string_view(buffer, len));
}

void EngineLog::Write(std::string_view message) {
  if (!Enabled()) return;
  if (message.size() >= kLogMessageBuffer) message = message.substr(0, kLogMessageBuffer - 1);
  if (err_ != nullptr) {
    // One write per line: lines of different threads must not interleave,
    // since the reader of this stream takes each line as one message.
    std::string line(message);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), err_);
    std::fflush(err_);
  }
  if (!path_.empty()) {
    if (std::FILE* f = std::fopen(path_.c_str(), "ab")) {
      std::string line = FormatEngineLogTime(clock_.Now());
      line += ' ';
      line.append(message);
      line += '\n';
      std::fwrite(line.data(), 1, line.size(), f);
      std::fclose(f);
    }
  }
  // The observer runs with this lock held, so it must not call Write or SetObserver on the same
  // writer.
  std::lock_guard lock(observerMu_);
  if (observer_) observer_(message);
}

void EngineLog::SetObserver(std::function<void(std::string_view)> observer) {
  std::lock_guard lock(observerMu_);
  observer_ = std::move(observer);
}

std::string FormatEngineLogTime(base::Time t) {
  auto ns = t.time_since_epoch().count();
  std::time_t secs = std::time_t(ns / 1000000000);
  long ms = long((ns % 1000000000) / 1000000);
  // Times before 1970 leave a negative remainder: one millisecond before gives secs 0 and ms -1,
  // which become -1 and 999.
  if (ms < 0) {
    ms += 1000;
    --secs;
  }
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04u-%02u-%02uT%02u:%02u:%02u.%03u", unsigned(tm.tm_year + 1900),
                unsigned(tm.tm_mon + 1), unsigned(tm.tm_mday), unsigned(tm.tm_hour), unsigned(tm.tm_min),
                unsigned(tm.tm_sec), unsigned(ms));
  return buf;
}

}  // namespace velmora::capture::engine
