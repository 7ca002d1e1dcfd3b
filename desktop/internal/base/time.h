// Wall-clock times and their RFC 3339 text form, and an injectable clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace velmora::base {

using Time = std::chrono::sys_time<std::chrono::nanoseconds>;

// "2006-01-02T15:04:05.999999999Z": UTC, up to nine fractional digits, trailing zeros dropped.
std::string FormatRfc3339NanoUtc(Time t);
// The same in local time with the zone offset ("Z" when the offset is zero).
std::string FormatRfc3339NanoLocal(Time t);
// Local time with milliseconds and offset, "2006-01-02T15:04:05.000+03:00".
std::string FormatRfc3339MilliLocal(Time t);
// Local time as a plain log line begins: "2006/01/02 15:04:05".
std::string FormatLogLineStamp(Time t);
// Accepts any offset and 0 to 9 fractional digits.
Result<Time> ParseRfc3339(std::string_view text);

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time Now() const = 0;
};

// The system's real-time clock.
const Clock& SystemClock();

// A clock that tests set by hand.
class FakeClock : public Clock {
 public:
  explicit FakeClock(Time start = Time{}) : now_(start) {}
  Time Now() const override { return now_; }
  void Set(Time t) { now_ = t; }
  void Advance(std::chrono::nanoseconds d) { now_ += d; }

 private:
  Time now_;
};

}  // namespace velmora::base
