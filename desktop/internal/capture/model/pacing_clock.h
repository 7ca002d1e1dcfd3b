// The monotonic clock that media writes are paced by. The room transport's
// write tasks read the time from it and sleep on it, so tests and benchmarks
// can put in a clock they move by hand and run media faster than real time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

namespace velmora::capture {

class PacingClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~PacingClock() = default;
  virtual TimePoint Now() const = 0;
  // With lock held on cond's mutex: waits until the clock reaches `until` or
  // done() holds (checked whenever cond is notified). The lock is released
  // while waiting and held again on return.
  virtual void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cond, TimePoint until,
                         const std::function<bool()>& done) const = 0;
};

// The steady clock of the system.
const PacingClock& SteadyPacingClock();

// A clock that only moves when told to; waiters wake when it reaches their
// time. For tests and benchmarks.
class ManualPacingClock : public PacingClock {
 public:
  explicit ManualPacingClock(TimePoint start = TimePoint{} + std::chrono::hours(1)) : now_(start) {}
  TimePoint Now() const override;
  void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cond, TimePoint until,
                 const std::function<bool()>& done) const override;
  void Set(TimePoint t);
  void Advance(std::chrono::nanoseconds d);
  // Waiters sleeping on the clock for a time still ahead of it, and waiters
  // whose time has come but that have not woken yet.
  size_t FutureSleepers() const;
  size_t DueSleepers() const;

 private:
  struct Sleeper {
    std::condition_variable* cond;
    TimePoint until;
  };
  void Wake() const;

  mutable std::mutex mu_;
  TimePoint now_;
  mutable std::vector<Sleeper> sleepers_;
};

}  // namespace velmora::capture
