// Recording callbacks and a host over the fakes, shared by the engine's tests.
#pragma once

#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/env.h"
#include "internal/base/time.h"
#include "internal/capture/engine/engine.h"
#include "internal/capture/engine/engine_log.h"

namespace velmora::capture::engine::testing {

// Recorder's callbacks fill this positionally, so the field order is part of the contract:
// inserting or reordering a field shifts values in those push_back calls.
struct RecordedUnit {
  std::string handle;
  int64_t timestampNs = 0;
  int64_t durationNs = 0;
  int width = 0;
  int height = 0;
  std::string profile;
  std::vector<uint8_t> payload;
};

struct RecordedChunk {
  int64_t timestampNs = 0;
  int sampleRate = 0;
  int channels = 0;
  std::string format;
  std::vector<uint8_t> payload;
};

// Collects what a session delivers. Callbacks() stores this object's address as the context, so
// the Recorder must stay in place and outlive each session that uses it. Callbacks write the
// vectors under mu, so a test reads them under mu or through WaitFor.
class Recorder {
 public:
  std::mutex mu;
  std::condition_variable cv;
  std::vector<RecordedUnit> units;
  // Entries here reuse RecordedUnit: profile holds the pixel format string and durationNs is 0, as
  // recordVideo gets no duration.
  std::vector<RecordedUnit> recordedVideo;
  std::vector<RecordedChunk> chunks;
  // Returned from each pushVideo and read under mu, so a test can change it under the same lock
  // while a session runs.
  int32_t pushResult = 1;

  VLWindowsMFH264Callbacks Callbacks() {
    VLWindowsMFH264Callbacks cb;
    cb.context = this;
    cb.pushVideo = [](void* c, const char* handle, int64_t ts, int64_t dur, int32_t w, int32_t h, const char* profile,
                      const uint8_t* p, int32_t n) -> int32_t {
      auto* r = static_cast<Recorder*>(c);
      std::lock_guard lock(r->mu);
      // A null profile becomes an empty string, since building std::string from null is undefined.
      // The payload is copied, so it stays readable after the callback returns.
      r->units.push_back({handle, ts, dur, w, h, profile ? profile : "", std::vector<uint8_t>(p, p + n)});
      r->cv.notify_all();
      return r->pushResult;
    };
    cb.recordVideo = [](void* c, const char* handle, int64_t ts, int32_t w, int32_t h, int32_t, const char* format,
                        const uint8_t* p, int32_t n) {
      auto* r = static_cast<Recorder*>(c);
      std::lock_guard lock(r->mu);
      r->recordedVideo.push_back({handle, ts, 0, w, h, format, std::vector<uint8_t>(p, p + n)});
    };
    cb.recordAudio = [](void* c, const char*, int64_t ts, int32_t rate, int32_t ch, const char* format,
                        const uint8_t* p, int32_t n) {
      auto* r = static_cast<Recorder*>(c);
      std::lock_guard lock(r->mu);
      r->chunks.push_back({ts, rate, ch, format, std::vector<uint8_t>(p, p + n)});
      r->cv.notify_all();
    };
    return cb;
  }

  // Waits (bounded) until pred holds under the lock.
  template <typename Pred>
  bool WaitFor(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu);
    // pred runs with mu held, so it must read the vectors directly and not lock mu again. On
    // timeout the result is pred's last value.
    return cv.wait_for(lock, limit, [&] { return pred(*this); });
  }
};

// Polls a condition (bounded), for state that no callback announces.
template <typename Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // One last check after the deadline, so a condition met during the final sleep still counts and
  // a zero limit still tests once.
  return pred();
}

// The sessions a test started; those a failed assertion left running are
// stopped when it is destroyed. Declared after everything the sessions'
// threads write to (log, recorder, platform), so it goes first.
class Sessions {
 public:
  Sessions() = default;
  // A copy would hold the same pointers and stop each session a second time.
  Sessions(const Sessions&) = delete;
  Sessions& operator=(const Sessions&) = delete;
  ~Sessions() {
    for (VLWindowsMFH264State* s : live_) vl_windows_mf_h264_stop(s);
  }
  VLWindowsMFH264State* Keep(VLWindowsMFH264State* s) {
    live_.push_back(s);
    return s;
  }
  void Stop(VLWindowsMFH264State* s) {
    // Removed from the list first, so the destructor does not stop it again.
    std::erase(live_, s);
    vl_windows_mf_h264_stop(s);
  }

 private:
  std::vector<VLWindowsMFH264State*> live_;
};

// An engine log that is on and keeps its lines for the test.
class CapturingLog {
 public:
  // env_ is declared before log_ because log_ is built from it. Setting ENGINE_TEST_STDERR to any
  // value, even an empty one, also sends the lines to stderr.
  CapturingLog() : env_(std::map<std::string, std::string>{{"VL_DESKTOP_CAPTURE_NATIVE_VERBOSE", "1"}}), log_(env_, base::SystemClock(), std::getenv("ENGINE_TEST_STDERR") ? stderr : nullptr) {
    log_.SetObserver([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  EngineLog* get() { return &log_; }
  bool Has(std::string_view fragment) {
    std::lock_guard lock(mu_);
    for (auto& l : lines_) {
      if (l.find(fragment) != std::string::npos) return true;
    }
    return false;
  }
  // Returns a copy of the first matching line, as a reference into lines_ could dangle once the
  // observer appends another. No match gives an empty string.
  std::string Find(std::string_view fragment) {
    std::lock_guard lock(mu_);
    for (auto& l : lines_) {
      if (l.find(fragment) != std::string::npos) return l;
    }
    return "";
  }

 private:
  base::MapEnv env_;
  EngineLog log_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace velmora::capture::engine::testing
