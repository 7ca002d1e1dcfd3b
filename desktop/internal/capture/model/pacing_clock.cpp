#include "internal/capture/model/pacing_clock.h"

#include <algorithm>

namespace velmora::capture {

namespace {

class SteadyClockImpl : public PacingClock {
 public:
  TimePoint Now() const override { return std::chrono::steady_clock::now(); }
  void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cond, TimePoint until,
                 const std::function<bool()>& done) const override {
    cond.wait_until(lock, until, done);
  }
};

// A move of the clock notifies without the waiter's mutex, so a waiter that
// is between its check and its wait can miss it; it looks again this often.
constexpr auto kMissedWakeBound = std::chrono::milliseconds(1);

}  // namespace

const PacingClock& SteadyPacingClock() {
  static const SteadyClockImpl clock;
  return clock;
}

PacingClock::TimePoint ManualPacingClock::Now() const {
  std::lock_guard lock(mu_);
  return now_;
}

void ManualPacingClock::WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cond, TimePoint until,
                                  const std::function<bool()>& done) const {
  {
    std::lock_guard own(mu_);
    sleepers_.push_back({&cond, until});
  }
  while (!done() && Now() < until) cond.wait_for(lock, kMissedWakeBound);
  std::lock_guard own(mu_);
  sleepers_.erase(std::find_if(sleepers_.begin(), sleepers_.end(),
                               [&](const Sleeper& s) { return s.cond == &cond && s.until == until; }));
}

void ManualPacingClock::Set(TimePoint t) {
  {
    std::lock_guard lock(mu_);
    now_ = t;
  }
  Wake();
}

void ManualPacingClock::Advance(std::chrono::nanoseconds d) {
  {
    std::lock_guard lock(mu_);
    now_ += d;
  }
  Wake();
}

size_t ManualPacingClock::FutureSleepers() const {
  std::lock_guard lock(mu_);
  return size_t(std::count_if(sleepers_.begin(), sleepers_.end(), [&](const Sleeper& s) { return s.until > now_; }));
}

size_t ManualPacingClock::DueSleepers() const {
  std::lock_guard lock(mu_);
  return sleepers_.size() - size_t(std::count_if(sleepers_.begin(), sleepers_.end(),
                                                 [&](const Sleeper& s) { return s.until > now_; }));
}

void ManualPacingClock::Wake() const {
  // Under mu_: a sleeper leaves the list (and may go away) only under it.
  std::lock_guard lock(mu_);
  for (const Sleeper& s : sleepers_) s.cond->notify_all();
}

}  // namespace velmora::capture
